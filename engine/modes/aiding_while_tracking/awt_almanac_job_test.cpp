// The almanac job over strips of the simulated sky's subframes 4 and 5: an
// almanac page waits for its page 25, the ionosphere/UTC page sets the
// GPS-UTC relation, page 25 applies the broadcast health once.
#if defined(SKYTRACE_HAVE_VLBDRV)
#include "engine/modes/aiding_while_tracking/awt_almanac_job.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/acquisition/decode_sim_tests/prompt_sky.h"
#include "engine/aiding/adm.h"
#include "engine/core/flow_manager.h"
#include "engine/core/snap_test_rig.h"
#include "engine/core/strip_slots.h"
#include "engine/dsp/trig.h"
#include "engine/modes/aiding_while_tracking/awt_decode_jobs.h"
#include "engine/modes/aiding_while_tracking/awt_state.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "sim/lnav.h"
#include "sim/scenario.h"

namespace {

constexpr uint16_t kWeek = 2400;
// Travel time and range belong together: 70 ms of light is about 20985 km, and Run gives both to
// the strip, the time through its bit phase and the range through the slot header.
constexpr double kTravelMs = 70.0;
const float kRange = static_cast<float>(kTravelMs / 1000.0 * 299792448.0);
// Seconds of week of pages in the sky's 12.5-minute cycle (page = (s / 30) mod 25 + 1).
constexpr uint32_t kSub5Page5 = 200394;
// 200778 / 30 = 6692 and 6692 mod 25 = 17, hence page 18; the remainder of 18 s is where the
// fourth 6-s subframe of the frame starts.
constexpr uint32_t kSub4Page18 = 200778;
// Page 25 by the same rule: 200988 / 30 = 6699, mod 25 = 24. The remainder is again 18 s, so
// subframe 4.
constexpr uint32_t kSub4Page25 = 200988;
// Six seconds after the previous one, so both page 25s belong to the same frame.
constexpr uint32_t kSub5Page25 = 200994;

// Runs the job on synthetic strips without the executor. SetUp brings the engine's state to a
// known start and makes a sky of two satellites; Run builds one strip for a page's second and
// calls the handler, and the tests then read the page-25 state, the need masks and the aiding data
// manager.
class AwtAlmanacJob : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        ASSERT_EQ(VlMathFixedInit(), 0);
        ASSERT_EQ(VlMathTrigInit(), 0);
        VlAwtStateReset();
        ClearAlmanacPage25Data(data_, 1);
        *VlAwtPage25Of(data_) = VlAwtPage25State{};
        // The value-initialised state has toa 0 everywhere, which is a valid time and not "none".
        // Clearing again in mode 1 puts FM_AWT_TOA_NONE into the references and the staging area.
        ClearAlmanacPage25Data(data_, 1);
        FmRecorded() = FmServiceRecording{};
        // Status messages go to the recorder, where the ionosphere test reads them back.
        gFmServiceOutput = FmRecordingOutput();
        data_->thresholds.bitMergeQualityBits = 3;
        data_->thresholds.bitMergeLowQualityBit = 15;
        // The capture time lies after every page second used here, the last being 200994, and in
        // the same week, so it can resolve the week byte of page 25.
        data_->snapRequest.startStamp =
            VlHardwareTimeRef{.ticks = 1, .week = kWeek, .seconds = 201000, .nanoseconds = 0};
        sim::SimScenario sc;
        std::string error;
        ASSERT_TRUE(
            sim::SimScenarioParse("start = 2400 200000\nposition = 35 139 50\nsatellites = 5 12\n", "", sc, error))
            << error;
        ASSERT_TRUE(sim::SimWorldMake(sc, world_, error)) << error;
        pad_.assign(static_cast<size_t>(BitDetectMngMemSize()), 0);
        // The GPS-UTC relation is set and read without an engine record, so the fixture keeps the
        // value it found and TearDown puts it back for other tests.
        saved_ = VlUtcGpsTime{};
        VlTimeUtcGpsGet(&saved_);
    }
    void TearDown() override
    {
        VlTimeUtcGpsSet(saved_);
        VlAwtStateReset();
        ClearAlmanacPage25Data(data_, 1);
        VlModeTest::TearDown();
    }
    // Subframes counted from week 0. A week has 100800 of them, a multiple of 5, so the count mod
    // 5 is the zero-based subframe index: 200394 / 6 = 33399, mod 5 = 4, is subframe 5.
    static int64_t AbsSubframe(uint32_t second) { return (int64_t{kWeek} * 604800 + second) / 6; }
    // The sender's strip of the capture at second + 0.8 s, 70 ms away.
    int32_t Run(const sim::SimLnavSource& src, int prn, uint32_t second)
    {
        const int32_t i = GetJobIndex(&data_->strips, 0, 0);
        // A result of the test's own, apart from the 0, -3 and -35 the job can give, so a lack of
        // slots is not taken for a job result.
        if (i < 0) return -100;
        FmStripJobSlot& s = data_->strips.slots[i];
        const int64_t n = AbsSubframe(second);
        s.prn = static_cast<uint8_t>(prn);
        s.job.type = static_cast<uint8_t>(n % 5);  // 3: subframe 4, 4: subframe 5
        s.startTime = AgpsTime{kWeek, second, 800000000u};
        // The same 3 Hz as the residual left on the prompt below; the two have to change together.
        s.dopplerCorrection = 3.0f;
        VlAwtState::SlotHeader& h = VlAwtStateOf(data_)->slotHeaders[i];
        h.pseudoRange = kRange;
        // The page the sender has on air at that second: 200394 / 30 = 6679, mod 25 = 4, so page
        // 5.
        h.page = static_cast<uint8_t>((second / 30) % 25 + 1);
        PromptSpec p;
        p.cn0 = 45.0;
        p.spanMs = 2;
        p.lengthMs = FM_AWT_ALM_STRIP_MS;
        p.residualHz = 3.0;
        p.prn = prn;
        p.edgeMs = 10.0;
        // Received at 0.80 s and 70 ms under way, the first sample was sent at 0.73 s. Bit 36 runs
        // from 0.72 s to 0.74 s, which leaves the 10 ms to the edge set above. The product needs
        // 64 bits, being about 72.6e9.
        p.firstBit = n * 300 + 36;  // the bit before the first edge: sent 0.72 s into the subframe
        // Seeded with the second, so a page gets the same noise on each run and the results are
        // repeatable.
        std::mt19937 rng(static_cast<uint32_t>(second));
        const std::vector<ComplexS8> prompt = MakePrompt(p, src, rng);
        // The samples are laid down as one run from block 0 on, without regard to the borders
        // between blocks.
        std::memcpy(&s.blocks[0][0], prompt.data(), prompt.size() * sizeof(ComplexS8));
        s.job.state = VL_JOB_STATE_RUNNING;
        // Through the engine core's job table, as "JOBE" runs it.
        const int32_t rc =
            gFmJobTypes[s.job.type].handler(data_, &s.job, pad_.data(), static_cast<uint32_t>(pad_.size()));
        // Given back by hand, as no executor does it here; a test calls Run several times and
        // needs a slot each time.
        s.job.state = VL_JOB_STATE_FREE;
        return rc;
    }
    // Gives the manager's own collection, not a copy: tests prepare records through the pointer
    // and see what the job stored. Records are indexed by the PRN itself, unlike the staging area,
    // which uses SV - 1. Null when the manager has none, so callers check it.
    VlAgpsAlmanacCollection* Almanac()
    {
        void* p = nullptr;
        EXPECT_GE(AdmGetDataPtr(data_->adm, VL_AIDING_TYPE_ALMANAC, &p), 0);
        return static_cast<VlAgpsAlmanacCollection*>(p);
    }

    sim::SimWorld world_;
    std::vector<uint8_t> pad_;
    VlUtcGpsTime saved_{};
};

