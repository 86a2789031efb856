// Autonomous satellite search: the satellite limit of a search job, the
// samples a job copies and the span it then searches, the capture set-up,
// the required-satellites order and skip bytes, posting job 16 on an
// executor, the wait for its end, the pass through SearchSatellitesSM on
// recorded seams, and the job itself finding the satellite of a small
// capture built here from its own C/A code generator.
#include "engine/modes/autonomous/autonomous_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "engine/acquisition/thresholds.h"
#include "engine/core/aiding_lists.h"
#include "engine/core/snap_detection.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "engine/runtime/event.h"

namespace {

// ---- An independent C/A code generator (G1, G2 shift registers) ----

constexpr int kTaps[33][2] = {{0, 0},  {2, 6},  {3, 7}, {4, 8}, {5, 9}, {1, 9}, {2, 10}, {1, 8},  {2, 9},
                              {3, 10}, {2, 3},  {3, 4}, {5, 6}, {6, 7}, {7, 8}, {8, 9},  {9, 10}, {1, 4},
                              {2, 5},  {3, 6},  {4, 7}, {5, 8}, {6, 9}, {1, 3}, {4, 6},  {5, 7},  {6, 8},
                              {7, 9},  {8, 10}, {1, 6}, {2, 7}, {3, 8}, {4, 9}};

// Builds the 1023 chips, as 0 or 1, by clocking two ten-stage shift registers from all ones and
// adding, modulo 2, the last G1 stage to two G2 stages chosen by the PRN. The PRN must be 1 to 32:
// row 0 of the tap table is a filler that keeps the index equal to the PRN.
std::vector<int> CaCode(int prn)
{
    // Eleven elements let the indices equal the stage numbers 1 to 10 of the tap table. Element 0
    // stays unset and must not be read.
    int g1[11], g2[11];
    for (int i = 1; i <= 10; ++i) g1[i] = g2[i] = 1;
    std::vector<int> chips(1023);
    for (int k = 0; k < 1023; ++k) {
        // For PRN 1 the first chip is g1[10] ^ g2[2] ^ g2[6] = 1 ^ 1 ^ 1 = 1.
        const int out = g1[10] ^ g2[kTaps[prn][0]] ^ g2[kTaps[prn][1]];
        chips[k] = out;
        // Both feedback bits are worked out before the shift, which overwrites the stages they are
        // read from.
        const int f1 = g1[3] ^ g1[10];
        const int f2 = g2[2] ^ g2[3] ^ g2[6] ^ g2[8] ^ g2[9] ^ g2[10];
        // The shift runs from stage 10 downwards so that each stage takes its neighbour's old
        // value; upwards, stage 1 would be copied through the whole register.
        for (int i = 10; i > 1; --i) {
            g1[i] = g1[i - 1];
            g2[i] = g2[i - 1];
        }
        g1[1] = f1;
        g2[1] = f2;
    }
    return chips;
}

// The job test below builds its signal with this generator, so a slip in it would look like a
// search that cannot find its satellite. Checking it against outside values first tells the two
// apart.
TEST(CaCodeOfTheTest, FirstChipsMatchThePublishedOctalValues)
{
    // The first ten chips in octal as published for the C/A codes.
    const std::pair<int, int> published[] = {{1, 01440}, {2, 01620}, {3, 01710}, {4, 01744}, {5, 01133},
                                             {6, 01455}, {7, 01131}, {8, 01454}, {9, 01626}, {10, 01504}};
    for (const auto& [prn, octal] : published) {
        const std::vector<int> c = CaCode(prn);
        int first = 0;
        // The first chip ends up as the highest of the ten bits: PRN 1 starts 1100100000, which is
        // 01440 in octal.
        for (int k = 0; k < 10; ++k) first = (first << 1) | c[k];
        EXPECT_EQ(first, octal) << "PRN " << prn;
    }
}

// 2-bit samples, 1024 per ms, in the chip's word packing: samples in bits
// 8-11, 12-15, 0-3, 4-7 of a little-endian word, I in the low two bits,
// field v standing for 3 - 2v.
std::vector<uint8_t> Capture(int prn, double codePhase, double dopplerHz, int ms, uint64_t seed)
{
    const std::vector<int> code = CaCode(prn);
    // A fixed seed repeats the same noise on each run with the same library, so the detection
    // results do not vary from run to run.
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    auto field = [](double x) {
        // Two-bit quantizer with steps at -1, 0 and 1, in units of the noise deviation. An input
        // of 0.4 becomes level 1 and field (3 - 1) / 2 = 1; an input of -0.2 becomes level -1 and
        // field 2.
        const int value = x >= 1.0 ? 3 : (x >= 0.0 ? 1 : (x >= -1.0 ? -1 : -3));
        return static_cast<uint8_t>((3 - value) / 2);
    };
    const int samples = ms * 1024;
    std::vector<uint8_t> bytes(static_cast<size_t>(samples) / 2);
    for (int k = 0; k < samples; ++k) {
        const double t = k / 1.024e6;
        // The code moves 1023 chips in 1024 samples and wraps at its end: from phase 300, sample 0
        // takes chip 300 and sample 724 is at 1023.29, so it takes chip 0. The code rate ignores
        // the Doppler, and the phase must not be negative or the index would be too.
        const int chip = static_cast<int>(std::floor(codePhase + t * 1.023e6)) % 1023;
        const double s = code[chip] != 0 ? -1.0 : 1.0;
        const double phase = 2.0 * 3.14159265358979323846 * dopplerHz * t + 0.3;
        // The amplitude of 0.6 lies below the unit noise of each channel, so the satellite shows
        // up through correlation over many samples and not in single ones. No data bits are
        // modulated, so coherent sums meet no sign change from that side.
        const double i = 0.6 * s * std::cos(phase) + noise(rng);
        const double q = 0.6 * s * std::sin(phase) + noise(rng);
        const uint8_t nibble = static_cast<uint8_t>(field(i) | (field(q) << 2));
        // Sample 5 goes to word 1, slot 1, shift 12, which is the high half of byte 3.
        const int word = k / 4;
        const int slot = k % 4;  // bits 8, 12, 0, 4
        const int shift = slot == 0 ? 8 : slot == 1 ? 12 : slot == 2 ? 0 : 4;
        // The word is put together from its bytes and split again below, so the packing comes out
        // the same whatever the byte order of the host.
        uint16_t w = static_cast<uint16_t>(bytes[2 * word] | (bytes[2 * word + 1] << 8));
        w = static_cast<uint16_t>(w | (nibble << shift));
        bytes[2 * word] = static_cast<uint8_t>(w & 0xFF);
        bytes[2 * word + 1] = static_cast<uint8_t>(w >> 8);
    }
    return bytes;
}

// Words a job writes while "_FM_" reads or writes them are atomics.
static_assert(std::is_same_v<decltype(VlAgpsData::stateFlags), std::atomic<uint32_t>>);
// The array length is part of the compared type, so a changed number of masks stops the build here
// as well as a mask that is no longer atomic.
static_assert(std::is_same_v<decltype(VlAutonomousRegion::subframeCandidateMask), std::atomic<uint32_t>[3]>);
static_assert(std::is_same_v<decltype(VlAutonomousRegion::autonomousEphemerisState), std::atomic<uint32_t>>);
static_assert(std::is_same_v<decltype(VlAutonomousRegion::howFound), std::atomic<uint8_t>>);
static_assert(std::is_same_v<decltype(VlAutonomousRegion::timeCalculationPending), std::atomic<uint8_t>>);
static_assert(std::is_same_v<decltype(VlAutonomousRegion::timeAnalysisStarted), std::atomic<uint8_t>>);
static_assert(std::is_same_v<decltype(VlJob::state), std::atomic<uint8_t>>);

// ---- Pure rules ----

TEST(AutonomousSearchRules, SatelliteLimitOfAJob)
{
    // With no special flag, the expected value is the smaller of the working limit and what is
    // left of nine: 3 listed and limit 10 give min(9 - 3, 10) = 6. At nine listed the rest would
    // be 0, which a job reads as no limit, so the full nine applies instead.
    struct Case {
        uint32_t flags;
        uint32_t listed;
        uint32_t limit;
        uint8_t expected;
    };
    const Case cases[] = {
        {0, 3, 10, 6},                         // three listed of at most nine: six more
        {0, 0, 4, 4},                          // the working limit is smaller
        {0, 8, 10, 1},                         // one short of nine
        {0, 9, 10, 9},                         // nine or more listed: a running search reports at most nine
        {0, 12, 5, 5},                         // ... or the working limit
        {0, 3, 0, 0},                          // after a verification capture the limit is 0
        {FM_AUTO_VERIFY_REQUIRED, 0, 10, 0},   // verification: no limit
        {FM_AUTO_AIDED_HYPOTHESES, 5, 10, 0},  // aided hypotheses: no limit
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AutonomousSearchMaxSats(c.flags, c.listed, c.limit), c.expected)
            << c.flags << " " << c.listed << " " << c.limit;
    }
}

