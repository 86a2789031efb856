#include "engine/comm/protocols/nav_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/status.h"
#include "engine/testing/held_clock.h"

namespace {

// What the capture protocol saw, payloads copied.
struct Seen {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<NavFixRecord> fixes;
    std::vector<SatInfoResult> reports;
    std::vector<std::string> statuses;
    std::vector<bool> lockFreeDuringSend;
    VlLockHandle sharedResults = nullptr;
    int64_t fixSendTakesUs = 0;  // a held engine clock moves this much per fix sent
};
Seen* gSeen = nullptr;

// True when another thread can take the lock right now.
bool OtherThreadCanLock(VlLockHandle lock)
{
    auto taken = std::async(std::launch::async, [lock] {
        VlLock(lock);
        VlLockRelease(lock);
        return true;
    });
    return taken.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
}

int32_t CaptureSend(VlCommObject*, VlCommMessageBundle* b)
{
    const bool free = OtherThreadCanLock(gSeen->sharedResults);
    std::lock_guard<std::mutex> guard(gSeen->lock);
    gSeen->lockFreeDuringSend.push_back(free);
    for (uint32_t i = 0; i < b->count; ++i) {
        if (b->messages[i].id == VL_MSG_NAV_RESULT) {
            gSeen->fixes.push_back(*static_cast<const NavFixRecord*>(b->messages[i].payload));
            if (gSeen->fixSendTakesUs > 0) VlTestHeldClock::AdvanceUs(gSeen->fixSendTakesUs);
        } else if (b->messages[i].id == VL_MSG_SAT_INFO_RESULT) {
            gSeen->reports.push_back(*static_cast<const SatInfoResult*>(b->messages[i].payload));
        }
    }
    gSeen->arrived.notify_all();
    return VL_OK;
}
int32_t Nothing(VlCommObject*, void*)
{
    return VL_OK;
}
int32_t NoDestroy(VlCommObject**)
{
    return VL_OK;
}
const VlCommClass kCapture = {
    .objectSize = sizeof(VlCommProtocol),
    .kind = VL_COMM_KIND_PROTOCOL,
    .Create = Nothing,
    .Destroy = NoDestroy,
    .Send = CaptureSend,
};

// Services: extrapolation at the fix's velocity (northward here) that keeps
// the fix's time, as the engine's does; ephemeris of PRN 5 and 9.
std::vector<double> gExtrapolated;
int32_t Extrapolate(void*, NavFixRecord* f, double seconds, const AgpsTime*)
{
    gExtrapolated.push_back(seconds);
    f->latitude += f->velNorth * seconds / 6371000;
    return VL_OK;
}
int32_t EphemerisValid(void*, uint8_t prn, const AgpsTime*)
{
    return prn == 5 || prn == 9 ? 1 : 0;
}
int32_t SendStatus(void*, const char* text)
{
    std::lock_guard<std::mutex> guard(gSeen->lock);
    gSeen->statuses.push_back(text);
    return VL_OK;
}
const VlNavOutputServices kServices = {
    .extrapolate = Extrapolate,
    .ephemerisValid = EphemerisValid,
    .snrFactor = nullptr,
    .sendStatus = SendStatus,
    .snapLength = nullptr,
    .multiSnapPending = nullptr,
};

class NavOutput : public ::testing::Test {
protected:
    void SetUp() override
    {
        gSeen = &seen_;
        gExtrapolated.clear();
        ASSERT_EQ(VlCommCreate(&mgr_, nullptr), VL_OK);
        ASSERT_EQ(VlCommCreateObjectFromClass(mgr_, "CAP", "CAP", &kCapture, nullptr), VL_OK);
        ASSERT_EQ(VlCommAttachOutgoingMessage(mgr_, VL_MSG_NAV_RESULT, "CAP", VL_MSG_CLASS_DATA), VL_OK);
        ASSERT_EQ(VlCommAttachOutgoingMessage(mgr_, VL_MSG_SAT_INFO_RESULT, "CAP", VL_MSG_CLASS_DATA), VL_OK);
        ASSERT_EQ(VlLockCreate(&lock_, "SharedResults"), VL_OK);
        seen_.sharedResults = lock_;
        ASSERT_EQ(VlNavOutputInit(&out_), VL_OK);
        out_.engine = this;
        out_.services = &kServices;
        out_.commMgr = mgr_;
        out_.sharedResults = lock_;
        out_.history = history_.data();
        VlTimeSystemGet(&now_);
    }
    void TearDown() override
    {
        VlNavOutputThreadStop(&out_);
        VlCommDestroy(&mgr_);
        VlLockDestroy(&lock_);
        gSeen = nullptr;
    }
    // A valid fix at week 2000, the given seconds, stored at the given age.
    void Store(double seconds, double ageSeconds = 0, uint32_t status = 0)
    {
        NavInfoHistoryEntry& e = history_[out_.fillIndex++];
        e = NavInfoHistoryEntry{};
        e.fix.status = status;
        e.fix.time = AgpsTime{.week = 2000,
                              .seconds = static_cast<uint32_t>(seconds),
                              .nanoseconds = static_cast<uint32_t>(std::lround((seconds - std::floor(seconds)) * 1e9))};
        e.measurements.time = e.fix.time;
        e.fix.latitude = 0.8;
        e.fix.altitude = 100;
        e.fix.velNorth = 10;
        e.fix.satsUsed = 6;
        e.systemTime = now_;
        VlTimeDecrementSecFrac(&e.systemTime, ageSeconds);
    }
    void Cycle(bool timedOut)
    {
        st_.timedOut = timedOut ? 1 : 0;
        ASSERT_EQ(VlNavOutputCycle(&out_, &st_), VL_OK);
    }
    std::vector<uint32_t> SentSeconds()
    {
        std::vector<uint32_t> s;
        for (const auto& f : seen_.fixes) s.push_back(f.time.seconds);
        return s;
    }