// The low byte fixes the week only modulo 256, and the candidate nearest the capture wins. For
// 0xFF at 0x0301 these are 0x02FF, 2 weeks back, and 0x03FF, 254 ahead, so 0x02FF. Week 2400 ends
// in 0x60, so 0x5F gives 2399.
TEST(AwtAlmanacWeek, Page25WeekIsTheOneNearestTheCapture)
{
    struct Case {
        uint8_t week8;
        uint16_t capture;
        int16_t week;
    };
    const Case cases[] = {
        {0xFF, 0x0301, 0x02FF}, {0x01, 0x0301, 0x0301}, {0x02, 0x0301, 0x0302},
        {0x00, 0x02FF, 0x0300}, {0x60, 2400, 2400},     {0x5F, 2400, 2399},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VlAwtPage25Week(c.week8, c.capture), c.week) << int(c.week8) << " " << c.capture;
    struct Sv {
        uint8_t subframe, page, sv;
    };
    // The first value is the zero-based index, so 4 is subframe 5. In subframe 4, SV 25 comes on
    // page 2 and SV 32 on page 10, while pages 6 and 18 carry no satellite; index 2 has no almanac
    // pages at all.
    const Sv svs[] = {{4, 1, 1}, {4, 24, 24}, {4, 25, 0}, {3, 2, 25}, {3, 6, 0}, {3, 10, 32}, {3, 18, 0}, {2, 3, 0}};
    for (const Sv& s : svs) EXPECT_EQ(VlAwtPageSv(s.subframe, s.page), s.sv) << int(s.subframe) << " " << int(s.page);
}