// In these rows the copy is the smallest of the buffer, the 131072-byte job area and the shorter
// of capture and integration time in bytes. The span is what those bytes cover, rounded down to 16
// ms: 10000 bytes at 512 per ms cover 19 ms, so 16 are searched.
TEST(AutonomousSearchRules, TheJobSearchesOnlyWhatItCopied)
{
    struct Case {
        uint32_t snapMs;
        uint16_t integrationMs;
        uint8_t sampleSize;
        uint32_t bufferBytes;
        uint32_t bytes;
        uint16_t spanMs;
    };
    const Case cases[] = {
        {512, 512, 2, 1u << 20, 131072, 256},  // a 512-ms capture: only its first 256 ms travel and are searched
        {256, 256, 2, 1u << 20, 131072, 256},
        {256, 192, 2, 1u << 20, 98304, 192},
        {128, 64, 2, 1u << 20, 32768, 64},
        {64, 16, 2, 1u << 20, 8192, 16},
        {512, 512, 2, 10000, 10000, 16},       // a small buffer: whole blocks within it
        {512, 512, 1, 1u << 20, 131072, 512},  // one bit: 512 ms in the same bytes
        {512, 512, 2, 0, 0, 0},                // no buffer: nothing to search
        {64, 128, 2, 1u << 20, 32768, 64},     // never past the capture
    };
    for (const Case& c : cases) {
        FmSnapRequest r{};
        r.snapLength = c.snapMs;
        r.sampleSize = c.sampleSize;
        const uint32_t bytes = AutonomousSearchCopyBytes(r, c.integrationMs, c.bufferBytes);
        EXPECT_EQ(bytes, c.bytes) << c.snapMs << "/" << c.integrationMs;
        // 1024 I/Q samples per ms take two bits each with one-bit samples, hence 256 bytes, and
        // four bits each with two-bit samples, hence 512.
        const uint32_t perMs = c.sampleSize == 1 ? 256 : 512;
        const uint16_t span = AutonomousSearchSpanMs(bytes, perMs, c.integrationMs);
        EXPECT_EQ(span, c.spanMs) << c.snapMs << "/" << c.integrationMs;
        // This bound matters more than the exact numbers: a span longer than the copy would make
        // the search read samples the job does not hold.
        EXPECT_LE(static_cast<uint64_t>(span) * perMs, bytes);
        EXPECT_EQ(span % 16, 0);
    }
}

