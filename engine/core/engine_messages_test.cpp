#include "engine/core/engine_messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/core_daemon_test_support.h"
#include "engine/core/core_test_fixture.h"
#include "engine/runtime/lock.h"

namespace {

class ResultHistoryTest : public VlCoreEngineTest {
protected:
    void SetUp() override
    {
        VlCoreEngineTest::SetUp();
        ASSERT_EQ(initResult_, 0);
        ASSERT_EQ(VlLockCreate(&data_->sharedResultsLock, "SharedResults"), 0);
        ASSERT_EQ(VlAgpsResultHistoryCreate(data_), 0);
    }
    void TearDown() override
    {
        VlAgpsResultHistoryDestroy(data_);
        VlLockDestroy(&data_->sharedResultsLock);
        VlCoreEngineTest::TearDown();
    }
    // A result whose measurement set carries its number in the count.
    void Store(uint16_t number)
    {
        RawResults m{};
        m.count = 1;
        m.measurements[0].prn = static_cast<uint8_t>(number);
        AgpsAiding list{};
        ASSERT_GE(VlAgpsHandleResults(data_, &m, nullptr, &list, 0), 0);
    }
    const NavInfoHistoryEntry& Entry(int i) const { return data_->navOutput->history[i]; }
};

TEST_F(ResultHistoryTest, ThirtyFillTheEntriesAndTheThirtyFirstStartsAgainCleared)
{
    for (uint16_t n = 1; n <= 30; ++n) Store(n);
    EXPECT_EQ(data_->navOutput->fillIndex, 30);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(Entry(i).measurements.measurements[0].prn, i + 1);
    Store(31);
    EXPECT_EQ(data_->navOutput->fillIndex, 1);
    EXPECT_EQ(Entry(0).measurements.measurements[0].prn, 31);
    for (int i = 1; i < 30; ++i) EXPECT_EQ(Entry(i).measurements.count, 0) << i;
}

TEST_F(ResultHistoryTest, TwentyNewSatellitesLeaveSixteenAndARepeatReplacesInPlace)
{
    AgpsAiding local{};
    AgpsAiding given{};
    given.count = 20;
    for (int i = 0; i < 20; ++i) given.entries[i].prn = static_cast<uint8_t>(i + 1);
    VlAgpsMergeSatList(&local, &given);
    EXPECT_EQ(local.count, 16);
    EXPECT_EQ(local.entries[15].prn, 16);

    AgpsAiding predicted{};
    predicted.count = 3;
    for (int i = 0; i < 3; ++i) predicted.entries[i].prn = static_cast<uint8_t>(10 + i);
    AgpsAiding repeat{};
    repeat.count = 1;
    repeat.entries[0].prn = 11;
    repeat.entries[0].elevation = 777;
    VlAgpsMergeSatList(&predicted, &repeat);
    EXPECT_EQ(predicted.count, 3);
    EXPECT_EQ(predicted.entries[1].prn, 11);
    EXPECT_EQ(predicted.entries[1].elevation, 777);
}

TEST_F(ResultHistoryTest, ExtraMeasurementsAreAppendedOnceWhileTracking)
{
    data_->trackingByte = 1;
    data_->extraMeasureCount = 2;
    data_->extraMeasures[0].prn = 20;
    data_->extraMeasures[1].prn = 21;
    RawResults m{};
    m.count = 1;
    AgpsAiding list{};
    VlAgpsHandleResults(data_, &m, nullptr, &list, 0);
    EXPECT_EQ(m.count, 3);
    EXPECT_EQ(m.measurements[2].prn, 21);
    EXPECT_EQ(data_->extraMeasureCount, 0);
    EXPECT_EQ(data_->extraMeasures[0].prn, 0);
}

class MessageTest : public VlCoreEngineTest {
protected:
    void SetUp() override
    {
        VlCoreEngineTest::SetUp();
        ASSERT_EQ(initResult_, 0);
        VlRecordingProtocol::Attach(data_->commMgr);
    }
};

TEST_F(MessageTest, StatusTextsAreCutToNinetyNineCharacters)
{
    const std::string text(120, 'a');
    EXPECT_EQ(VlAgpsSendStatus(data_, text.c_str()), 0);
    const auto sent = VlRecordingProtocol::Snapshot();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text, std::string(99, 'a'));
    VlRecordingProtocol::Clear();
    VlAgpsSendStatus(data_, "RCMD");
    const auto short_ = VlRecordingProtocol::Snapshot();
    ASSERT_EQ(short_.size(), 1u);
    EXPECT_EQ(short_[0].text.rfind("RCMD,", 0), 0u);
    EXPECT_EQ(VlAgpsSendStatus(nullptr, "x"), -1);
}