// Takes one sender through the whole path: an almanac page that has to wait, the two page 25s that
// release it and apply the health, and the same two again, which must change nothing.
TEST_F(AwtAlmanacJob, AlmanacPageWaitsForItsPage25AndHealthIsAppliedOnce)
{
    const int sender = 12;
    const int sv = 5;
    data_->almanacRequestMask = 0xFFFFFFFFu;
    // 25 set bits, one for each page; bit 24 is page 25, checked below.
    VlAwtStateOf(data_)->page5NeededMask = 0x1FFFFFF;
    VlAwtStateOf(data_)->page4NeededMask = 0x1FFFFFF;
    VlAgpsAlmanacCollection* alm = Almanac();
    ASSERT_NE(alm, nullptr);
    // Emptied so that a PRN of 0 further down proves that the record was held back.
    alm->records[sv] = AlmanacData{};
    alm->records[1] = AlmanacData{};  // SV 1 is not in the sky: page 25 calls it unhealthy
    alm->records[1].prn = 1;
    // Almanac sqrtA is in units of 2^-11, so 5153 becomes 10553344, within the field's 24 bits.
    alm->records[1].sqrtA = 5153 * 2048;
    // Ephemerides against the broadcast health: SV 1 thought healthy, SV 5 not.
    void* pe = nullptr;
    ASSERT_GE(AdmGetDataPtr(data_->adm, VL_AIDING_TYPE_EPHEMERIS, &pe), 0);
    auto* eph = static_cast<VlAgpsEphemerisCollection*>(pe);
    eph->records[1].prn = 1;
    eph->records[1].health = 0;
    eph->records[sv].prn = sv;
    eph->records[sv].health = 1;
    for (int k = 0; k < 3; ++k) data_->subframeRequestMask[k] = 0;

    // A sky of two satellites: page 25 calls the others unhealthy.
    const sim::SimLnavSource sky =
        sim::SimLnavMakeSource({world_.lnav.ephemeris[sv - 1], world_.lnav.ephemeris[sender - 1]}, world_.lnav.ionoUtc);
    // The source is indexed by PRN - 1, not by the order in which the ephemerides were passed, so
    // entry 0 stays empty for the missing SV 1.
    ASSERT_EQ(sky.ephemeris[sv - 1].prn, sv);
    ASSERT_EQ(sky.ephemeris[0].prn, 0);
    EXPECT_EQ(Run(sky, sender, kSub5Page5), 0);
    const VlAwtPage25State& st = *VlAwtPage25Of(data_);
    ASSERT_EQ(st.stagedCount, 1u) << "no page 25 yet";
    EXPECT_EQ(st.staged[sv - 1].sourcePrn, sender);
    EXPECT_EQ(alm->records[sv].prn, 0) << "not stored yet";

    EXPECT_EQ(Run(sky, sender, kSub4Page25), 0);
    // Page 25 of subframe 4 leaves the sender's record at state 2. The reference with week and toa
    // comes with subframe 5, after which the state is 1 and the staging area is empty.
    EXPECT_EQ(st.records[sender - 1].state, 2);
    EXPECT_EQ(VlAwtStateOf(data_)->page4NeededMask & (1u << 24), 0u);
    EXPECT_EQ(Run(sky, sender, kSub5Page25), 0);
    EXPECT_EQ(st.records[sender - 1].state, 1);
    EXPECT_EQ(VlAwtStateOf(data_)->page5NeededMask & (1u << 24), 0u);
    EXPECT_EQ(st.stagedCount, 0u);

    // The stored record carries the sky's page fields, its week the page 25's.
    const std::array<uint32_t, 10> w = sim::SimLnavSubframeData(sky, sender, AbsSubframe(kSub5Page5));
    const std::array<uint32_t, 10> w25 = sim::SimLnavSubframeData(sky, sender, AbsSubframe(kSub5Page25));
    const AlmanacData& r = alm->records[sv];
    EXPECT_EQ(r.prn, sv);
    // Each word holds its 24 data bits right-aligned. In the third word the upper 8 bits are the
    // page's identification and the lower 16 the eccentricity; toa is the top byte of the fourth
    // word.
    EXPECT_EQ(r.e, w[2] & 0xFFFF);
    EXPECT_EQ(r.toa, (w[3] >> 16) & 0xFF);
    EXPECT_EQ(r.toa, (w25[2] >> 8) & 0xFF) << "the page 25's toa";
    EXPECT_EQ(r.sqrtA, w[5] & 0xFFFFFF);
    // An almanac page has no week of its own, so 2400 can only have come through the reference:
    // byte 0x60 resolved against the capture week.
    EXPECT_EQ(r.week, kWeek);
    EXPECT_EQ(st.references[sender - 1].week, kWeek);
    EXPECT_EQ(data_->almanacRequestMask & (1u << (sv - 1)), 0u);

    // Health: SV 1 is marked, its need cleared; the healthy SV 5 keeps its record.
    EXPECT_EQ(alm->records[1].health, VL_ALMANAC_HEALTH_MARK);
    EXPECT_EQ(data_->almanacRequestMask & 1u, 0u);
    EXPECT_EQ(alm->records[sv].health, 0);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(data_->subframeRequestMask[k].load(), 1u) << "SV 1's subframes asked for again";
    EXPECT_NE(eph->records[sv].prn, sv) << "the unhealthy ephemeris of a healthy SV is dropped";
    EXPECT_NE(VlModeRecordOf(data_)->loop.requiredFlagsUpdate & FM_REQ_UPDATE_EPHEMERIS, 0u);
    // Once per reference: the same page 25 again changes no need.
    data_->almanacRequestMask |= 1u;
    // Need bit and health are set back to what the first pass changed. Were the health applied
    // again for the same reference, the bit would be cleared and the mark would return.
    alm->records[1].health = 0;
    EXPECT_EQ(Run(sky, sender, kSub4Page25), 0);
    EXPECT_EQ(Run(sky, sender, kSub5Page25), 0);
    EXPECT_NE(data_->almanacRequestMask & 1u, 0u);
    EXPECT_EQ(alm->records[1].health, 0);
}