// ---- On the engine record ----

class AutonomousSearchTest : public VlModeTest {
protected:
    // Starts from the rig's recording seams and replaces the ones whose return code a test wants
    // to choose. The base set-up comes first, since the later steps already use data_.
    void SetUp() override
    {
        VlModeTest::SetUp();
        VlAutonomousReset();
        VlAutonomousSearchJobReset(data_);
        // The seam lambdas capture nothing, so they reach the fixture through this pointer. It is
        // set before the seams are installed.
        gSelf = this;
        seams_ = *vl_mode_test::Seams();
        seams_.satellitesSearchInitialize = [](void*, void*, int32_t) -> int32_t {
            gSelf->rig_.Record("SatellitesSearchInitialize");
            return gSelf->initRc;
        };
        seams_.requestNoneTrackingSnap = [](void* user, void*, int32_t) -> int32_t {
            gSelf->rig_.Record("RequestNoneTrackingSnap");
            // Keeps the user data that the machine table hands to this state, so that a test can
            // check which aiding helper was passed.
            gSelf->helper = user;
            return gSelf->requestRc;
        };
        seams_.serviceSnapWait = [](void*, void*, int32_t) -> int32_t {
            gSelf->rig_.Record("FmServiceSnapWait");
            return gSelf->waitRc;
        };
        // Answering 0 declines the refresh, so the passes go straight on to the wait without
        // entering the refresh states.
        seams_.refreshSatellitesCond = [](void*, void*, int32_t, int32_t) -> int32_t {
            gSelf->rig_.Record("RefreshSatellitesCond");
            return 0;
        };
        seams_.hardwareReset = [](VlAgpsData*) -> int32_t {
            gSelf->rig_.Record("FmHardwareReset");
            return gSelf->resetRc;
        };
        gVlModeSeams = &seams_;
        ASSERT_EQ(VlEventCreate(&data_->aidedNcfixEndEvent, "AidedNcfixEndEvent"), 0);
        // The time the rig's hardware clock reports; the search times stamped in the tests come
        // from it.
        rig_.reading = VlHardwareTimeRef{.ticks = 5, .week = 2400, .seconds = 200000, .nanoseconds = 0};
    }
    // The executor is stopped before the event and the job block go, because a handler still
    // running could use both. The sample pointer is cleared because it points into the fixture's
    // own vector.
    void TearDown() override
    {
        // Tests that post nothing, or that check a failed post, leave this null.
        if (data_->jenf != nullptr) {
            VlJobsExecutorStop(data_->jenf);
            VlJobsExecutorDestroy(&data_->jenf);
        }
        VlEventDestroy(&data_->aidedNcfixEndEvent);
        VlAutonomousSearchJobReset(data_);
        VlAutonomousReset();
        data_->sampleBuffer = nullptr;
        data_->sampleBufferSize = 0;
        gSelf = nullptr;
        VlModeTest::TearDown();
    }
    // "JENF" that runs nothing by itself: a posted job stays queued.
    void HeldJenf()
    {
        ASSERT_EQ(VlJobsExecutorCreate(&data_->jenf, 4, nullptr, nullptr), 0);
        ASSERT_EQ(VlJobsExecutorSetHandler(
                      data_->jenf, FM_JOB_PROCESS_SNAP, [](void*, VlJob*, void*, uint32_t) -> int32_t { return 0; },
                      data_, 64, 0, 0, 0),
                  0);
        ASSERT_EQ(VlJobsExecutorStart(data_->jenf, 0, 1, "HELD", 0, 0), 0);
    }
    // Describes a finished two-bit capture to the engine without running the chip. The engine
    // record keeps a bare pointer into buffer_, so a later resize of the vector needs this call
    // again.
    void CaptureBuffer(uint32_t snapMs, uint16_t integrationMs, uint32_t bytes)
    {
        buffer_.assign(bytes, 0);
        // The pattern 1, 14, 27 and so on goes through all 256 byte values before it repeats, so a
        // copy shifted by less than 256 bytes fails the comparison.
        for (uint32_t i = 0; i < bytes; ++i) buffer_[i] = static_cast<uint8_t>(i * 13 + 1);
        data_->sampleBuffer = buffer_.data();
        data_->sampleBufferSize = bytes;
        data_->snapRequest.snapLength = snapMs;
        data_->snapRequest.blockLength = snapMs;
        data_->snapRequest.sampleSize = 2;
        data_->search.integrationMs = integrationMs;
    }
    // Replaces the results list by the given PRNs. A record's place is its PRN less one, so PRN 0
    // is not allowed, and a PRN given twice would raise the count without adding a record.
    void Listed(std::initializer_list<uint8_t> prns)
    {
        data_->satResults = FmSatResultsList{};
        for (uint8_t prn : prns) {
            data_->satResults.records[prn - 1].prn = prn;
            data_->satResults.records[prn - 1].snr = 20.0f;
            data_->satResults.count++;
        }
    }