    Seen seen_;
    VlCommMgr* mgr_ = nullptr;
    VlLockHandle lock_ = nullptr;
    std::array<NavInfoHistoryEntry, VL_NAV_HISTORY_ENTRIES> history_{};
    VlNavOutput out_{};
    VlNavOutputCycleState st_{};
    AgpsTime now_{};
};

TEST_F(NavOutput, NewFixGoesOutOnTheNextWholeSecondOnce)
{
    // The cycle's own time is what the engine's clock moved while it sent the
    // fix (30 ms here), however long the machine took.
    const VlTestHeldClock clock;
    seen_.fixSendTakesUs = 30000;
    Store(12.3);
    Cycle(false);
    // Woken and sent: a second less the cycle's own time, plus 0.45 s.
    EXPECT_EQ(st_.nextWaitUs, 1000000u - 30000u + 450000u);
    Cycle(false);  // same second again: not sent
    ASSERT_EQ(SentSeconds(), (std::vector<uint32_t>{13}));
    const NavFixRecord& f = seen_.fixes[0];
    EXPECT_EQ(f.time.nanoseconds, 0u);
    // 0.7 s at 10 m/s north: about 7 m of latitude (earth radius within 1 %).
    EXPECT_NEAR((f.latitude - 0.8) * 6371000, 7.0, 0.1);
    EXPECT_EQ(history_[0].fix.time.seconds, 12u);  // the stored result is kept
    EXPECT_EQ(seen_.statuses[0], "EPH sow 13: 5 9--AS:");
    EXPECT_TRUE(
        std::all_of(seen_.lockFreeDuringSend.begin(), seen_.lockFreeDuringSend.end(), [](bool b) { return b; }));
}

TEST_F(NavOutput, SecondsWithoutResultAreExtrapolatedThenReportedInvalid)
{
    out_.drPointLimit = 0;
    Store(12.3);
    Cycle(false);
    for (int i = 0; i < 7; ++i) Cycle(true);
    EXPECT_EQ(SentSeconds(), (std::vector<uint32_t>{13, 14, 15, 16, 17, 18, 19, 20}));
    EXPECT_EQ(gExtrapolated, (std::vector<double>{1, 2, 3, 4, 5}));
    // Each extrapolated position stands where 10 m/s north takes the fix
    // (at 12.3 s) by its sentence's whole second.
    for (size_t k = 0; k < 6; ++k) {
        const NavFixRecord& f = seen_.fixes[k];
        EXPECT_NEAR((f.latitude - 0.8) * 6371000, 10 * (f.time.seconds - 12.3), 0.1) << f.time.seconds;
    }
    EXPECT_EQ(seen_.fixes[5].status, 0u);
    EXPECT_EQ(seen_.fixes[6].status, NAV_FIX_STATUS_NO_FIX);
    EXPECT_EQ(seen_.fixes[6].fixFlags & 0x2, 0x2);
    // Validity turned once: "PNV" once, not again.
    EXPECT_EQ(std::count(seen_.statuses.begin(), seen_.statuses.end(), "PNV"), 1);
    EXPECT_EQ(history_[0].fix.status, 0u);  // every cycle starts from the real result
}

// A mode's capture publishes its satellites and measurements without a fix
// (a cleared fix record) and wakes the thread each time: that is no new fix.
// The last fix goes on, extrapolated by the seconds since its own time, and
// the cleared record is never taken for a valid fix at week 0.
TEST_F(NavOutput, AResultWithoutAFixCarriesTheLastFixOn)
{
    const AgpsTime clock{.week = 2000, .seconds = 20, .nanoseconds = 0};
    ASSERT_EQ(VlTimeSystemSet(&clock, 0), VL_OK);
    VlTimeSystemGet(&now_);
    Store(17.6);
    Cycle(false);
    NavInfoHistoryEntry& e = history_[out_.fillIndex++];
    e = NavInfoHistoryEntry{};
    e.measurements.count = 1;
    e.measurements.time = AgpsTime{.week = 2000, .seconds = 19, .nanoseconds = 0};
    e.systemTime = now_;
    // Woken by every capture's result, within one second of the clock: the
    // times rise one second a sentence, up to the second after the clock's.
    for (int i = 0; i < 5; ++i) Cycle(false);
    ASSERT_EQ(SentSeconds(), (std::vector<uint32_t>{18, 19, 20, 21}));
    // With nothing due yet, the thread wakes when the clock reaches the
    // second sent last (21, now 20.0), not 1.45 s later.
    EXPECT_LE(st_.nextWaitUs, 1020000u);
    EXPECT_GE(st_.nextWaitUs, 20000u);
    EXPECT_EQ(seen_.fixes[1].status, 0u);
    EXPECT_EQ(seen_.fixes[1].time.week, 2000);
    EXPECT_EQ(gExtrapolated.front(), 1.0);
    EXPECT_EQ(history_[0].fix.time.seconds, 17u);  // the real fix is kept
}

// A start mode's first fix comes from measurements of the second already
// sent without a fix, or older: it goes out in that second, carried to it at
// its velocity, not dropped as a second already sent; the next goes on from
// there.
TEST_F(NavOutput, ALateFirstFixGoesOutInTheSecondSentWithoutAFix)
{
    struct Case {
        double fixAt;     // s of week
        double aheadS;    // carried at 10 m/s north
    };
    for (const Case c : {Case{29.6, 0.4}, Case{27.4, 2.6}}) {
        SCOPED_TRACE(c.fixAt);
        seen_.fixes.clear();
        history_ = {};
        out_.fillIndex = 0;
        out_.lastStatus = 0;
        st_ = VlNavOutputCycleState{};
        const AgpsTime clock{.week = 2000, .seconds = 30, .nanoseconds = 300000000};
        ASSERT_EQ(VlTimeSystemSet(&clock, 0), VL_OK);
        VlTimeSystemGet(&now_);
        Cycle(false);  // nothing yet: no fix, now
        ASSERT_EQ(SentSeconds(), (std::vector<uint32_t>{30}));
        Store(c.fixAt);
        Cycle(false);
        ASSERT_EQ(SentSeconds(), (std::vector<uint32_t>{30, 30}));
        const NavFixRecord& f = seen_.fixes[1];
        EXPECT_EQ(f.status, 0u);
        EXPECT_EQ(f.time.nanoseconds, 0u);
        EXPECT_NEAR((f.latitude - 0.8) * 6371000, 10 * c.aheadS, 0.5);
    }
}

TEST_F(NavOutput, DeadReckoningCounterBelowItsLimitKeepsExtrapolating)
{
    out_.drPointLimit = 3;
    out_.drPointCounter = 1;
    Store(12.3);
    Cycle(false);
    Cycle(true);
    Cycle(true);
    Cycle(true);  // counter reached the limit: invalid
    ASSERT_EQ(seen_.fixes.size(), 4u);
    EXPECT_EQ(seen_.fixes[1].fixFlags & 0x1, 0x1);
    EXPECT_EQ(seen_.fixes[3].status, NAV_FIX_STATUS_NO_FIX);
}

TEST_F(NavOutput, WeekChangeIsSent)
{
    st_.lastSent = AgpsTime{.week = 1999, .seconds = 604799, .nanoseconds = 0};
    Store(0);
    Cycle(false);
    EXPECT_EQ(SentSeconds(), (std::vector<uint32_t>{0}));
}

TEST_F(NavOutput, EmptyHistoryReportsNoFixNowAndTheLastSatellites)
{
    out_.lastSatList.count = 1;
    out_.lastSatList.entries[0] = AgpsAidingEntry{};
    out_.lastSatList.entries[0].prn = 7;
    out_.lastSatList.entries[0].elevation = 32768;
    out_.lastSatList.entries[0].azimuth = 0xC000;
    Cycle(false);
    ASSERT_EQ(seen_.fixes.size(), 1u);
    EXPECT_EQ(seen_.fixes[0].status, NAV_FIX_STATUS_NO_FIX);
    double age = 0;
    VlTimeDiffDouble(&seen_.fixes[0].time, &now_, &age);
    EXPECT_NEAR(age, 0, 2);
    ASSERT_EQ(seen_.reports.size(), 1u);
    ASSERT_EQ(seen_.reports[0].count, 1u);
    EXPECT_EQ(seen_.reports[0].satellites[0].prn, 7);
    EXPECT_EQ(seen_.reports[0].satellites[0].elevation, 45);  // 32768 x 90 / 65535
    EXPECT_EQ(seen_.reports[0].satellites[0].azimuth, -90);   // -16384 x 180 / 32767.5
    EXPECT_EQ(out_.fillIndex, 0);
}

TEST_F(NavOutput, NoSatelliteReportWhenFlagged)
{
    out_.stateFlags = VL_NAV_OUTPUT_NO_SAT_REPORT;
    Store(12.3);
    Cycle(false);
    EXPECT_EQ(seen_.fixes.size(), 1u);
    EXPECT_TRUE(seen_.reports.empty());
}

TEST_F(NavOutput, MergedReportKeepsBestSnrAndNewestAngles)
{
    const float snrs[] = {30, 35, 32};
    for (int i = 0; i < 3; ++i) {
        Store(10.3 + i, 2 - i);
        NavInfoHistoryEntry& e = history_[i];
        e.satellites.count = 1;
        e.satellites.entries[0] = AgpsAidingEntry{};
        e.satellites.entries[0].prn = 12;
        e.satellites.entries[0].elevation = static_cast<uint16_t>(10000 * (i + 1));
        e.measurements.count = 1;
        e.measurements.integrationMs = 1000;
        e.measurements.measurements[0] = SVDataCoarse{};
        e.measurements.measurements[0].prn = 12;
        e.measurements.measurements[0].snr = snrs[i];
    }
    history_[0].measurements.integrationMs = 512;  // short: 30 + min(30 x 0.0412 + 0.194, 1.8) = 31.43
    Cycle(false);
    ASSERT_EQ(seen_.reports.size(), 1u);
    EXPECT_FLOAT_EQ(seen_.reports[0].satellites[0].snr, 35);
    EXPECT_EQ(seen_.reports[0].satellites[0].elevation, 41);  // 30000 x 90 / 65535
}

// A correlator's SNR over T, less the processing's loss L, is C/N0 x T: the
// factor gives back 10 log10(1 / T) + L. Non-coherent sums of 20-ms blocks
// lose about 1 dB (gate and bin offsets), one coherent 512-ms block 4.1 dB.
float BlockFactor(void*, const SVDataCoarse* m, uint32_t)
{
    return static_cast<float>(m->kind == 0 ? 10 * std::log10(1 / 0.020) + 1.0 : 10 * std::log10(1 / 0.512) + 4.1);
}
const VlNavOutputServices kFactorServices = {.extrapolate = Extrapolate,
                                             .ephemerisValid = EphemerisValid,
                                             .snrFactor = BlockFactor,
                                             .sendStatus = SendStatus,
                                             .snapLength = nullptr,
                                             .multiSnapPending = nullptr};

TEST_F(NavOutput, ReportedCn0IsTheMeasurementsSnrTurnedBackOverItsIntegration)
{
    out_.services = &kFactorServices;
    // A 45 dB-Hz satellite as each kind measures it.
    const double cn0 = 45;
    const float nonCoherent = static_cast<float>(cn0 + 10 * std::log10(0.020) - 1.0);  // 27.0 dB
    const float coherent = static_cast<float>(cn0 + 10 * std::log10(0.512) - 4.1);     // 38.0 dB
    struct Case {
        uint8_t kind;
        uint16_t integrationMs;
        uint32_t fixStatus;
        float snr;
    };
    const Case cases[] = {
        {0, 512, 0, nonCoherent}, {0, 256, 0, nonCoherent}, {0, 1024, 0, nonCoherent},
        {1, 512, 0, coherent},    {0, 512, 2, nonCoherent}, {1, 512, 2, coherent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + ", " + std::to_string(c.integrationMs) + " ms, fix status " +
                     std::to_string(c.fixStatus));
        seen_.reports.clear();
        out_.fillIndex = 0;
        st_ = VlNavOutputCycleState{};
        Store(20.3, 0, c.fixStatus);
        NavInfoHistoryEntry& e = history_[0];
        e.satellites.count = 1;
        e.satellites.entries[0] = AgpsAidingEntry{};
        e.satellites.entries[0].prn = 12;
        e.measurements.count = 1;
        e.measurements.integrationMs = c.integrationMs;
        e.measurements.measurements[0] = SVDataCoarse{};
        e.measurements.measurements[0].kind = c.kind;
        e.measurements.measurements[0].prn = 12;
        e.measurements.measurements[0].snr = c.snr;
        Cycle(false);
        ASSERT_EQ(seen_.reports.size(), 1u);
        EXPECT_NEAR(seen_.reports[0].satellites[0].snr, cn0, 0.01);
    }
}

TEST_F(NavOutput, EntriesOlderThanTheDepthArePrunedAfterASend)
{
    Store(1, 10);
    Store(2, 8);
    Store(3, 3);
    Store(4, 0);
    Cycle(false);
    EXPECT_EQ(out_.fillIndex, 2);
    EXPECT_EQ(history_[0].fix.time.seconds, 3u);
    EXPECT_EQ(history_[2].fix.time.seconds, 0u);
}

TEST_F(NavOutput, ValidityStatusesOnlyOnChange)
{
    Store(10, 0, NAV_FIX_STATUS_NO_FIX);
    Cycle(false);
    Store(11);
    Cycle(false);
    Store(12);
    Cycle(false);
    std::vector<std::string> validity;
    for (const auto& s : seen_.statuses) {
        if (s == "PNV" || s == "PVA") validity.push_back(s);
    }
    EXPECT_EQ(validity, (std::vector<std::string>{"PNV", "PVA"}));
}

TEST_F(NavOutput, TestModeSendsNothing)
{
    out_.testMode = 1;
    Store(12.3);
    Cycle(false);
    EXPECT_TRUE(seen_.fixes.empty());
    EXPECT_TRUE(seen_.statuses.empty());
    EXPECT_EQ(st_.sent, 1);
}

TEST_F(NavOutput, ThreadSendsWhenWokenAndStopsOnTheStopBit)
{
    ASSERT_EQ(VlNavOutputThreadStart(&out_), VL_OK);
    {
        VlLockGuardable l{lock_};
        std::lock_guard<VlLockGuardable> guard(l);
        Store(12.3);
    }
    VlThreadEventSignal(out_.thread);
    std::unique_lock<std::mutex> guard(seen_.lock);
    EXPECT_TRUE(seen_.arrived.wait_for(guard, std::chrono::seconds(5), [&] { return !seen_.fixes.empty(); }));
    guard.unlock();
    EXPECT_EQ(VlNavOutputThreadStop(&out_), VL_OK);
    EXPECT_EQ(out_.thread, nullptr);
}

}  // namespace