// Without a page 25 each record stays in the staging area, so the steps act on one another: the
// older almanac at -2 must leave the first in place, and the one at +3 must replace it.
TEST_F(AwtAlmanacJob, OnlyANewerRecordReplacesAStagedOne)
{
    const int sender = 12;
    const int sv = 5;
    data_->almanacRequestMask = 0xFFFFFFFFu;
    // The sky's almanac time follows its first ephemeris' toe: moving it by
    // whole 4096-s steps gives older and newer almanacs of the same SV.
    const auto skyWithToa = [&](int steps) {
        sim::SimEphemeris a = world_.lnav.ephemeris[sv - 1];
        // One step is one unit of toa, 4096 s, so the staged toa must move by exactly the number
        // of steps.
        a.toe += 4096.0 * steps;
        a.toc += 4096.0 * steps;
        return sim::SimLnavMakeSource({a, world_.lnav.ephemeris[sender - 1]}, world_.lnav.ionoUtc);
    };
    const VlAwtPage25State& st = *VlAwtPage25Of(data_);
    struct Step {
        int steps;
        int toaChange;  // of the staged record against the first one
    };
    const Step steps[] = {{0, 0}, {-2, 0}, {0, 0}, {3, 3}};
    uint8_t first = 0;
    for (const Step& step : steps) {
        EXPECT_EQ(Run(skyWithToa(step.steps), sender, kSub5Page5), 0) << step.steps;
        ASSERT_EQ(st.stagedCount, 1u) << step.steps;
        // 0 means not taken yet. That works because toa 0 is the start of the week, far from the
        // scenario's second 200000.
        if (first == 0) first = st.staged[sv - 1].toa;
        EXPECT_EQ(st.staged[sv - 1].toa, first + step.toaChange) << step.steps;
        // The entry keeps the toa beside the record's own, and a replacement has to change both.
        EXPECT_EQ(st.staged[sv - 1].record.toa, first + step.toaChange) << step.steps;
    }
}