    static inline AutonomousSearchTest* gSelf = nullptr;
    VlModeSeams seams_{};
    // What the replaced seams return; 0 lets the machine go on, and a test sets a negative code to
    // send it down a failure path.
    int32_t initRc = 0;
    int32_t requestRc = 0;
    int32_t waitRc = 0;
    int32_t resetRc = 0;
    void* helper = nullptr;
    std::vector<uint8_t> buffer_;
};

TEST_F(AutonomousSearchTest, PrepareSnapStampsTheSearchTimesAndSetsARawCapture)
{
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    // Two predicted satellites that must turn up, in the same order, in the capture request's
    // aiding list.
    a.predicted.count = 2;
    a.predicted.entries[0].prn = 4;
    a.predicted.entries[1].prn = 9;
    ASSERT_EQ(SearchSatellitesPrepareSnap(nullptr, data_, 0), 0);
    const AgpsTime first{2400, 200000, 0};
    EXPECT_EQ(a.searchAttemptCount, 1u);
    EXPECT_EQ(a.firstSearchTime.seconds, first.seconds);
    EXPECT_EQ(a.lastSearchTime.seconds, first.seconds);
    const FmSnapRequest& r = data_->snapRequest;
    EXPECT_EQ(r.snapKind, 0);
    EXPECT_EQ(r.modeWords[1], 0u);
    EXPECT_EQ(r.gridPeriod, 1);
    EXPECT_FLOAT_EQ(r.phaseOffset, 0.68f);
    EXPECT_EQ(r.geometry.samplesPerMs, 1024);
    EXPECT_EQ(r.sampleSize, 2);
    ASSERT_EQ(r.aiding.count, 2);
    EXPECT_EQ(r.aiding.entries[1].prn, 9);
    // The second search keeps the first time; a lost hardware time still counts the attempt.
    rig_.reading.seconds = 200030;
    // The clock has moved on by 30 s: the last search time follows to 200030 while the first stays
    // at 200000.
    ASSERT_EQ(SearchSatellitesPrepareSnap(nullptr, data_, 0), 0);
    EXPECT_EQ(a.firstSearchTime.seconds, 200000u);
    EXPECT_EQ(a.lastSearchTime.seconds, 200030u);
    rig_.hardwareRc = -61;
    EXPECT_EQ(SearchSatellitesPrepareSnap(nullptr, data_, 0), -61);
    EXPECT_EQ(a.searchAttemptCount, 3u);
    // The clock still fails with -61, yet the result is -22 and the count stays at 3, so the
    // cancel is looked at before both the count and the clock.
    data_->modeCancel = 1;
    EXPECT_EQ(SearchSatellitesPrepareSnap(nullptr, data_, 0), -22);
    EXPECT_EQ(a.searchAttemptCount, 3u);
}

TEST_F(AutonomousSearchTest, RequiredListPutsPredictedSatellitesFirstAndSkipsFoundAndUnhealthy)
{
    Listed({5});
    // The health words are honoured here because the almanac count is not zero; the last part of
    // the test sets it to 0 with PRN 7 still marked unhealthy.
    data_->service.almanacCount = 32;
    for (uint8_t prn = 1; prn <= 32; ++prn) data_->service.almanac[prn].health = 0;
    data_->service.almanac[7].health = 1;
    auto entry = [](uint8_t prn, uint16_t source, uint16_t elevation) {
        AgpsAidingEntry e{};
        e.prn = prn;
        e.source = source;
        e.elevation = elevation;
        return e;
    };
    // Given out of order on purpose. PRN 5 (source 1, 50 degrees) must come before PRN 12 (source
    // 1, 30 degrees), and both before PRN 3, whose source is 8, although it stands highest at 60
    // degrees.
    rig_.satellites = AgpsAiding{};
    rig_.satellites.entries[0] = entry(12, 0x1, 30);
    rig_.satellites.entries[1] = entry(3, 0x8, 60);
    rig_.satellites.entries[2] = entry(5, 0x1, 50);
    rig_.satellites.count = 3;
    ASSERT_EQ(CreateRequiredSatellitesList(nullptr, data_, 0), 0);
    const FmReqSatsList& req = data_->reqSats;
    // Ephemeris first by elevation, then the others, then every PRN left in order.
    std::vector<uint16_t> expected = {5, 12, 3};
    for (uint16_t prn = 1; prn <= 32; ++prn)
        if (prn != 5 && prn != 12 && prn != 3) expected.push_back(prn);
    EXPECT_EQ(std::vector<uint16_t>(req.prns, req.prns + 32), expected);
    for (int i = 0; i < 32; ++i) {
        // The skip bytes run parallel to the ordered list, not to the PRNs. PRN 5 is already found
        // but keeps its first place and has its byte set there.
        const bool skipped = req.prns[i] == 5 || req.prns[i] == 7;
        EXPECT_EQ(req.excluded[i], skipped ? 1 : 0) << "PRN " << req.prns[i];
    }
    // The list has all 32 PRNs, but the count covers those still to be searched: 32 less the found
    // PRN 5 and the unhealthy PRN 7.
    EXPECT_EQ(req.count, 30);
    ASSERT_FALSE(rig_.predictionMasks.empty());
    // The prediction is asked with an elevation mask of 11 degrees, handed over in radians (about
    // 0.192).
    EXPECT_NEAR(rig_.predictionMasks.back(), 11.0 * 3.14159265358979323846 / 180.0, 1e-12);
    // The signal test's set-up searches the unhealthy one too.
    data_->stateFlags.fetch_or(FM_STATE_TEST_SETUP);
    ASSERT_EQ(CreateRequiredSatellitesList(nullptr, data_, 0), 0);
    EXPECT_EQ(req.count, 31);
    // No valid almanac: only the found one is skipped.
    data_->stateFlags.fetch_and(~FM_STATE_TEST_SETUP);
    data_->service.almanacCount = 0;
    ASSERT_EQ(CreateRequiredSatellitesList(nullptr, data_, 0), 0);
    EXPECT_EQ(req.count, 31);
}

