// The compact log end to end: records packed by the reporter, sent as XLOG
// messages, written by one NMEA protocol as scrambled PVLXL sentences, read
// by another from those bytes, and unscrambled back to the same text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/comm/protocols/nmea_protocol.h"
#include "engine/runtime/context.h"
#include "engine/runtime/log_compact.h"
#include "engine/runtime/status.h"

namespace {

VlCommMgr* gMgr = nullptr;
// Set once "IN" exists and before anything is sent, since Wire passes it on unchecked.
VlCommObject* gReader = nullptr;
std::vector<std::string> gPayloads;  // unscrambled chunk texts as received
std::string gSent;                   // what the reporter handed over

// The loopback wire: every byte one protocol writes, the other reads.
int32_t Wire(VlCommObject*, const char* bytes, uint32_t length)
{
    // Feeds the reader directly inside the writer's call, so no thread or wait is needed before
    // the payloads are compared.
    return VlCommProtocolNmeaHandleIncoming(gReader, bytes, length);
}
int32_t Nothing(VlCommObject*, void*)
{
    return VL_OK;
}
int32_t NoDestroy(VlCommObject**)
{
    return VL_OK;
}
// The wire holds no state of its own, so its Create and Destroy have nothing to do.
const VlCommClass kWire = {
    .objectSize = sizeof(VlCommInterface),
    .kind = VL_COMM_KIND_INTERFACE,
    .Create = Nothing,
    .Destroy = NoDestroy,
    .Write = Wire,
};

int32_t ReadChunk(void*, uint32_t, uint32_t, const void* payload)
{
    std::string sentence = static_cast<const VlNmeaXLogRecord*>(payload)->sentence;
    EXPECT_EQ(sentence.rfind("$PVLXL,", 0), 0u);
    // Keeps what lies between the 7-character prefix and the checksum mark. In "$PVLXL,abc*5A" the
    // '*' is at 10, so 10 - 7 = 3 characters remain. This relies on scrambled text containing no
    // '*'.
    std::string text = sentence.substr(7, sentence.find('*') - 7);
    VlNmeaXLogDescramble(text.data(), static_cast<uint32_t>(text.size()));
    gPayloads.push_back(text);
    return VL_OK;
}

int32_t Sender(void*, VlCommMessageBundle* b)
{
    // Noted before the send, while the text is still plain; this is the reference for the final
    // comparison.
    gSent += static_cast<const char*>(b->messages[0].payload);
    return VlCommMgrSend(gMgr, b, nullptr);
}

TEST(CompactLogOverNmea, ChunksAreCarriedScrambledAndReadBackEqual)
{
    int engine = 0;
    ASSERT_EQ(VlContextRegister("AGPS", &engine), VL_OK);
    ASSERT_EQ(VlCommCreate(&gMgr, nullptr), VL_OK);
    ASSERT_EQ(VlCommCreateObjectFromClass(gMgr, "OUT", "NMEA", &VlCommProtocolNmeaObject, nullptr), VL_OK);
    ASSERT_EQ(VlCommCreateObjectFromClass(gMgr, "IN", "NMEA", &VlCommProtocolNmeaObject, nullptr), VL_OK);
    ASSERT_EQ(VlCommCreateObjectFromClass(gMgr, "W", "WIRE", &kWire, nullptr), VL_OK);
    // Just "OUT" gets the wire. "IN" has no interface and receives its bytes from Wire.
    ASSERT_EQ(VlCommAttachInterface(gMgr, "OUT", "W"), VL_OK);
    ASSERT_EQ(VlCommAttachOutgoingMessage(gMgr, VL_MSG_XLOG, "OUT", VL_MSG_CLASS_DATA), VL_OK);
    ASSERT_EQ(VlCommSetMsgHandler(gMgr, "IN", VL_MSG_XLOG, ReadChunk, nullptr), VL_OK);
    // kWire has no Start function, so the flag is set by hand.
    VlCommFindObject(gMgr, "W")->flags.fetch_or(VL_COMM_FLAG_STARTED);
    gReader = VlCommFindObject(gMgr, "IN");

    VlXLogSenderSet(Sender);
    VlXLogReporter* reporter = nullptr;
    ASSERT_EQ(VlXLogToNmeaCreate(&reporter), VL_OK);
    const char* threads[] = {"_FM_", "OTPT", "JOBE", ""};
    for (uint32_t i = 0; i < 40; ++i) {
        const AgpsTime t{.week = 2345, .seconds = 1000 + i * 7, .nanoseconds = 0};
        // The punctuation includes the comma that separates fields and other characters that
        // scrambling has to carry through unchanged.
        const std::string text = "snap " + std::to_string(i) + " sats=7,snr=41.5;ok #~`{}|\\^%";
        ASSERT_EQ(reporter->print(reporter, text.c_str(), &t, 0, threads[i % 4], 0), VL_OK);
    }
    VlXLogSendMessages(&engine, reporter);

    std::string received;
    // A chunk need not end where a record ends, so the joined text is compared, not the single
    // pieces.
    for (const auto& p : gPayloads) received += p;
    EXPECT_GT(gPayloads.size(), 16u);  // several buffers' worth
    EXPECT_EQ(received, gSent);
    EXPECT_NE(received.find("VER,0.0,3,"), std::string::npos);
    // Record 3 uses the last entry of threads (3 % 4 = 3), which must read back as NONE.
    EXPECT_NE(received.find(",NONE,snap 3 "), std::string::npos);

    VlXLogToNmeaStop(reporter);
    // Sender uses gMgr, so it is removed before the manager is destroyed.
    VlXLogSenderSet(nullptr);
    VlCommDestroy(&gMgr);
    VlContextClear();
}

}  // namespace