// A page can be wanted for two reasons: the satellite's need bit is set, or the stored almanac is
// behind the sender's reference. The second is ruled out here by equal week and toa, so the need
// bit alone decides between decoding and -3.
TEST_F(AwtAlmanacJob, CurrentAlmanacIsNotDecodedAgain)
{
    const int sender = 12;
    const int sv = 5;
    VlAwtPage25State& st = *VlAwtPage25Of(data_);
    // Entered by hand in place of a decoded page 25 of this sender.
    st.references[sender - 1] = VlAwtPage25Reference{.toa = 40, .week = kWeek};
    AlmanacData r{};
    r.prn = sv;
    r.week = kWeek;
    r.toa = 40;
    r.sqrtA = 5153 * 2048;
    const AgpsTime t{kWeek, 200390, 0};
    ASSERT_GE(SendAlmanacToAdm(data_, &t, &r), 0);
    uint32_t required = 0;
    const AgpsTime now{kWeek, 201000, 0};
    // The manager must not ask for an update itself, or the second case would be decoded for that
    // reason.
    ASSERT_GE(AdmIsUpdateRequired(data_->adm, VL_AIDING_TYPE_ALMANAC, &now, &required, 1u << (sv - 1)), 0);
    ASSERT_EQ(required & VL_AIDING_TYPE_ALMANAC, 0u) << "just stored";
    struct Case {
        const char* what;
        uint32_t needMask;
        int32_t result;
    };
    const Case cases[] = {
        {"asked for", 1u << (sv - 1), 0},
        {"as new as the sender's reference", 0, -3},
    };
    for (const Case& c : cases) {
        // SV 32's bit stays set as a bystander: turning the page down must leave other satellites'
        // needs alone.
        data_->almanacRequestMask = c.needMask | 0x80000000u;
        VlAwtStateOf(data_)->page5NeededMask = 1u << (sv - 1);
        EXPECT_EQ(Run(world_.lnav, sender, kSub5Page5), c.result) << c.what;
        if (c.result == -3) {
            EXPECT_EQ(data_->almanacRequestMask.load(), 0x80000000u) << c.what;
            // The page turned down is also struck from the needed pages; SV 5 has page 5, so its
            // bit is the same 1 << 4.
            EXPECT_EQ(VlAwtStateOf(data_)->page5NeededMask.load(), 0u) << c.what;
        }
    }
}