// The capture is 512 ms, or 262144 bytes, twice what a job carries. The job must therefore
// describe 131072 / 512 = 256 ms, while the engine's request keeps the full length.
TEST_F(AutonomousSearchTest, PostingCopiesTheFirstPartAndTheRequestSaysSo)
{
    HeldJenf();
    CaptureBuffer(512, 512, 512 * 512);
    Listed({1, 2, 3});
    VlAutonomousOf(data_)->workingSatLimit = 10;
    data_->stateFlags = FM_AUTO_EXTRA_SEARCH;
    data_->snapRequest.startStamp = VlHardwareTimeRef{.ticks = 9, .week = 2400, .seconds = 1234, .nanoseconds = 5};
    // This is the hypothesis word, so the job gets its hypothesis check set. The satellite limit
    // still comes out as 9 - 3 = 6, because that rule looks at the state flags and not at this
    // word.
    data_->snapRequest.modeWords[0] = 1000;
    VlEventSignal(data_->aidedNcfixEndEvent);  // a leftover signal is cleared by the post
    ASSERT_EQ(SendSnapToProcess(nullptr, data_, 0), 0);
    AutonomousSearchJob& j = *VlAutonomousSearchJobOf(data_);
    EXPECT_EQ(j.header.type, FM_JOB_PROCESS_SNAP);
    EXPECT_EQ(j.header.state.load(), VL_JOB_STATE_QUEUED);
    EXPECT_EQ(j.header.cancel.load(), 0);
    EXPECT_EQ(j.jobWord, 3u);
    EXPECT_EQ(j.sampleCount, 131072u);
    EXPECT_EQ(std::memcmp(j.samples, buffer_.data(), 131072), 0);
    EXPECT_EQ(j.request.snapLength, 256u);
    EXPECT_EQ(j.request.blockLength, 256u);
    EXPECT_EQ(j.integrationMs, 256);
    EXPECT_EQ(j.maxSats, 6);
    EXPECT_EQ(j.hypothesisCheck, 1);
    EXPECT_EQ(j.results.time.seconds, 1234u);
    // The post uses up the extra-search request and marks the search as pending in the same word.
    EXPECT_EQ(data_->stateFlags.load() & (FM_AUTO_EXTRA_SEARCH | FM_AUTO_SEARCH_PENDING), FM_AUTO_SEARCH_PENDING);
    // A wait of zero length times out, which shows the old signal is gone. Left set, it would end
    // the wait for the new job before that job had finished.
    EXPECT_EQ(VlEventWait(data_->aidedNcfixEndEvent, 0), VL_ERR_TIMEOUT);
    // The engine's own request is untouched.
    EXPECT_EQ(data_->snapRequest.snapLength, 512u);
}

// Without an executor the post fails. The pending flag must not stay behind, since no job would
// clear it and the guard would refuse each later capture.
TEST_F(AutonomousSearchTest, AFailedPostFreesTheJobAndLetsTheNextPassPost)
{
    CaptureBuffer(128, 64, 128 * 512);
    ASSERT_EQ(data_->jenf, nullptr);
    EXPECT_LT(SendSnapToProcess(nullptr, data_, 0), 0);
    EXPECT_EQ(VlAutonomousSearchJobOf(data_)->header.state.load(), VL_JOB_STATE_FREE);
    EXPECT_EQ(data_->stateFlags.load() & FM_AUTO_SEARCH_PENDING, 0u);
    EXPECT_EQ(SearchNotInProcessCond(nullptr, data_, 0, 0), 1);
}

TEST_F(AutonomousSearchTest, GuardsAndTheHardwareReset)
{
    // The two guards are independent: a reset request does not hold back a search, and a pending
    // search does not ask for a reset. A cancelled mode closes the search guard even with nothing
    // pending.
    struct Case {
        uint32_t flags;
        uint8_t cancel;
        int32_t reset;
        int32_t notInProcess;
    };
    const Case cases[] = {
        {0, 0, 0, 1},
        {FM_AUTO_HW_RESET_REQUIRED, 0, 1, 1},
        {FM_AUTO_SEARCH_PENDING, 0, 0, 0},
        {FM_AUTO_HW_RESET_REQUIRED, 1, 1, 0},  // the reset guard has no cancel test
    };
    for (const Case& c : cases) {
        data_->stateFlags = c.flags;
        data_->modeCancel = c.cancel;
        EXPECT_EQ(HardwareResetRequiredCond(nullptr, data_, 0, 0), c.reset) << c.flags;
        EXPECT_EQ(SearchNotInProcessCond(nullptr, data_, 0, 0), c.notInProcess) << c.flags;
    }
    data_->modeCancel = 0;
    // The reset takes back its request bit even when the hardware reports -7, and hands that code
    // on. The pending bit next to it must survive.
    data_->stateFlags = FM_AUTO_HW_RESET_REQUIRED | FM_AUTO_SEARCH_PENDING;
    resetRc = -7;
    EXPECT_EQ(HardwareReset(nullptr, data_, 0), -7);
    EXPECT_EQ(data_->stateFlags.load(), FM_AUTO_SEARCH_PENDING);
    EXPECT_NE(rig_.Find("FmHardwareReset"), nullptr);
}

