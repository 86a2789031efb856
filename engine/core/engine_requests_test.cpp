/*
 * Drives the property handlers the way a channel would and checks three things: the return code,
 * what was sent, and the value after the next settings pass. The fixture builds an initialised
 * engine and attaches a recording protocol, so a sent message can be read back from a snapshot. A
 * PROP-SET only stages its value, so tests that look at the tree go through Committed, which runs
 * FmUpdateSettings first. The request masks need no running engine and are tested on a bare
 * record.
 */
#include "engine/core/engine_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/comm/comm_messages.h"
#include "engine/core/core_daemon_test_support.h"
#include "engine/core/core_test_fixture.h"

namespace {

class PropertyRequestTest : public VlCoreEngineTest {
protected:
    // The base SetUp must succeed first, because the protocol is attached to the communication
    // manager it creates. The remembered snap period is cleared here and again in TearDown: the
    // call takes no engine record, so that period would outlive the record and leak into the next
    // test.
    void SetUp() override
    {
        VlCoreEngineTest::SetUp();
        ASSERT_EQ(initResult_, 0);
        VlRecordingProtocol::Attach(data_->commMgr);
        VlAgpsSnapDurationForgetForTest();
    }
    void TearDown() override
    {
        VlAgpsSnapDurationForgetForTest();
        VlCoreEngineTest::TearDown();
    }
    // A get travels as a request, with the id passed through VlMsgRequestId and the request class.
    // SetRequest uses the plain id and the data class.
    int32_t GetRequest(const char* path)
    {
        VlCommPropertyMsg msg{};
        msg.path = path;
        return VlAgpsHandleNewPropGetRequest(data_, VlMsgRequestId(VL_MSG_PROP_GET), VL_MSG_CLASS_REQUEST, &msg);
    }
    // The value is passed as text even for numeric keys, so the conversion is part of what is
    // tested. The variant and message live on this stack frame, just for the duration of the call.
    int32_t SetRequest(const char* path, const char* text)
    {
        VlVariant v{};
        v.type = VL_VARIANT_TEXT;
        v.value.text = text;
        VlCommPropertyMsg msg{};
        msg.path = path;
        msg.pValue = &v;
        return VlAgpsHandleNewPropSetRequest(data_, VL_MSG_PROP_SET, VL_MSG_CLASS_DATA, &msg);
    }
    // The staged value after the next pass's commit.
    std::string Committed(const char* path)
    {
        FmUpdateSettings(data_);
        return GetText(path);
    }
};

TEST_F(PropertyRequestTest, ATableAnswersWithItsSubtreeWithinTheBuffer)
{
    EXPECT_EQ(GetRequest("CONFIG/INITIAL-TIME"), 0);
    const auto sent = VlRecordingProtocol::Snapshot();
    ASSERT_EQ(sent.size(), 1u);
    const std::string& text = sent[0].text;
    // rfind with position 0 can match only at the start, so this checks the prefix, not a mere
    // occurrence.
    EXPECT_EQ(text.rfind("CONFIG/INITIAL-TIME=", 0), 0u);
    EXPECT_NE(text.find("VORLANE"), std::string::npos);
    EXPECT_NE(text.find("GPS-TIME"), std::string::npos);
    // The path and the equals sign are taken off first, since the limit counts the sub-tree alone.
    EXPECT_LT(text.size() - std::string("CONFIG/INITIAL-TIME=").size(), VLAGPS_PROPERTY_SUBTREE_SIZE);
    EXPECT_EQ(data_->lastCommand, VLAGPS_LAST_REQUEST_PROP_GET);
}

// Whether all of CONFIG fits depends on the tree, so both outcomes are accepted: a complete
// answer, or -5 with nothing sent.
TEST_F(PropertyRequestTest, ATreeTooLargeForTheBufferIsAnErrorNotATruncatedText)
{
    const int32_t rc = GetRequest("CONFIG");
    if (rc == 0) {
        const auto sent = VlRecordingProtocol::Snapshot();
        ASSERT_EQ(sent.size(), 1u);
        // "CONFIG=" takes 7 characters, so a text below 5128 means a sub-tree of at most 5120.
        EXPECT_LT(sent[0].text.size(), VLAGPS_PROPERTY_SUBTREE_SIZE + 8);
    } else {
        EXPECT_EQ(rc, -5);
        EXPECT_TRUE(VlRecordingProtocol::Snapshot().empty());
    }
}

TEST_F(PropertyRequestTest, TestModeUpdatesTheCodeButSendsNothing)
{
    data_->testMode = 1;
    // Starts from a code other than 13, so the check below proves that the handler wrote it.
    data_->lastCommand = 39;
    EXPECT_EQ(GetRequest("CONFIG/TRACKING/PERIOD"), 0);
    EXPECT_EQ(data_->lastCommand, VLAGPS_LAST_REQUEST_PROP_GET);
    EXPECT_TRUE(VlRecordingProtocol::Snapshot().empty());
}

// Time and position go to the network only while it is there; without it the
// request is not sent and is no failure (the pass that asks goes on).
TEST_F(PropertyRequestTest, TimeAndPositionAreAskedOnlyWithTheNetwork)
{
    // Both types need an outgoing route, otherwise the case that expects two messages could not
    // send them.
    for (uint16_t type : {VL_MSG_TIME, VL_MSG_POSITION}) {
        ASSERT_EQ(VlCommAttachOutgoingMessage(data_->commMgr, type, "REC", VL_MSG_CLASS_REQUEST), 0);
    }
    struct Case {
        uint8_t network, testMode;
        bool sent;
    };
    // In order: no network, network in test mode, network in normal mode. The first two must
    // return 0 and send nothing.
    for (const Case c : {Case{0, 0, false}, Case{1, 1, false}, Case{1, 0, true}}) {
        VlRecordingProtocol::Clear();
        data_->active.networkAvailable = c.network;
        data_->testMode = c.testMode;
        EXPECT_EQ(VlAgpsRequestTime(data_), 0);
        EXPECT_EQ(VlAgpsRequestPosition(data_), 0);
        const std::vector<VlRecordedMessage> sent = VlRecordingProtocol::Snapshot();
        ASSERT_EQ(sent.size(), c.sent ? 2u : 0u) << int(c.network) << int(c.testMode);
        if (c.sent) {
            EXPECT_EQ(sent[0].id, VlMsgRequestId(VL_MSG_TIME));
            EXPECT_EQ(sent[1].id, VlMsgRequestId(VL_MSG_POSITION));
        }
    }
    // With the network there but no route to it, the failed send is the result.
    VlRecordingProtocol::Clear();
    data_->testMode = 0;
    data_->active.networkAvailable = 1;
    // Rebuilding the engine through the base class drops the routes attached above, while the
    // recording protocol is not attached again. The new record also needs its network flag set
    // once more.
    VlCoreEngineTest::TearDown();
    VlCoreEngineTest::SetUp();
    ASSERT_EQ(initResult_, 0);
    data_->active.networkAvailable = 1;
    EXPECT_LT(VlAgpsRequestPosition(data_), 0);
}

TEST_F(PropertyRequestTest, NullRequestsAndUnknownPathsFail)
{
    EXPECT_EQ(VlAgpsHandleNewPropGetRequest(data_, 0, 0, nullptr), -1);
    EXPECT_EQ(VlAgpsHandleNewPropSetRequest(data_, 0, 0, nullptr), -1);
    // Only the sign is checked here; the null payloads above have the fixed code -1.
    EXPECT_LT(GetRequest("CONFIG/NO-SUCH-KEY"), 0);
}

// The tree has no SATELLITES-INFO-CYCLE, so the switch itself leaves the
// period alone; what matters is which period comes back: the one from
// before the first 1280, not one remembered by a second 1280.
TEST_F(PropertyRequestTest, SettingHighSensitivitySnapTwiceKeepsTheUsersPeriod)
{
    ASSERT_EQ(SetRequest("CONFIG/TRACKING/PERIOD", "25"), 0);
    ASSERT_EQ(Committed("CONFIG/TRACKING/PERIOD"), "25");
    ASSERT_EQ(SetRequest("CONFIG/TRACKING/SNAP-DURATION", "1280"), 0);
    ASSERT_EQ(SetRequest("CONFIG/TRACKING/PERIOD", "40"), 0);
    ASSERT_EQ(Committed("CONFIG/TRACKING/PERIOD"), "40");
    ASSERT_EQ(SetRequest("CONFIG/TRACKING/SNAP-DURATION", "1280"), 0);
    FmUpdateSettings(data_);
    // Leaving 1280 for another value triggers the restore. The 25 saved at the first 1280 returns
    // and replaces the 40 set in between.
    ASSERT_EQ(SetRequest("CONFIG/TRACKING/SNAP-DURATION", "512"), 0);
    EXPECT_EQ(Committed("CONFIG/TRACKING/PERIOD"), "25");
    // Forgotten after the restore: another value changes nothing.
    ASSERT_EQ(SetRequest("CONFIG/TRACKING/PERIOD", "30"), 0);
    ASSERT_EQ(SetRequest("CONFIG/TRACKING/SNAP-DURATION", "256"), 0);
    EXPECT_EQ(Committed("CONFIG/TRACKING/PERIOD"), "30");
    EXPECT_EQ(data_->lastCommand, VLAGPS_LAST_REQUEST_PROP_SET);
}

TEST_F(PropertyRequestTest, APathValuedKeyIsRefusedFromAChannel)
{
    // The exact code matters: it tells a key that exists but is closed to channels from an unknown
    // path.
    EXPECT_EQ(SetRequest("SYSTEM/DATA-FILES-PATH", "/tmp/"), VL_ERR_PROPERTY_CONFIG_ONLY);
}

// Satellite n uses bit n - 1, so 5 gives 1u << 4 and 32 gives the top bit, 0x80000000. Satellite 0
// and subframe index 3 are refused with -1, and setting one subframe leaves the others alone. The
// EXPECT checks don't leave the function, so the delete at the end is reached.
TEST(RequestMasks, SubframeAndTlmBitsPerSatellite)
{
    VlAgpsData* p = new VlAgpsData();
    EXPECT_EQ(VlAgpsReqFlagForSatSet(p, 5, 1, 1), 0);
    EXPECT_EQ(IsSatReq(p, 5, 1), 1);
    EXPECT_EQ(IsSatReq(p, 5, 0), 0);
    EXPECT_EQ(p->subframeRequestMask[1].load(), 1u << 4);
    EXPECT_EQ(VlAgpsReqFlagForSatSet(p, 5, 1, 0), 0);
    EXPECT_EQ(IsSatReq(p, 5, 1), 0);
    EXPECT_EQ(VlAgpsReqFlagForSatSet(p, 0, 1, 1), -1);
    EXPECT_EQ(VlAgpsReqFlagForSatSet(p, 5, 3, 1), -1);
    EXPECT_EQ(VlAgpsReqTlmFlagForSatSet(p, 32, 1), 0);
    EXPECT_EQ(IsSatTlmReq(p, 32), 1);
    EXPECT_EQ(p->tlmRequestMask.load(), 0x80000000u);
    delete p;
}

}  // namespace