// The expected status follows from the relation: it is sent in the cases where week or leap count
// changes, and left out where before and after are equal.
TEST_F(AwtAlmanacJob, IonosphereAndUtcPageSetTheRelationAndKeepAKnownLeapCount)
{
    struct Case {
        const char* what;
        VlUtcGpsTime before;
        int leapSent;
        VlUtcGpsTime after;
        bool status;
    };
    const Case cases[] = {
        {"no relation yet", {0, 0}, 18, {kWeek, 18}, true},
        {"same leap count", {kWeek, 18}, 18, {kWeek, 18}, false},
        {"page without a leap count", {kWeek, 18}, 0, {kWeek, 18}, false},
        // An old relation is renewed, but a page saying 0 s keeps the 18 s known.
        {"old relation, page without a leap count", {2300, 18}, 0, {kWeek, 18}, true},
        {"new leap count", {kWeek, 17}, 18, {kWeek, 18}, true},
    };
    for (const Case& c : cases) {
        sim::SimIonoUtc iono;
        iono.alpha[0] = 1.1e-8;
        // beta0 is sent in steps of 2048 s, so 90112 is exactly 44 steps.
        iono.beta[0] = 90112.0;
        iono.leapSeconds = c.leapSent;
        iono.ionoValid = true;
        const sim::SimLnavSource src = sim::SimLnavMakeSource(world_.satellites, iono);
        VlTimeUtcGpsSet(c.before);
        data_->ionosphereDownload = 1;
        // Emptied for each case, or a status sent in an earlier one would count here.
        FmRecorded() = FmServiceRecording{};
        EXPECT_EQ(Run(src, 12, kSub4Page18), 0) << c.what;
        VlUtcGpsTime now{};
        VlTimeUtcGpsGet(&now);
        EXPECT_EQ(now.week, c.after.week) << c.what;
        EXPECT_EQ(now.leapSeconds, c.after.leapSeconds) << c.what;
        const bool sent = !FmRecorded().statuses.empty();
        EXPECT_EQ(sent, c.status) << c.what;
        if (sent) {
            EXPECT_EQ(FmRecorded().statuses[0], "UTC GPS TIME DIFF, 18") << c.what;
        }
        // The ionosphere as the page carries it, at the capture's time.
        void* p = nullptr;
        ASSERT_GE(AdmGetDataPtr(data_->adm, VL_AIDING_TYPE_IONOSPHERE, &p), 0);
        const auto* stored = static_cast<const VlAgpsIonosphere*>(p);
        const std::array<uint32_t, 10> w = sim::SimLnavSubframeData(src, 12, AbsSubframe(kSub4Page18));
        // Both coefficients are signed 8-bit fields, so the byte is cast before comparing;
        // otherwise negative values would show up as 128 to 255.
        EXPECT_EQ(stored->alpha0, static_cast<int8_t>((w[2] >> 8) & 0xFF)) << c.what;
        EXPECT_EQ(stored->beta0, static_cast<int8_t>(w[3] & 0xFF)) << c.what;
        EXPECT_EQ(stored->week, kWeek);
        // Integer division: 200778 / 4096 = 49.
        EXPECT_EQ(stored->toa, kSub4Page18 / 4096);
        EXPECT_EQ(data_->ionosphereDownload.load(), 0) << c.what;
    }
}

// The state is written directly, without any strip, to show what each mode touches: mode 0 must
// leave the staged record and the count, and mode 1 takes them too.
TEST_F(AwtAlmanacJob, ClearingForgetsReferencesAndInMode1TheStagingArea)
{
    VlAwtPage25State& s = *VlAwtPage25Of(data_);
    s.references[3].toa = 40;
    s.flags = FM_AWT_PAGE25_RECEIVED;
    s.staged[6].toa = 12;
    s.stagedCount = 1;
    EXPECT_EQ(ClearAlmanacPage25Data(data_, 0), 0);
    EXPECT_EQ(s.references[3].toa, FM_AWT_TOA_NONE);
    EXPECT_EQ(s.flags & FM_AWT_PAGE25_RECEIVED, 0u);
    EXPECT_EQ(s.stagedCount, 1u);
    EXPECT_EQ(s.staged[6].toa, 12);
    EXPECT_EQ(ClearAlmanacPage25Data(data_, 1), 0);
    EXPECT_EQ(s.stagedCount, 0u);
    // Empty is marked by the toa, so every entry is checked and not just the one filled above.
    for (const VlAwtStagedAlmanac& e : s.staged) EXPECT_EQ(e.toa, FM_AWT_TOA_NONE);
    EXPECT_EQ(ClearAlmanacPage25Data(nullptr, 1), -1);
}

}  // namespace
#endif  // SKYTRACE_HAVE_VLBDRV
