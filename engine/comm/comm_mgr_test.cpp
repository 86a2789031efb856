/*
 * Exercises the communication manager from outside: objects are created from recording classes,
 * wired by attach calls, then sent to, started, detached or destroyed. The outcome is judged by
 * the returned status and by ordered event texts, such as "P1.Send(22)", which the recording
 * classes leave in a shared record. The fixture gives a test a fresh manager and an emptied
 * record, and the table test rebuilds both for each case. Because the record, the handler log and
 * the step counter are global, they have to be reset before the calls under test.
 */
#include "engine/comm/comm_mgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "engine/comm/testdata/recording_classes.h"
#include "engine/runtime/event.h"
#include "engine/runtime/status.h"

namespace {

using comm_test::Events;
using comm_test::kRecordingInterfaceClass;
using comm_test::kRecordingProtocolClass;
using comm_test::RecordingInterface;
using comm_test::RecordingProtocol;
using Strings = std::vector<std::string>;

// Filled by RecordingHandler and emptied in SetUp, since a global outlives the test that wrote to
// it.
std::vector<std::string> gHandled;
// Returns 7 so that a test can see the handler's own result travel back through
// VlCommProtocolHandleMsg. The context is read as C text, so a test that installs this handler
// must pass a terminated string or null.
int32_t RecordingHandler(void* context, uint32_t id, uint32_t messageClass, const void*)
{
    // Type 20 of class 0 with the context "engine" gives "20/0@engine".
    gHandled.push_back(std::to_string(id) + "/" + std::to_string(messageClass) + "@" +
                       (context != nullptr ? static_cast<const char*>(context) : "null"));
    return 7;
}
// Answers 8 and leaves gHandled alone, so a name lookup that picked the wrong row would show up as
// 8 instead of 7.
int32_t OtherHandler(void*, uint32_t, uint32_t, const void*)
{
    return 8;
}

// Maps the names a configuration uses to handler addresses, stored as integers because a lookup
// row holds a number. SetUp hands the table to VlCommCreate, which is what lets
// VlCommAttachIncomingMessage take a handler by name. The row with a null name closes it.
const VlLookupRow kHandlerNames[] = {
    {.name = "COMMAND-REQUEST", .value = reinterpret_cast<VlLookupValue>(&RecordingHandler)},
    {.name = "PROP-SET-REQUEST", .value = reinterpret_cast<VlLookupValue>(&OtherHandler)},
    {.name = nullptr, .value = 0},
};

// The members are public because the lambdas of the case table reach them through a CommMgrTest
// pointer; protected access would refuse that even inside the derived test class.
class CommMgrTest : public ::testing::Test {
public:
    void SetUp() override
    {
        // Cleared before the manager exists, so that events of an earlier test cannot mix with
        // those of this one.
        comm_test::ClearEvents();
        gHandled.clear();
        ASSERT_EQ(VlCommCreate(&mgr_, kHandlerNames), VL_OK);
    }
    void TearDown() override
    {
        // A test may destroy the manager itself; VlCommDestroy then leaves mgr_ null and there is
        // nothing more to release here.
        if (mgr_ != nullptr) {
            EXPECT_EQ(VlCommDestroy(&mgr_), VL_OK);
        }
    }
    // Creates a recording protocol and then sets what its Send will answer. The result lives in
    // the object, so it can be set only after creation; if creation fails, the ASSERT leaves the
    // helper before the object is looked up.
    void Protocol(const char* name, int32_t sendResult = VL_OK)
    {
        ASSERT_EQ(VlCommCreateObjectFromClass(mgr_, name, "REC", &kRecordingProtocolClass, nullptr), VL_OK);
        comm_test::Object<RecordingProtocol>(mgr_, name)->sendResult = sendResult;
    }
    // The same for an interface, where the adjustable answer is that of Connect. Start and Stop
    // results are set by the tests directly on the object.
    void Interface(const char* name, int32_t connectResult = VL_OK)
    {
        ASSERT_EQ(VlCommCreateObjectFromClass(mgr_, name, "RECI", &kRecordingInterfaceClass, nullptr), VL_OK);
        comm_test::Object<RecordingInterface>(mgr_, name)->connectResult = connectResult;
    }
    // A count above 10 is kept as the count; only 10 messages fit the record.
    static VlCommMessageBundle Bundle(const std::vector<uint16_t>& ids)
    {
        // Zeroed, so that a message's time stamp is empty unless a test fills it; the time stamp
        // test depends on this.
        VlCommMessageBundle b{};
        for (size_t i = 0; i < ids.size() && i < VL_COMM_BUNDLE_MAX; ++i) b.messages[i].id = ids[i];
        // Lists must stay below 256 ids, as the cast would turn 256 into 0. For 11 ids the count
        // is 11 while 10 are stored, which is what the refusal case needs.
        b.count = static_cast<uint8_t>(ids.size());
        return b;
    }
    VlCommMgr* mgr_ = nullptr;
};

// The manager's cases in one table: each sets up objects and routes, acts,
// and is judged by its result and the calls the recording classes saw.
TEST_F(CommMgrTest, CasesOfSendingDeliveryAndObjects)
{
    // One row of the table. The record is cleared between setup and act, so events lists just the
    // calls that act caused, in order.
    struct Case {
        const char* what;
        std::function<void(CommMgrTest*)> setup;
        std::function<int32_t(VlCommMgr*)> act;
        int32_t result;
        Strings events;
    };
    // The ids are kept by value: the case runs after this line's list is gone.
    auto send = [](std::vector<uint16_t> ids) {
        return [ids](VlCommMgr* m) {
            VlCommMessageBundle b = Bundle(ids);
            return VlCommMgrSend(m, &b, nullptr);
        };
    };
    // The commonest starting point: one protocol that takes type 22 and nothing else, so 23 has no
    // route and 37 lies outside the range.
    auto p1Routed22 = [](CommMgrTest* t) {
        t->Protocol("P1");
        ASSERT_EQ(VlCommAttachProtocol(t->mgr_, 22, "P1"), VL_OK);
    };
    // A property message carries a pointer to its value as well as room for a text value; here the
    // pointer is aimed at the message's own room.
    VlCommPropertyMsg gga{.path = "GGA", .pValue = nullptr, .text = {}};
    gga.text.type = VL_VARIANT_TEXT;
    gga.text.value.text = "5";
    gga.pValue = &gga.text;
    VlCommPropertyMsg other = gga;
    other.path = "CONFIG/MODE";
    // The copy above still points into gga; without this line both messages would share one value.
    other.pValue = &other.text;
    // The two lengths on either side of the limit for object names: 32 is taken, 33 is refused.
    std::string name32(32, 'n');
    std::string name33(33, 'n');

    // Columns are label, setup, act, expected result and expected events. The lambdas that capture
    // gga, other and the names by reference are run below, while those locals still exist.
    const Case cases[] = {
        {"a bundle of count 0 sends nothing",
         p1Routed22,
         [](VlCommMgr* m) {
             VlCommMessageBundle b{};
             return VlCommMgrSend(m, &b, nullptr);
         },
         VL_OK,
         {}},
        {"a single message of type 37 reaches no protocol", p1Routed22, send({37}), VL_ERR_RANGE, {}},
        {"a REQUEST id above 36 is refused too", p1Routed22, send({VlMsgRequestId(40)}), VL_ERR_RANGE, {}},
        {"11 messages are refused whole",
         p1Routed22,
         send({22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22}),
         VL_ERR_RANGE,
         {}},
        {"a single message routed in slot 0 succeeds", p1Routed22, send({22}), VL_OK, {"P1.Send(22)"}},
        {"a failed single send is reported, not hidden by the empty slots",
         [](CommMgrTest* t) {
             // The -7 must come back unchanged from VlCommMgrSend; the remaining slots of type 22
             // are empty and must not turn it into a success.
             t->Protocol("P1", -7);
             ASSERT_EQ(VlCommAttachProtocol(t->mgr_, 22, "P1"), VL_OK);
         },
         send({22}),
         -7,
         {"P1.Send(22)"}},
        {"a message routed nowhere is reported", p1Routed22, send({23}), VL_ERR_NOT_FOUND, {}},
        {"one of two protocols taking the message is success",
         [](CommMgrTest* t) {
             // P1 fails and P2 succeeds. Both Sends are expected, so a failure does not end the
             // walk over the routes, and one success decides the result.
             t->Protocol("P1", -7);
             t->Protocol("P2");
             ASSERT_EQ(VlCommAttachProtocol(t->mgr_, 22, "P1"), VL_OK);
             ASSERT_EQ(VlCommAttachProtocol(t->mgr_, 22, "P2"), VL_OK);
         },
         send({22}),
         VL_OK,
         {"P1.Send(22)", "P2.Send(22)"}},
        {"a protocol routed in two slots receives the message twice",
         [](CommMgrTest* t) {
             t->Protocol("P1");
             ASSERT_EQ(VlCommAttachProtocol(t->mgr_, 22, "P1"), VL_OK);
             // Attaching the same protocol again is not merged with the first route; it takes a
             // second slot, hence two Sends.
             ASSERT_EQ(VlCommAttachProtocol(t->mgr_, 22, "P1"), VL_OK);
         },
         send({22}),
         VL_OK,
         {"P1.Send(22)", "P1.Send(22)"}},
        {"2 messages for 2 protocols: each Send once with its own, in bundle order",
         [](CommMgrTest* t) {
             t->Protocol("P1");
             t->Protocol("P2");
             // Type 22 is attached first but the bundle is 23, 22. The expected P2 before P1 shows
             // that the bundle sets the order, not the attachments.
             ASSERT_EQ(VlCommAttachProtocol(t->mgr_, 22, "P1"), VL_OK);
             ASSERT_EQ(VlCommAttachProtocol(t->mgr_, 23, "P2"), VL_OK);
         },
         send({23, 22}),
         VL_OK,
         {"P2.Send(23)", "P1.Send(22)"}},
        {"3 messages for one protocol arrive in one Send, in bundle order",
         [](CommMgrTest* t) {
             t->Protocol("P1");
             // The attachment order 22, 23, 10 differs on purpose from the bundle's 23, 10, 22,
             // which is the order the single Send must keep.
             for (uint16_t id : {22, 23, 10}) ASSERT_EQ(VlCommAttachProtocol(t->mgr_, id, "P1"), VL_OK);
         },
         send({23, 10, 22}),
         VL_OK,
         {"P1.Send(23,10,22)"}},
        {"a REQUEST routes apart from the DATA of its type",
         [](CommMgrTest* t) {
             t->Protocol("P1");
             t->Protocol("P2");
             // The class travels in the id: a REQUEST of type 2 is 32768 + 2 = 32770, and it goes
             // to P2, while the plain 2 is DATA and goes to P1.
             ASSERT_EQ(VlCommAttachOutgoingMessage(t->mgr_, 2, "P1", VL_MSG_CLASS_DATA), VL_OK);
             ASSERT_EQ(VlCommAttachOutgoingMessage(t->mgr_, 2, "P2", VL_MSG_CLASS_REQUEST), VL_OK);
         },
         send({VlMsgRequestId(2), 2}),
         VL_OK,
         {"P2.Send(32770)", "P1.Send(2)"}},
        {"attached interfaces are connected around the Send",
         [p1Routed22](CommMgrTest* t) {
             // Both Connects come before the Send and both DisConnects after it, each pair in the
             // order of attachment.
             p1Routed22(t);
             t->Interface("I1");
             t->Interface("I2");
             ASSERT_EQ(VlCommAttachInterface(t->mgr_, "P1", "I1"), VL_OK);
             ASSERT_EQ(VlCommAttachInterface(t->mgr_, "P1", "I2"), VL_OK);
         },
         send({22}),
         VL_OK,
         {"I1.Connect", "I2.Connect", "P1.Send(22)", "I1.DisConnect", "I2.DisConnect"}},
        {"a failing Connect of the last interface skips the Send",
         [p1Routed22](CommMgrTest* t) {
             p1Routed22(t);
             t->Interface("I1");
             // I1 connects, then I2 answers -5. That becomes the result of the whole send, and
             // P1.Send is absent from the events.
             t->Interface("I2", -5);
             ASSERT_EQ(VlCommAttachInterface(t->mgr_, "P1", "I1"), VL_OK);
             ASSERT_EQ(VlCommAttachInterface(t->mgr_, "P1", "I2"), VL_OK);
         },
         send({22}),
         -5,
         {"I1.Connect", "I2.Connect"}},
        {"an incoming PROP-SET of the protocol's own property is taken by it",
         [](CommMgrTest* t) {
             t->Protocol("P1");
             // A handler is installed although it must not run: VL_OK instead of its 7, together
             // with the GGA event, proves that the protocol's own property comes first.
             ASSERT_EQ(VlCommSetMsgHandler(t->mgr_, "P1", VL_MSG_PROP_SET, RecordingHandler, nullptr), VL_OK);
         },
         [&gga](VlCommMgr* m) { return VlCommProtocolHandleMsg(VlCommFindObject(m, "P1"), VL_MSG_PROP_SET, &gga); },
         VL_OK,
         {"P1.GGA=5"}},
        {"any other PROP-SET path goes to the handler of (18, DATA)",
         [](CommMgrTest* t) {
             t->Protocol("P1");
             // Same setup, but CONFIG/MODE is no property of the protocol, so the handler's 7 is
             // returned. The events stay empty because the handler logs to gHandled.
             ASSERT_EQ(VlCommSetMsgHandler(t->mgr_, "P1", VL_MSG_PROP_SET, RecordingHandler, nullptr), VL_OK);
         },
         [&other](VlCommMgr* m) { return VlCommProtocolHandleMsg(VlCommFindObject(m, "P1"), VL_MSG_PROP_SET, &other); },
         7,
         {}},
        {"a PROP-SET without its value is refused",
         [](CommMgrTest* t) { t->Protocol("P1"); },
         [](VlCommMgr* m) {
             // Zeroing leaves pValue null, so the message names a property without saying what to
             // set.
             VlCommPropertyMsg empty{};
             empty.path = "GGA";
             return VlCommProtocolHandleMsg(VlCommFindObject(m, "P1"), VL_MSG_PROP_SET, &empty);
         },
         VL_ERR_ARGUMENT,
         {}},
        {"an incoming message without a handler",
         [](CommMgrTest* t) { t->Protocol("P1"); },
         [](VlCommMgr* m) { return VlCommProtocolHandleMsg(VlCommFindObject(m, "P1"), VL_MSG_COMMAND, nullptr); },
         VL_ERR_NOT_SUPPORTED,
         {}},
        {"the 21st object is refused",
         [](CommMgrTest* t) {
             // I0 to I19 fill the manager, and each of these creations is asserted to succeed, so
             // the refusal of I20 is due to the count.
             for (int i = 0; i < 20; ++i) t->Interface(("I" + std::to_string(i)).c_str());
         },
         [](VlCommMgr* m) { return VlCommCreateObjectFromClass(m, "I20", "RECI", &kRecordingInterfaceClass, nullptr); },
         VL_ERR_ARGUMENT,
         {}},
        {"a 33-character name is refused",
         [](CommMgrTest*) {},
         [&name33](VlCommMgr* m) { return VlCommCreateObject(m, name33.c_str(), "DUMMY", nullptr); },
         VL_ERR_ARGUMENT,
         {}},
        {"a 32-character name is taken",
         [](CommMgrTest*) {},
         [&name32](VlCommMgr* m) { return VlCommCreateObject(m, name32.c_str(), "DUMMY", nullptr); },
         VL_OK,
         {}},
        {"an unknown type name",
         [](CommMgrTest*) {},
         [](VlCommMgr* m) { return VlCommCreateObject(m, "X", "NOPE", nullptr); },
         VL_ERR_NOT_FOUND,
         {}},
        {"a context name that is not registered",
         [](CommMgrTest*) {},
         [](VlCommMgr* m) { return VlCommCreateObject(m, "X", "DUMMY", "NO-SUCH-CONTEXT"); },
         VL_ERR_NOT_FOUND,
         {}},
        {"a fifth interface on one protocol is refused",
         [](CommMgrTest* t) {
             t->Protocol("P1");
             // Five interfaces exist but four are attached. I4 is left for act, so its refusal
             // comes from the full protocol and not from a missing object.
             for (int i = 0; i < 5; ++i) t->Interface(("I" + std::to_string(i)).c_str());
             for (int i = 0; i < 4; ++i) {
                 ASSERT_EQ(VlCommAttachInterface(t->mgr_, "P1", ("I" + std::to_string(i)).c_str()), VL_OK);
             }
         },
         [](VlCommMgr* m) { return VlCommAttachInterface(m, "P1", "I4"); },
         VL_ERR_FULL,
         {}},
        {"a fifth route of one (type, class) is refused",
         [](CommMgrTest* t) {
             // P0 to P3 take the four slots of type 22 and P4 is left over as the fifth.
             for (int i = 0; i < 5; ++i) t->Protocol(("P" + std::to_string(i)).c_str());
             for (int i = 0; i < 4; ++i) {
                 ASSERT_EQ(VlCommAttachProtocol(t->mgr_, 22, ("P" + std::to_string(i)).c_str()), VL_OK);
             }
         },
         [](VlCommMgr* m) { return VlCommAttachProtocol(m, 22, "P4"); },
         VL_ERR_FULL,
         {}},
        {"an attachment names an object that does not exist",
         [](CommMgrTest* t) { t->Protocol("P1"); },
         [](VlCommMgr* m) { return VlCommAttachInterface(m, "P1", "NOPE"); },
         VL_ERR_NOT_FOUND,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The framework calls SetUp once for the whole test, so each case renews the manager by
        // hand; otherwise objects and routes of one case would remain for the next. The first
        // round destroys the manager the framework's SetUp made, and the framework's TearDown
        // destroys that of the last case.
        TearDown();
        SetUp();
        c.setup(this);
        // Drops whatever setup caused to be recorded, leaving the record to act.
        comm_test::ClearEvents();
        EXPECT_EQ(c.act(mgr_), c.result);
        EXPECT_EQ(Events(), c.events);
    }
}

// A link is held on both sides, by the protocol and by the interface, with four places each. The
// test fills first one side and then the other, and checks that a refused link leaves no half
// behind.
TEST_F(CommMgrTest, FifthAttachmentLeavesBothSidesAsTheyWere)
{
    Protocol("P1");
    for (int i = 0; i < 5; ++i) Interface(("I" + std::to_string(i)).c_str());
    // The results are not checked, since the fifth call is bound to fail; the two counts below
    // tell what happened.
    for (int i = 0; i < 5; ++i) VlCommAttachInterface(mgr_, "P1", ("I" + std::to_string(i)).c_str());
    EXPECT_EQ(comm_test::Object<VlCommProtocol>(mgr_, "P1")->interfaceCount, 4u);
    EXPECT_EQ(comm_test::Object<VlCommInterface>(mgr_, "I4")->protocolCount, 0u);
    // An interface with four protocols refuses the fifth, and the protocol drops its link again.
    for (int i = 2; i <= 5; ++i) Protocol(("Q" + std::to_string(i)).c_str());
    // I4 still has no protocol after the refusal above, so Q2 to Q5 take exactly its four places.
    for (int i = 2; i <= 5; ++i) VlCommAttachInterface(mgr_, ("Q" + std::to_string(i)).c_str(), "I4");
    Protocol("Q6");
    EXPECT_EQ(VlCommAttachInterface(mgr_, "Q6", "I4"), VL_ERR_FULL);
    // Q6 had room for the link, so the refusal came from the interface; a count of 1 here would
    // mean a link known to one side alone.
    EXPECT_EQ(comm_test::Object<VlCommProtocol>(mgr_, "Q6")->interfaceCount, 0u);
}

// Uses week 1 for a message's own stamp and week 2000 for the caller's, so the week alone tells
// which one arrived.
TEST_F(CommMgrTest, CallerTimeStampReplacesOneMessageButFillsOnlyEmptyStampsOfSeveral)
{
    Protocol("P1");
    ASSERT_EQ(VlCommAttachProtocol(mgr_, 22, "P1"), VL_OK);
    ASSERT_EQ(VlCommAttachProtocol(mgr_, 23, "P1"), VL_OK);
    const AgpsTime caller{.week = 2000, .seconds = 5, .nanoseconds = 0};
    VlCommMessageBundle one = Bundle({22});
    one.messages[0].time = {.week = 1, .seconds = 1, .nanoseconds = 1};
    ASSERT_EQ(VlCommMgrSend(mgr_, &one, &caller), VL_OK);
    VlCommMessageBundle two = Bundle({22, 23});
    // The second message keeps the empty stamp from Bundle, so the pair holds one of each kind.
    two.messages[0].time = {.week = 1, .seconds = 1, .nanoseconds = 1};
    ASSERT_EQ(VlCommMgrSend(mgr_, &two, &caller), VL_OK);
    // P1 takes both types and gets one Send per bundle: seen[0] is the single message, seen[1] the
    // pair.
    const auto& seen = comm_test::Record().bundles;
    ASSERT_EQ(seen.size(), 2u);
    // Alone, the message loses its week 1 to the caller's 2000. In the pair, the first keeps 1 and
    // the second, being empty, gets 2000.
    EXPECT_EQ(seen[0].messages[0].time.week, 2000);
    EXPECT_EQ(seen[1].messages[0].time.week, 1);
    EXPECT_EQ(seen[1].messages[1].time.week, 2000);
}

// A handler belongs to one protocol and one (type, class), while its context may be set separately
// and later. P2 is given no handler, to show that P1's does not spread.
TEST_F(CommMgrTest, HandlersPerProtocolAndContextsSetLater)
{
    Protocol("P1");
    Protocol("P2");
    // As the configuration does: the handler by name, without context.
    ASSERT_EQ(VlCommAttachIncomingMessage(mgr_, VL_MSG_COMMAND, "P1", "COMMAND-REQUEST", VL_MSG_CLASS_DATA), VL_OK);
    EXPECT_EQ(VlCommAttachIncomingMessage(mgr_, VL_MSG_COMMAND, "P1", "NO-SUCH-HANDLER", VL_MSG_CLASS_DATA),
              VL_ERR_NOT_FOUND);
    EXPECT_EQ(VlCommAttachIncomingMessage(mgr_, VL_MSG_COMMAND, "P1", "COMMAND-REQUEST", 2), VL_ERR_NOT_SUPPORTED);
    // As the engine does at start: the context on every protocol, handlers left in place.
    static char context[] = "engine";
    // A null protocol name addresses every protocol, and a null handler leaves the installed one
    // alone while the context is replaced. The context text is static, so the pointer stays good
    // after the call.
    ASSERT_EQ(VlCommSetMsgHandler(mgr_, nullptr, VL_MSG_COMMAND, nullptr, context), VL_OK);
    // Type 0 is within range but has no entry, whereas 37 lies past the highest type, 36; hence
    // the two different codes.
    EXPECT_EQ(VlCommSetMsgHandler(mgr_, nullptr, 0, nullptr, context), VL_ERR_NOT_FOUND);
    EXPECT_EQ(VlCommSetMsgHandler(mgr_, nullptr, 37, nullptr, context), VL_ERR_RANGE);

    // The 7 shows that "COMMAND-REQUEST" led to RecordingHandler and not to OtherHandler, which
    // would give 8.
    EXPECT_EQ(VlCommProtocolHandleMsg(VlCommFindObject(mgr_, "P1"), VL_MSG_COMMAND, nullptr), 7);
    // P2 received the context above, but a context without a handler does not make a message
    // supported.
    EXPECT_EQ(VlCommProtocolHandleMsg(VlCommFindObject(mgr_, "P2"), VL_MSG_COMMAND, nullptr), VL_ERR_NOT_SUPPORTED);
    // The REQUEST class of the same type is another slot.
    EXPECT_EQ(VlCommProtocolHandleMsg(VlCommFindObject(mgr_, "P1"), VlMsgRequestId(VL_MSG_COMMAND), nullptr),
              VL_ERR_NOT_SUPPORTED);
    // A single entry: the calls refused above did not reach the handler.
    EXPECT_EQ(gHandled, Strings{"20/0@engine"});
}

TEST_F(CommMgrTest, StartsInterfacesBeforeTheirProtocolAndStopsEveryProtocol)
{
    Protocol("P1");
    Protocol("LISTENER");  // receives only: no route
    Interface("I1");
    Interface("I2");
    ASSERT_EQ(VlCommAttachInterface(mgr_, "P1", "I1"), VL_OK);
    ASSERT_EQ(VlCommAttachInterface(mgr_, "LISTENER", "I2"), VL_OK);
    ASSERT_EQ(VlCommAttachProtocol(mgr_, 22, "P1"), VL_OK);
    comm_test::ClearEvents();
    ASSERT_EQ(VlCommStart(mgr_), VL_OK);
    // Within each pair the interface comes first. LISTENER has no route and is started all the
    // same, after the routed P1.
    EXPECT_EQ(Events(), (Strings{"I1.Start", "P1.Start", "I2.Start", "LISTENER.Start"}));
    comm_test::ClearEvents();
    ASSERT_EQ(VlCommStop(mgr_), VL_OK);
    // P1, which holds a route, is stopped twice and LISTENER once, so a class's Stop has to bear
    // being repeated.
    EXPECT_EQ(Events(), (Strings{"I1.Stop", "P1.Stop", "I1.Stop", "P1.Stop", "I2.Stop", "LISTENER.Stop"}));

    // A route added while started starts its protocol at once; a failing interface keeps the protocol down.
    ASSERT_EQ(VlCommStart(mgr_), VL_OK);
    Protocol("P3");
    Interface("I3");
    // Set before the route is added, because adding it is what starts P3 and its interface.
    comm_test::Object<RecordingInterface>(mgr_, "I3")->startResult = -4;
    ASSERT_EQ(VlCommAttachInterface(mgr_, "P3", "I3"), VL_OK);
    comm_test::ClearEvents();
    // The attachment succeeds even though the start it triggers fails; the missing P3.Start in the
    // events is the sign of that failure.
    ASSERT_EQ(VlCommAttachProtocol(mgr_, 23, "P3"), VL_OK);
    EXPECT_EQ(Events(), Strings{"I3.Start"});
    EXPECT_EQ(StartProtocolAndInterface(VlCommFindObject(mgr_, "P3")), -4);
    comm_test::Object<RecordingInterface>(mgr_, "I3")->startResult = 0;
    comm_test::Object<RecordingProtocol>(mgr_, "P3")->startResult = -9;
    // Now I3 starts, so P3's own Start is reached, and its failure is reported as VL_ERR_ARGUMENT.
    EXPECT_EQ(StartProtocolAndInterface(VlCommFindObject(mgr_, "P3")), VL_ERR_ARGUMENT);
}

TEST_F(CommMgrTest, DetachingRoutesAndInterfaces)
{
    Protocol("P1");
    Interface("I1");
    ASSERT_EQ(VlCommAttachInterface(mgr_, "P1", "I1"), VL_OK);
    ASSERT_EQ(VlCommAttachProtocolByName(mgr_, "NAV-RESULT", "P1"), VL_OK);
    // Attaching an unknown type name counts as success, while detaching one, further down, is
    // VL_ERR_NOT_FOUND. An unknown protocol is an error in both the attach call here and a lookup
    // by name.
    EXPECT_EQ(VlCommAttachProtocolByName(mgr_, "NO-SUCH-TYPE", "P1"), VL_OK);
    EXPECT_EQ(VlCommAttachProtocolByName(mgr_, "NAV-RESULT", "NO-SUCH-PROTOCOL"), VL_ERR_NOT_FOUND);
    comm_test::ClearEvents();
    // Both classes were routed: two routes cleared, the protocol stopped for each.
    ASSERT_EQ(VlCommDetachProtocolByName(mgr_, "NAV-RESULT", "P1"), VL_OK);
    EXPECT_EQ(Events(), (Strings{"I1.Stop", "P1.Stop", "I1.Stop", "P1.Stop"}));
    VlCommMessageBundle b = Bundle({22});
    EXPECT_EQ(VlCommMgrSend(mgr_, &b, nullptr), VL_ERR_NOT_FOUND);
    EXPECT_EQ(VlCommDetachProtocol(mgr_, 0, "P1"), VL_ERR_NOT_FOUND);
    EXPECT_EQ(VlCommDetachProtocolByName(mgr_, "NOPE", "P1"), VL_ERR_NOT_FOUND);
    EXPECT_EQ(VlCommDetachProtocolByName(mgr_, "NAV-RESULT", nullptr), VL_ERR_ARGUMENT);

    // The failing Stop is reported as -6, yet the link is removed on both sides, as the two counts
    // of 0 show.
    comm_test::Object<RecordingInterface>(mgr_, "I1")->stopResult = -6;
    EXPECT_EQ(VlCommDetachInterface(mgr_, "P1", "I1"), -6);
    EXPECT_EQ(comm_test::Object<VlCommProtocol>(mgr_, "P1")->interfaceCount, 0u);
    EXPECT_EQ(comm_test::Object<VlCommInterface>(mgr_, "I1")->protocolCount, 0u);
    // Removing a link that is already gone is a success, so the call may be repeated.
    EXPECT_EQ(VlCommProtocolRemoveInterface(VlCommFindObject(mgr_, "P1"), VlCommFindObject(mgr_, "I1")), VL_OK);
}

// Names are shared by protocols and interfaces, so a lookup for one kind must also check the kind
// of the object it finds.
TEST_F(CommMgrTest, ObjectsAreFoundByNameAndKind)
{
    Protocol("SAME");
    Interface("IFACE");
    VlCommObject* found = nullptr;
    EXPECT_EQ(VlCommGetProtocolByName(mgr_, "SAME", &found), VL_OK);
    EXPECT_EQ(found, VlCommFindObject(mgr_, "SAME"));
    // IFACE exists, but as an interface, which for this call is the same as not existing.
    EXPECT_EQ(VlCommGetProtocolByName(mgr_, "IFACE", &found), VL_ERR_NOT_FOUND);
    EXPECT_EQ(VlCommGetProtocolByName(mgr_, "SAME", nullptr), VL_ERR_ARGUMENT);
    // IFACE is attached to nothing and still counts as in use: existence under that name is
    // enough.
    EXPECT_EQ(VlCommInterfaceInUse(mgr_, "IFACE"), VL_OK);
    EXPECT_EQ(VlCommInterfaceInUse(mgr_, "NONE"), VL_ERR_FAILED);
    EXPECT_EQ(VlCommInterfaceInUse(nullptr, "IFACE"), VL_ERR_ARGUMENT);

    VlVariant five{};
    five.type = VL_VARIANT_TEXT;
    five.value.text = "5";
    // The property is given as the text "5" and arrives in the protocol as the number 5.
    EXPECT_EQ(VlCommSetParam(mgr_, "SAME", "GGA", &five), VL_OK);
    EXPECT_EQ(comm_test::Object<RecordingProtocol>(mgr_, "SAME")->gga, 5u);
    EXPECT_EQ(VlCommSetParam(mgr_, "IFACE", "GGA", &five), VL_OK);  // no table: nothing done
    EXPECT_EQ(VlCommSetParam(mgr_, "NONE", "GGA", &five), VL_ERR_NOT_FOUND);
    EXPECT_EQ(VlCommSetParam(nullptr, "SAME", "GGA", &five), VL_ERR_NULL_HANDLE);
}

TEST_F(CommMgrTest, DestroyFreesEveryObjectInterfacesFirst)
{
    Protocol("P1");
    Interface("I1");
    // BARE has no Destroy, so it leaves no event, and the manager's destruction must still answer
    // VL_OK.
    ASSERT_EQ(VlCommCreateObjectFromClass(mgr_, "BARE", "BARE", &comm_test::kNoDestroyInterfaceClass, nullptr), VL_OK);
    comm_test::ClearEvents();
    ASSERT_EQ(VlCommDestroy(&mgr_), VL_OK);
    EXPECT_EQ(mgr_, nullptr);
    // P1 was created before I1, so the order seen here follows the kind of object and not its age.
    EXPECT_EQ(Events(), (Strings{"I1.Destroy", "P1.Destroy"}));

    // A class without Destroy: -3, and the object is freed all the same (the
    // sanitizer build would report it otherwise).
    VlCommMgr* other = nullptr;
    ASSERT_EQ(VlCommCreate(&other, nullptr), VL_OK);
    ASSERT_EQ(VlCommCreateObjectFromClass(other, "BARE", "BARE", &comm_test::kNoDestroyInterfaceClass, nullptr), VL_OK);
    // A copy of the manager's pointer; destroying through it nulls this copy.
    VlCommObject* bare = other->objects[0];
    EXPECT_EQ(VlCommObjectDestroy(&bare), VL_ERR_FAILED);
    EXPECT_EQ(bare, nullptr);
    // Tells the manager it holds nothing, so that VlCommDestroy does not visit the object freed
    // above.
    other->objectCount = 0;
    EXPECT_EQ(VlCommDestroy(&other), VL_OK);
}

// Receiver service: a thread per interface that runs receive steps while the
// interface is started, sleeps on its wake event otherwise and ends on -23.
struct ReceiverProbe {
    VlCommInterface base;
};
// Shared by the test and the receiver thread, hence atomic. gStepEvent is a plain handle and
// therefore has to be created before the thread starts.
std::atomic<int> gSteps{0};
std::atomic<int> gEndAfter{0};
VlEventHandle gStepEvent = nullptr;
// One receive step: counts itself, wakes the test and, on reaching gEndAfter, ends the receiver.
// With gEndAfter at 3, steps 1 and 2 return VL_OK and step 3 returns the end code.
int32_t CountingStep(VlCommObject* p)
{
    const int n = ++gSteps;
    VlEventSignal(gStepEvent);
    if (n >= gEndAfter.load()) {
        // Clears this one bit in a single atomic operation, so other flags changed meanwhile by
        // another thread are kept.
        p->flags.fetch_and(~VL_COMM_FLAG_STARTED);
        return VL_COMM_RECEIVER_END;
    }
    return VL_OK;
}

TEST_F(CommMgrTest, ReceiverThreadRunsStepsOnlyWhileStartedAndEndsOnItsCode)
{
    ASSERT_EQ(VlEventCreate(&gStepEvent, "step"), VL_OK);
    Interface("RX");
    VlCommObject* rx = VlCommFindObject(mgr_, "RX");
    gSteps = 0;
    gEndAfter = 3;
    ASSERT_EQ(VlCommReceiverStart(rx, "RXTEST", CountingStep, 16384, 0, 4), VL_OK);
    // Not started: no step runs until Start wakes the thread.
    EXPECT_EQ(VlEventWait(gStepEvent, 100000), VL_ERR_TIMEOUT);
    // The flag is set by hand, as this test drives the receiver directly and not through
    // VlCommStart.
    rx->flags.fetch_or(VL_COMM_FLAG_STARTED);
    ASSERT_EQ(VlCommReceiverStart(rx, "RXTEST", CountingStep, 16384, 0, 4), VL_OK);  // signals the thread
    for (int i = 0; i < 3; ++i) ASSERT_EQ(VlEventWait(gStepEvent, 5000000), VL_OK);
    EXPECT_EQ(VlCommReceiverDestroy(rx), VL_OK);
    // Read after the receiver is destroyed, so the count is final; a 4 would mean a step ran after
    // the end code.
    EXPECT_EQ(gSteps.load(), 3);
    EXPECT_EQ(reinterpret_cast<VlCommInterface*>(rx)->receiverThread.load(), nullptr);
    // Released last, because CountingStep signals it for as long as the receiver runs.
    VlEventDestroy(&gStepEvent);
}

TEST_F(CommMgrTest, ReceivedBytesGoToEveryAttachedProtocolInOrder)
{
    Protocol("P1");
    Protocol("P2");
    Interface("I1");
    // P2 is attached before P1 though created after it, so the expected P2, P1 shows that delivery
    // follows attachment.
    ASSERT_EQ(VlCommAttachInterface(mgr_, "P2", "I1"), VL_OK);
    ASSERT_EQ(VlCommAttachInterface(mgr_, "P1", "I1"), VL_OK);
    comm_test::ClearEvents();
    EXPECT_EQ(VlCommCallAttachedProtocols(VlCommFindObject(mgr_, "I1"), "$X*", 3), VL_OK);
    EXPECT_EQ(Events(), (Strings{"P2.In($X*)", "P1.In($X*)"}));
}

}  // namespace
