/*
 * Drives the compact reporter through its function pointers and looks at the result from two
 * sides. Print stamps each record with a time in week 2000; what has been sent arrives at Capture
 * and is collected in gChunks, while what still waits is read from the record through R(). The
 * fixture registers an engine record and the capturing sender before it creates the reporter, and
 * stops the reporter while both are still in place.
 */
#include "engine/runtime/log_compact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/runtime/context.h"
#include "engine/runtime/status.h"

namespace {

std::vector<std::string> gChunks;
int gEngine = 0;

// Copies the payload into a string, so the tests can check the text after the send has returned.
int32_t Capture(void* engine, VlCommMessageBundle* b)
{
    EXPECT_EQ(engine, &gEngine);
    EXPECT_EQ(b->count, 1);
    EXPECT_EQ(b->messages[0].id, VL_MSG_XLOG);
    gChunks.emplace_back(static_cast<const char*>(b->messages[0].payload));
    return VL_OK;
}

std::string Joined()
{
    std::string all;
    for (const auto& c : gChunks) all += c;
    return all;
}

class CompactLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        gChunks.clear();
        ASSERT_EQ(VlContextRegister("AGPS", &gEngine), VL_OK);
        VlXLogSenderSet(Capture);
        ASSERT_EQ(VlXLogToNmeaCreate(&reporter_), VL_OK);
        ASSERT_NE(reporter_, nullptr);
    }
    void TearDown() override
    {
        EXPECT_EQ(VlXLogToNmeaStop(reporter_), VL_OK);
        VlXLogSenderSet(nullptr);
        VlContextClear();
    }
    int32_t Print(const char* text, uint32_t seconds, const char* thread = "_FM_")
    {
        const AgpsTime t{.week = 2000, .seconds = seconds, .nanoseconds = 0};
        return reporter_->print(reporter_, text, &t, 0, thread, 0);
    }
    // The cast relies on base being the first member of VlXLogToNmeaReporter.
    const VlXLogToNmeaReporter* R() const { return reinterpret_cast<const VlXLogToNmeaReporter*>(reporter_); }
    VlXLogReporter* reporter_ = nullptr;
};

TEST_F(CompactLog, CreatedOffNamedNmea)
{
    EXPECT_STREQ(reporter_->name, "NMEA");
    // The enabled bit is off, yet the other tests print successfully: print itself does not test
    // it.
    EXPECT_EQ(reporter_->flags & VLLOG_REPORTER_ENABLED, 0u);
    EXPECT_EQ(R()->threshold, 568u);
    EXPECT_EQ(VlXLogToNmeaFlush(reporter_), VL_OK);
}

TEST_F(CompactLog, FirstRecordWritesTheHeaderAndAgeZero)
{
    ASSERT_EQ(Print("hello", 100), VL_OK);
    EXPECT_TRUE(gChunks.empty());  // the empty first buffer sends nothing
    // Key (2000 << 20) | 100 = 0x7D000064.
    EXPECT_STREQ(R()->buffer, "VER,0.0,3,7d000064;00,_FM_,hello;");
    // Age 130 - 100 = 30 is 1e, and an empty thread name becomes NONE. Age 355 - 100 = 255 is ff,
    // the largest that fits, and the long thread name is cut to four characters.
    ASSERT_EQ(Print("again", 130, ""), VL_OK);
    ASSERT_EQ(Print("third", 355, "OTPT-worker"), VL_OK);
    EXPECT_STREQ(R()->buffer, "VER,0.0,3,7d000064;00,_FM_,hello;1e,NONE,again;ff,OTPT,third;");
}

TEST_F(CompactLog, RecordTooYoungForTheHeaderStartsANewBuffer)
{
    Print("a", 100);
    Print("b", 400);  // 300 s after the header
    EXPECT_EQ(Joined(), "VER,0.0,3,7d000064;00,_FM_,a;");
    EXPECT_STREQ(R()->buffer, "VER,0.0,3,7d000190;00,_FM_,b;");
}

TEST_F(CompactLog, ThresholdsAndChunks)
{
    // 49 = 2 age digits + comma + 4 thread characters + comma + 40 of text + semicolon.
    const std::string text(40, 'x');  // records of 49 characters
    int records = 0;
    while (gChunks.empty()) {
        Print(text.c_str(), 100);
        ++records;
    }
    // The first record ever already sent the empty first buffer, so 284
    // holds from the start: 19 header characters + 6 x 49 = 313.
    EXPECT_EQ(records, 6);
    ASSERT_EQ(gChunks.size(), 5u);  // 313 = 4 x 71 + 29
    EXPECT_EQ(gChunks[0].size(), 71u);
    EXPECT_EQ(gChunks[4].size(), 29u);
    EXPECT_EQ(R()->threshold, 284u);
    gChunks.clear();
    records = 0;
    while (gChunks.empty()) {
        Print(text.c_str(), 100);
        ++records;
    }
    // A send empties the buffer, so the next record writes a new header and the count is the same
    // again.
    EXPECT_EQ(records, 6);
}

TEST_F(CompactLog, BufferOfOneHundredFiftyIsThreeChunks)
{
    // 19 header characters, 9 around the text and 122 of text make 150. That is below 284, so
    // nothing leaves before the explicit send.
    Print(std::string(150 - 19 - 9, 'y').c_str(), 100);
    ASSERT_EQ(R()->used, 150u);
    ASSERT_EQ(VlXLogSendMessages(&gEngine, reporter_), VL_OK);
    ASSERT_EQ(gChunks.size(), 3u);
    EXPECT_EQ(gChunks[0].size(), 71u);
    EXPECT_EQ(gChunks[1].size(), 71u);
    EXPECT_EQ(gChunks[2].size(), 8u);
    EXPECT_EQ(R()->used, 0u);
    EXPECT_NE(reporter_->flags & VL_XLOG_HEADER_NEEDED, 0u);
}

TEST_F(CompactLog, BadRecordsAndOverflow)
{
    EXPECT_EQ(VlXLogToNmeaPrint(nullptr, "x", nullptr, 0, nullptr, 0), VL_ERR_ARGUMENT);
    EXPECT_EQ(Print(nullptr, 1), VL_ERR_NULL_HANDLE);
    EXPECT_EQ(Print("", 1), VL_ERR_FAILED);
    // A record that fills the buffer past its end goes into a new one.
    Print(std::string(500, 'a').c_str(), 100);  // sent at once: above 284? no, first threshold 568
    Print(std::string(500, 'b').c_str(), 100);  // 1028 characters: sent at the threshold
    EXPECT_FALSE(gChunks.empty());
    // The drop is reported as success, so the test looks for the text instead; neither the header
    // key 7d000064 nor the other records contain a c.
    EXPECT_EQ(Print(std::string(1200, 'c').c_str(), 100), VL_OK);  // longer than a buffer: dropped
    EXPECT_EQ(Joined().find('c'), std::string::npos);
    EXPECT_EQ(VlXLogToNmeaStop(nullptr), VL_ERR_ARGUMENT);
}

TEST_F(CompactLog, NoSenderLosesChunksQuietly)
{
    VlXLogSenderSet(nullptr);
    Print("a", 100);
    EXPECT_EQ(VlXLogSendMessages(&gEngine, reporter_), VL_OK);
    EXPECT_TRUE(gChunks.empty());
    EXPECT_EQ(R()->used, 0u);
}

}  // namespace