TEST_F(AutonomousSearchTest, WaitForResultsWaitsOnlyForAPendingJob)
{
    // Nothing pending: at once, the previous result handed on.
    EXPECT_EQ(WaitForResults(nullptr, data_, 5), 5);
    // Pending and the job ends on another thread.
    data_->stateFlags = FM_AUTO_SEARCH_PENDING;
    // The flag is cleared before the signal, so a woken waiter finds no search pending. If this
    // thread finishes before the wait begins, the result is still 0, from the cleared flag or from
    // the signal that stays set.
    std::thread job([this] {
        data_->stateFlags.fetch_and(~FM_AUTO_SEARCH_PENDING);
        VlEventSignal(data_->aidedNcfixEndEvent);
    });
    EXPECT_EQ(WaitForResults(nullptr, data_, 0), 0);
    job.join();
    // Pending and never ending: the flow manager goes on after the wait.
    data_->stateFlags = FM_AUTO_SEARCH_PENDING;
    // The first wait may have returned on the cleared flag without using the signal, so it is
    // reset here to make this wait run its full time.
    VlEventReset(data_->aidedNcfixEndEvent);
    // Running out of time is not an error of its own: the earlier -4 is handed on and the search
    // stays pending.
    EXPECT_EQ(WaitForResults(nullptr, data_, -4), -4);
    EXPECT_NE(data_->stateFlags.load() & FM_AUTO_SEARCH_PENDING, 0u);
    data_->modeCancel = 1;
    // A cancel yields -22 although a job is still pending.
    EXPECT_EQ(WaitForResults(nullptr, data_, 0), -22);
}

TEST_F(AutonomousSearchTest, SearchPassesOnRecordedSeams)
{
    // Each row lists the seams in calling order. Recovery shows up twice when a capture was tried,
    // once from SnapProcessSM and once from the outer machine, and once when a running search
    // keeps the inner machine out.
    struct Case {
        const char* what;
        uint32_t flags;
        int32_t waitRc;
        std::vector<std::string> calls;
        int32_t result;
    };
    const std::vector<Case> cases = {
        {"capture and post",
         0,
         0,
         {"SatellitesSearchInitialize", "RequestNoneTrackingSnap", "FmServiceSnapWait", "HandleHardwareRecovery",
          "RefreshSatellitesCond", "HandleHardwareRecovery"},
         0},
        {"reset first",
         FM_AUTO_HW_RESET_REQUIRED,
         0,
         {"FmHardwareReset", "SatellitesSearchInitialize", "RequestNoneTrackingSnap", "FmServiceSnapWait",
          "HandleHardwareRecovery", "RefreshSatellitesCond", "HandleHardwareRecovery"},
         0},
        {"a search still running: no capture",
         FM_AUTO_SEARCH_PENDING,
         0,
         {"RefreshSatellitesCond", "HandleHardwareRecovery"},
         0},
        {"a failed capture wait ends the pass in recovery",
         0,
         -4104,
         {"SatellitesSearchInitialize", "RequestNoneTrackingSnap", "FmServiceSnapWait", "HandleHardwareRecovery",
          "HandleHardwareRecovery"},
         -4104},
    };
    HeldJenf();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rig_.calls.clear();
        VlAutonomousSearchJobReset(data_);
        // The held executor runs nothing, so the job of an earlier row would still be in its
        // queue.
        VlJobsExecutorRemoveJobs(data_->jenf, VL_JOB_STATE_QUEUED);
        CaptureBuffer(64, 16, 64 * 512);
        data_->stateFlags = c.flags;
        waitRc = c.waitRc;
        // A pending search whose job ends before the wait runs out.
        if ((c.flags & FM_AUTO_SEARCH_PENDING) != 0) VlEventSignal(data_->aidedNcfixEndEvent);
        EXPECT_EQ(VlStateMachineRun(&kVlSearchSatellitesMachine, data_, 0, nullptr, nullptr), c.result);
        EXPECT_EQ(rig_.CallNames(), c.calls);
        const bool posted = VlAutonomousSearchJobOf(data_)->header.state.load() == VL_JOB_STATE_QUEUED;
        // A job is expected only when the capture wait succeeded and no search was running at the
        // start of the pass.
        EXPECT_EQ(posted, c.waitRc == 0 && (c.flags & FM_AUTO_SEARCH_PENDING) == 0);
        if (posted) {
            EXPECT_EQ(helper, reinterpret_cast<void*>(&DetectAutonomousSatellitesAidingHelper));
            // The wait ran out: the job stays pending (and blocks the next capture).
            EXPECT_NE(data_->stateFlags.load() & FM_AUTO_SEARCH_PENDING, 0u);
        }
    }
}