TEST_F(NavOutput, AFixWithTooFewSatellitesGoesOutAsNoFix)
{
    struct Case {
        const char* what;
        int16_t used;
        uint8_t flags;
        uint32_t status;  // as sent
        const char* validity;
    } cases[] = {
        {"two satellites", 2, 0, NAV_FIX_STATUS_NO_FIX, "PNV"},
        {"none, not dead-reckoned", 0, 0, NAV_FIX_STATUS_NO_FIX, "PNV"},
        {"three with the altitude held", 3, 0, NAV_FIX_STATUS_VALID, "PVA"},
        {"four", 4, 0, NAV_FIX_STATUS_VALID, "PVA"},
        {"dead-reckoned point", 0, NAV_FIX_FLAG_PREDICTION_ONLY, NAV_FIX_STATUS_VALID, "PVA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seen_.fixes.clear();
        seen_.statuses.clear();
        out_.fillIndex = 0;
        out_.lastStatus = 0xFF;  // neither: the first send reports its validity
        st_ = VlNavOutputCycleState{};
        Store(10);
        history_[0].fix.satsUsed = c.used;
        history_[0].fix.fixFlags = c.flags;
        Cycle(false);
        ASSERT_EQ(seen_.fixes.size(), 1u);
        EXPECT_EQ(seen_.fixes[0].status, c.status);
        EXPECT_NE(std::find(seen_.statuses.begin(), seen_.statuses.end(), c.validity), seen_.statuses.end());
        // The history keeps the fix as the solution gave it.
        EXPECT_EQ(history_[0].fix.status, NAV_FIX_STATUS_VALID);
    }
}

// The DOPs a client reads are those of the used satellites' directions, as
// a client works them out from the report (the tracking filter's own carry
// its height row, which holds VDOP below 1). Worked here in closed form for
// three satellites spread evenly in azimuth at one elevation and one at the
// zenith: the normal matrix splits into east, north and (up, clock) blocks.
TEST_F(NavOutput, DopsAreThoseOfTheUsedSatellitesDirections)
{
    constexpr double kDeg = 3.14159265358979323846 / 180;
    auto entry = [](uint8_t prn, double elevationDeg, double azimuthDeg) {
        AgpsAidingEntry a{};
        a.prn = prn;
        a.elevation = static_cast<uint16_t>(std::lround(elevationDeg * 65535 / 90));
        const double signedAzimuth = azimuthDeg > 180 ? azimuthDeg - 360 : azimuthDeg;
        a.azimuth = static_cast<uint16_t>(static_cast<int16_t>(std::lround(signedAzimuth * 32767.5 / 180)));
        return a;
    };
    struct Case {
        const char* what;
        double elevationDeg;  // of the three low satellites
        int16_t used;
        bool listed;  // the fourth used satellite is in the list
        bool fromGeometry;
    } cases[] = {
        {"three on the horizon and one at the zenith", 0, 4, true, true},
        {"three at 30 degrees and one at the zenith", 30, 4, true, true},
        {"three at 60 degrees and one at the zenith", 60, 4, true, true},
        {"a used satellite the list lacks", 30, 4, false, false},
        {"three used, the altitude held", 30, 3, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seen_.fixes.clear();
        out_.fillIndex = 0;
        st_ = VlNavOutputCycleState{};
        Store(10);
        NavFixRecord& f = history_[0].fix;
        f.satsUsed = c.used;
        const uint8_t prns[] = {3, 7, 19, 24};
        std::copy(std::begin(prns), std::end(prns), f.usedPrns);
        f.pdop = 1.3;  // the filter's, with its height row
        f.hdop = 1.0;
        f.vdop = 0.8;
        AgpsAiding& list = history_[0].satellites;
        list.count = c.listed ? 5 : 4;
        list.entries[0] = entry(30, 45, 90);  // listed, not used
        list.entries[1] = entry(3, c.elevationDeg, 0);
        list.entries[2] = entry(7, c.elevationDeg, 120);
        list.entries[3] = entry(19, c.elevationDeg, 240);
        list.entries[4] = entry(24, 90, 0);
        Cycle(false);
        ASSERT_EQ(seen_.fixes.size(), 1u);
        const NavFixRecord& sent = seen_.fixes[0];
        if (!c.fromGeometry) {
            EXPECT_DOUBLE_EQ(sent.pdop, 1.3);
            EXPECT_DOUBLE_EQ(sent.hdop, 1.0);
            EXPECT_DOUBLE_EQ(sent.vdop, 0.8);
            continue;
        }
        const double s = std::sin(c.elevationDeg * kDeg);
        const double cos2 = 1 - s * s;
        const double horizontal = 2 / (1.5 * cos2);  // east plus north
        // Up of the (up, clock) block [[1 + 3 s^2, 1 + 3 s], [1 + 3 s, 4]].
        const double up = 4 / (4 * (1 + 3 * s * s) - (1 + 3 * s) * (1 + 3 * s));
        // The list's angles are steps of 90/65535 and 180/32767.5 degrees.
        EXPECT_NEAR(sent.hdop, std::sqrt(horizontal), 1e-3);
        EXPECT_NEAR(sent.vdop, std::sqrt(up), 1e-3);
        EXPECT_NEAR(sent.pdop, std::sqrt(horizontal + up), 1e-3);
        // The history keeps the filter's values.
        EXPECT_DOUBLE_EQ(history_[0].fix.vdop, 0.8);
    }
}

// A result that brings neither a fix nor a measured time (standby's) gives
// no time to count seconds from: the output goes on as no fix at the
// current time, never at a time counted from zero (behind the last one
// sent, hence held back for as long).
TEST_F(NavOutput, AResultWithoutAFixOrATimeGoesOutAsNoFixAtTheCurrentTime)
{
    Store(10);
    Cycle(false);
    ASSERT_EQ(seen_.fixes.size(), 1u);
    out_.fillIndex = 0;
    NavInfoHistoryEntry& empty = history_[out_.fillIndex++];
    empty = NavInfoHistoryEntry{};
    empty.systemTime = now_;
    Cycle(true);
    ASSERT_EQ(seen_.fixes.size(), 2u);
    EXPECT_EQ(seen_.fixes[1].status, NAV_FIX_STATUS_NO_FIX);
    EXPECT_EQ(seen_.fixes[1].time.week, now_.week);
}