// Statuses from two threads at once: every one goes out, and no three lie
// within 100 ms (read from the time marker each carries).
TEST_F(MessageTest, StatusBurstsGoOutAtMostTwoInAHundredMilliseconds)
{
    auto burst = [this](const char* who) {
        for (int i = 0; i < 4; ++i) VlAgpsSendStatus(data_, (std::string(who) + std::to_string(i)).c_str());
    };
    std::thread other(burst, "B");
    burst("A");
    other.join();
    const auto sent = VlRecordingProtocol::Snapshot();
    ASSERT_EQ(sent.size(), 8u);
    std::vector<uint32_t> markers;
    for (const auto& m : sent) markers.push_back(static_cast<uint32_t>(std::stoul(m.text.substr(m.text.find(',') + 1))));
    for (size_t i = 2; i < markers.size(); ++i) EXPECT_GE(markers[i] - markers[i - 2], 100u) << i;
}

TEST_F(MessageTest, NotificationsAreDroppedInTestMode)
{
    EXPECT_EQ(VlAgpsSendNotification(data_, FM_NOTIFY_EPHEMERIS_ADOPTED), 0);
    data_->testMode = 2;
    EXPECT_EQ(VlAgpsSendNotification(data_, FM_NOTIFY_ALMANAC_ADOPTED), 0);
    const auto sent = VlRecordingProtocol::Snapshot();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(static_cast<int32_t>(sent[0].code), 6145);
}

// The output's factor turns a measurement's SNR back into the C/N0 of the
// signal: SNR = C/N0 x T over a coherent time T, less the processing's loss.
// Worked here from a 45 dB-Hz satellite; the table's own 1 dB (strips) and
// 4.1 dB (one 512-ms coherent block) are those losses.
TEST(OutputSnrFactor, GivesBackTheSatellitesCn0ForEachKindOfMeasurement)
{
    const double cn0 = 45;
    // Of the power of 18-ms blocks laid over 20-ms bits: blocks without a sign
    // change keep it, the others (1 - 2x)^2, x uniform along the block.
    double kept = 0;
    constexpr int kSteps = 100000;
    for (int i = 0; i < kSteps; ++i) {
        const double edge = (i + 0.5) / kSteps * 20;  // ms after a block start the next bit begins
        const double x = edge / 18;
        kept += x >= 1 ? 1 : 0.5 + 0.5 * (1 - 2 * x) * (1 - 2 * x);
    }
    kept /= kSteps;
    struct Case {
        uint8_t kind;
        int16_t measureMs;  // the strip's own sum (blocks x block length)
        uint32_t setMs;
        double snr;
    };
    const Case cases[] = {
        {VL_MEASURE_KIND_OTHER, 260, 512, cn0 + 10 * std::log10(0.020) - 1},         // 13 x 20 ms
        {VL_MEASURE_KIND_OTHER, 180, 512, cn0 + 10 * std::log10(0.020) - 1},         // 9 x 20 ms
        {VL_MEASURE_KIND_OTHER, 270, 512, cn0 + 10 * std::log10(0.018 * kept) - 1},  // 15 x 18 ms
        {VL_MEASURE_KIND_COHERENT, 0, 512, cn0 + 10 * std::log10(0.512) - 4.1},      // one block
    };
    for (const Case& c : cases) {
        SVDataCoarse m{};
        m.kind = c.kind;
        m.integrationMs = c.measureMs;
        m.snr = static_cast<float>(c.snr);
        const float factor = gVlAgpsNavOutputServices.snrFactor(nullptr, &m, c.setMs);
        EXPECT_NEAR(m.snr + factor, cn0, 0.05) << "kind " << int(c.kind) << ", " << c.measureMs << " ms";
    }
}

}  // namespace