TEST_F(AutonomousSearchTest, MachineTables)
{
    // Transitions name their target by its index in the table, so the order is part of the
    // behaviour and a state put in the middle shifts every later target.
    const std::vector<std::string> search = {"HardwareReset",
                                             "DummyState",
                                             "SnapProcessSM",
                                             "DummyState",
                                             "RefreshSatellites",
                                             "RefreshSatellitesSM",
                                             "WaitForResults",
                                             "HandleHardwareRecovery",
                                             "SearchSatellitesSMTerminate"};
    const std::vector<std::string> snap = {"SatellitesSearchInitialize",   "SearchSatellitesPrepareSnap",
                                           "RequestNoneTrackingSnap",      "FmServiceSnapWait",
                                           "CreateRequiredSatellitesList", "SendSnapToProcess",
                                           "HandleHardwareRecovery",       "FindingSatellitesSMTerminate"};
    auto names = [](const VlStateMachine& m) {
        std::vector<std::string> n;
        for (uint16_t i = 0; i < m.numStates; ++i) n.push_back(m.pStates[i].name);
        return n;
    };
    EXPECT_EQ(names(kVlSearchSatellitesMachine), search);
    EXPECT_EQ(names(kVlSnapProcessMachine), snap);
    // Failures of the capture part go to recovery, of the list and the post to the end.
    const int16_t snapFailure[] = {6, 6, 6, 6, 7, 7};
    for (int i = 0; i < 6; ++i) {
        const VlStateMachineState& s = kVlSnapProcessMachine.pStates[i];
        // Stops the test before the first action is read from a state that has none.
        ASSERT_EQ(s.numActions, 1) << i;
        EXPECT_EQ(s.pActions[0].result, VL_STATE_ANY_FAILURE);
        // Index 6 is HandleHardwareRecovery and 7 FindingSatellitesSMTerminate: a failed list or
        // post comes after a good capture and skips recovery.
        EXPECT_EQ(s.pActions[0].nextState, snapFailure[i]) << i;
    }
}

// ---- Job 16 ----

class ProcessSnapJobTest : public AutonomousSearchTest {
protected:
    // Fills the job block by hand in place of SendSnapToProcess, so that the satellite in the
    // samples and the PRNs searched for can be chosen apart.
    void Job(int prn, std::initializer_list<int> searched, uint16_t integrationMs, uint8_t maxSats)
    {
        AutonomousSearchJob& j = *VlAutonomousSearchJobOf(data_);
        VlAutonomousSearchJobReset(data_);
        j.header.type = FM_JOB_PROCESS_SNAP;
        j.request.snapKind = 0;
        j.request.snapLength = integrationMs;
        j.request.sampleSize = 2;
        j.request.startStamp = VlHardwareTimeRef{.ticks = 1, .week = 2400, .seconds = 200000, .nanoseconds = 0};
        j.results.time = AgpsTime{2400, 200000, 0};
        j.integrationMs = integrationMs;
        VlDefaultsThresholds(&j.profile);
        j.required.count = static_cast<uint16_t>(searched.size());
        // Every PRN starts as excluded and the wanted ones are opened afterwards. With the list in
        // PRN order, the skip byte of PRN s is at s - 1.
        for (int i = 0; i < 32; ++i) {
            j.required.prns[i] = static_cast<uint16_t>(i + 1);
            j.required.excluded[i] = 1;
        }
        for (int s : searched) j.required.excluded[s - 1] = 0;
        j.maxSats = maxSats;
        samples_ = Capture(prn, 300.0, 0.0, integrationMs, 17);
        // The capture must fit the job's 131072 bytes, that is, at most 256 ms; the 64 ms used
        // here take 32768.
        std::memcpy(j.samples, samples_.data(), samples_.size());
        j.sampleCount = static_cast<uint32_t>(samples_.size());
        // The pad's size is worked out from the profile, which therefore has to be filled in
        // first.
        pad_.assign(AutonomousNCFIX_MemSize(&j.profile), 0);
    }
    // Calls the handler on the test's own thread with a pad of its own, so the job's results and
    // flags can be read as soon as it returns.
    int32_t Run()
    {
        AutonomousSearchJob& j = *VlAutonomousSearchJobOf(data_);
        return vlmodes::HandleProcessSnap(data_, &j.header, pad_.data(), static_cast<uint32_t>(pad_.size()));
    }
    std::vector<uint8_t> samples_;
    std::vector<uint8_t> pad_;
};

TEST_F(ProcessSnapJobTest, FindsTheSatelliteOfASmallCapture)
{
    // A calibrated crystal: the search needs only a few windows.
    data_->driftFilePresent = 0;
    data_->tcxoAgeingErr = 0.0f;
    data_->tcxoProductionErr = 0.0f;
    data_->tcxoTemperatureErr = 0.0f;
    // Both bits must be gone at the end: the job closes the search it ran and the verification it
    // was asked for.
    data_->stateFlags = FM_AUTO_SEARCH_PENDING | FM_AUTO_VERIFY_REQUIRED;
    // The samples hold PRN 11 alone; 20 and 27 are searched as well to see what noise yields.
    Job(11, {11, 20, 27}, 64, 3);
    EXPECT_EQ(Run(), 0);
    const AutonomousSearchJob& j = *VlAutonomousSearchJobOf(data_);
    ASSERT_GE(j.results.count, 1);
    bool found11 = false;
    for (uint16_t i = 0; i < j.results.count; ++i) {
        const SVDataCoarse& m = j.results.measurements[i];
        // A false detection is tolerated as long as it stays weak, below an SNR of 12.
        EXPECT_TRUE(m.prn == 11 || m.snr < 12.0f) << "PRN " << int(m.prn) << " " << m.snr;
        if (m.prn == 11) {
            found11 = true;
            EXPECT_LT(std::fabs(m.doppler), 500.0f);
        }
    }
    EXPECT_TRUE(found11);
    EXPECT_EQ(j.results.valid, 1);
    // Merged into the results list, the download candidates marked, the flow manager told.
    EXPECT_EQ(data_->satResults.records[10].prn, 11);
    EXPECT_EQ(data_->satResults.records[10].time.seconds, 200000u);
    // Bit 10 stands for PRN 11, as masks and records both count from PRN 1 at place 0.
    for (const std::atomic<uint32_t>& mask : VlAutonomousOf(data_)->subframeCandidateMask)
        EXPECT_NE(mask.load() & (1u << 10), 0u);
    EXPECT_EQ(data_->stateFlags.load() & (FM_AUTO_SEARCH_PENDING | FM_AUTO_VERIFY_REQUIRED), 0u);
    EXPECT_EQ(VlEventWait(data_->aidedNcfixEndEvent, 0), 0);
    EXPECT_EQ(data_->currentResults.time.seconds, 200000u);
    EXPECT_EQ(data_->search.currentSnapLength, 64u);
}

TEST_F(ProcessSnapJobTest, ACancelledJobMergesNothingAndStillEnds)
{
    struct Case {
        uint8_t recoveryCheck;
        bool resetAsked;
    };
    // The second case leaves a hardware reset asked for in the service record. The ending job must
    // move it into the state flags, where HardwareResetRequiredCond looks, and set the service
    // field back to 0.
    for (const Case c : {Case{0, false}, Case{1, true}}) {
        Job(11, {11}, 64, 3);
        data_->stateFlags = FM_AUTO_SEARCH_PENDING | FM_AUTO_VERIFY_REQUIRED;
        data_->service.autonomousHwReset = c.recoveryCheck;
        data_->satResults = FmSatResultsList{};
        // The cancel is set after Job, which resets the block.
        VlAutonomousSearchJobOf(data_)->header.cancel = 1;
        EXPECT_EQ(Run(), -22);
        EXPECT_EQ(data_->satResults.count, 0);
        EXPECT_EQ(VlAutonomousSearchJobOf(data_)->results.count, 0);
        // A cancelled job must still drop the pending and verify bits, or the next pass would find
        // a search in progress and not capture.
        EXPECT_EQ(data_->stateFlags.load() & ~FM_AUTO_HW_RESET_REQUIRED, 0u);
        EXPECT_EQ((data_->stateFlags.load() & FM_AUTO_HW_RESET_REQUIRED) != 0, c.resetAsked);
        EXPECT_EQ(data_->service.autonomousHwReset, 0);
        // The event is signalled on this path too, so a waiting flow manager wakes at once and
        // does not sit out its time.
        EXPECT_EQ(VlEventWait(data_->aidedNcfixEndEvent, 0), 0);
    }
}

// The job's flag changes run on "JENF" while other threads change other
// bits of the same word (job 17 on "JOBE", the flow manager): none is lost.
TEST_F(ProcessSnapJobTest, TheJobsFlagChangesLoseNoOtherBit)
{
    Job(11, {11}, 64, 3);
    data_->stateFlags = FM_AUTO_EXTRA_SEARCH;
    constexpr int kRounds = 20000;
    std::atomic<int> jobsDone{0};
    std::thread jenf([&] {
        AutonomousSearchJob& j = *VlAutonomousSearchJobOf(data_);
        for (int i = 0; i < kRounds; ++i) {
            // Each run clears these two bits, so they are set again to give every round a real
            // change to the shared word.
            data_->stateFlags.fetch_or(FM_AUTO_SEARCH_PENDING | FM_AUTO_VERIFY_REQUIRED);
            j.header.cancel = 1;  // the short road: the flags and the event only
            Run();
            jobsDone = i + 1;
        }
    });
    // The other writer toggles its bit while the jobs run; only it changes
    // that bit, so the bit must read as it last left it.
    int lost = 0;
    while (jobsDone.load() < kRounds) {
        data_->stateFlags.fetch_or(FM_AUTO_FIRST_POSITION_REQUIRED);
        // Were the job to read the word, change it and write it back in separate steps, it could
        // put back a copy from before this bit was set. Sixteen reads leave time for such a write
        // to land.
        for (int r = 0; r < 16; ++r) lost += (data_->stateFlags.load() & FM_AUTO_FIRST_POSITION_REQUIRED) == 0 ? 1 : 0;
        data_->stateFlags.fetch_and(~FM_AUTO_FIRST_POSITION_REQUIRED);
        // The opposite case: an old copy written back would bring the cleared bit to life again.
        for (int r = 0; r < 16; ++r) lost += (data_->stateFlags.load() & FM_AUTO_FIRST_POSITION_REQUIRED) != 0 ? 1 : 0;
    }
    jenf.join();
    EXPECT_EQ(lost, 0);
    // The extra-search bit was set before the threads started and neither touches it, so it must
    // be the one bit left.
    EXPECT_EQ(data_->stateFlags.load(), FM_AUTO_EXTRA_SEARCH);
}

TEST_F(ProcessSnapJobTest, NothingCopiedNothingSearched)
{
    Job(11, {11}, 64, 3);
    // A span of 0 is what a job gets when there was no sample buffer. The search is skipped and
    // the job still succeeds and clears its pending bit.
    VlAutonomousSearchJobOf(data_)->integrationMs = 0;
    data_->stateFlags = FM_AUTO_SEARCH_PENDING;
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(VlAutonomousSearchJobOf(data_)->results.count, 0);
    EXPECT_EQ(data_->stateFlags.load() & FM_AUTO_SEARCH_PENDING, 0u);
}

}  // namespace
