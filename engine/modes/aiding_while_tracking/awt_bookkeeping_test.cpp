/*
 * Fills a rig's engine data by hand with capture times, need masks and predicted satellites, runs
 * one bookkeeping step and compares the words it leaves behind. Capture times turn into a page and
 * subframe index, which with the need masks decide what is due, and the due words in turn decide
 * the snap mask. Both fixtures reset the shared sub-mode, channel and download state before each
 * test, so a test states just the needs it is about. The NCFIX fixture adds a sky in which one
 * satellite is a candidate. The last test needs no rig: two threads change bits of the same mask
 * words and check that neither loses a change.
 */
#include "engine/modes/aiding_while_tracking/awt_bookkeeping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "engine/aiding/adm.h"
#include "engine/core/engine_requests.h"
#include "engine/modes/aiding_while_tracking/awt_state.h"
#include "engine/modes/aiding_while_tracking/download_channels.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/selection/mode_test_rig.h"

namespace {

constexpr uint16_t kWeek = 2300;
// Filled by the replaced seam below, whose lambda captures nothing and so needs a variable it can
// reach by name. SetUp empties it, otherwise clears from an earlier test would be counted.
std::vector<uint32_t> gPage25Clears;

// Copies the rig's seam table and replaces one entry, so the other calls behave as in the rig. The
// table is a function-local static because the global seam pointer keeps its address after this
// function returns.
const VlModeSeams* BookkeepingSeams()
{
    static const VlModeSeams seams = [] {
        VlModeSeams s = *vl_mode_test::Seams();
        s.clearAlmanacPage25Data = [](VlAgpsData*, uint32_t mode) -> int32_t {
            gPage25Clears.push_back(mode);
            return 0;
        };
        return s;
    }();
    return &seams;
}

class AwtBookkeepingTest : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        // Comes after the base SetUp so that this table is the one in force while the test runs.
        gVlModeSeams = BookkeepingSeams();
        VlAwtStateReset();
        VlDownloadChannelsReset(data_);
        VlAutonomousOf(data_)->download = FmDownloadList{};
        gPage25Clears.clear();
        for (auto& w : data_->subframeRequestMask) w = 0;
        data_->tlmRequestMask = 0;
        data_->almanacRequestMask = 0;
        data_->ionosphereDownload = 0;
        data_->snapRequest.aiding = AgpsAiding{};
        // A default capture time, so tests that do not care about the page still have a valid week
        // and second.
        Capture(100, 0);
    }
    void TearDown() override
    {
        VlAwtStateReset();
        VlDownloadChannelsReset(data_);
        VlModeTest::TearDown();
    }
    // Replaces the whole start stamp, the time from which page and ages are worked out. The week
    // is fixed, so tests that need another week change the other time instead.
    void Capture(uint32_t seconds, uint32_t ns)
    {
        data_->snapRequest.startStamp = VlHardwareTimeRef{.ticks = 1, .week = kWeek, .seconds = seconds, .nanoseconds = ns};
    }
    // Appends one predicted satellite; the order of calls is the order in the list, which matters
    // to the NCFIX rule. The default elevation of 30000 is about 41 degrees (30000 x 90 / 65535),
    // well above the 10 degree limit used further down. The returned reference points into the
    // list itself.
    AgpsAidingEntry& Add(uint8_t prn, uint16_t source, uint16_t elevation = 30000)
    {
        AgpsAiding& list = data_->snapRequest.aiding;
        AgpsAidingEntry& e = list.entries[list.count++];
        e = AgpsAidingEntry{};
        e.prn = prn;
        e.source = source;
        e.elevation = elevation;
        return e;
    }
    VlDownloadChannelState& Channels() { return *VlDownloadChannelsOf(data_); }
    VlAwtState& Awt() { return *VlAwtStateOf(data_); }
};

// PRN 1 is bit 0 and PRN 32 is bit 31. The argument must be 1..32, since a shift outside 0..31 is
// undefined.
constexpr uint32_t Prn(uint8_t prn)
{
    return 1u << (prn - 1);
}

TEST_F(AwtBookkeepingTest, CurrentPageFromTheCaptureTime)
{
    struct Case {
        uint8_t preSnapFixDone;
        uint32_t seconds;
        uint8_t page;
        uint8_t subframe;
    };
    // Worked by hand: s (+1 without the pre-snap fix), page = s/30 mod 25 + 1,
    // subframe = (s mod 30) / 6.
    const Case cases[] = {
        {1, 749, 25, 4},     // 749/30 = 24 -> page 25; 29/6 = 4
        {1, 750, 1, 0},      // 25 mod 25 = 0 -> page 1
        {0, 749, 1, 0},      // counts as 750
        {1, 0, 1, 0},        {0, 0, 1, 0},       // 1 s: still page 1
        {0, 29, 2, 0},       // 30 s
        {1, 29, 1, 4},       {1, 36, 2, 1},      // 36: frame 1, 6/6 = 1
        {1, 123456, 16, 1},  // 4115 mod 25 = 15; 6/6 = 1
        {1, 604799, 10, 4},  // 20159 mod 25 = 9; 29/6 = 4
        {1, 1499, 25, 4},    {1, 1500, 1, 0},    // the second 750-s cycle
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "s " << c.seconds << " pre " << int(c.preSnapFixDone));
        VlModeRecordOf(data_)->loop.preSnapFixDone = c.preSnapFixDone;
        // The 0.9 s fraction shows that the time is cut to whole seconds: rounding up would turn
        // second 749 into 750 and page 25 into page 1.
        Capture(c.seconds, 900000000);
        EXPECT_EQ(CalculateCurrentPage(data_), 0);
        EXPECT_EQ(Awt().currentPage, c.page);
        EXPECT_EQ(Awt().currentSubframeInFrame, c.subframe);
    }
}

TEST_F(AwtBookkeepingTest, NcfixFindsAgeOutAfterSixMinutes)
{
    Capture(10000, 500000000);
    FmStripState& strips = data_->strips;
    strips.downloadingCount = 3;
    strips.downloading[0] = FmDownloadingSat{.prn = 5, .snrClass = 30};
    strips.downloading[1] = FmDownloadingSat{.prn = 6, .snrClass = 31};
    strips.downloading[2] = FmDownloadingSat{.prn = 7, .snrClass = 32};
    // PRN 5 exactly 360 000 ms old, PRN 6 360 001 ms, PRN 7 older but not found.
    Awt().ncfixFoundSats[4].time = AgpsTime{.week = kWeek, .seconds = 9640, .nanoseconds = 500000000};
    // One millisecond older than PRN 5's find, so this pair pins the limit: an age of exactly
    // 360000 ms stays, 360001 ms goes.
    Awt().ncfixFoundSats[5].time = AgpsTime{.week = kWeek, .seconds = 9640, .nanoseconds = 499000000};
    Awt().ncfixFoundSats[6].time = AgpsTime{.week = kWeek, .seconds = 1, .nanoseconds = 0};
    // PRN 9 found a week ago at the same second of the week.
    Awt().ncfixFoundSats[8].time = AgpsTime{.week = kWeek - 1, .seconds = 10000, .nanoseconds = 500000000};
    // PRN 7 is left out on purpose. PRN 9 would have age 0 if just the seconds of the week were
    // compared, so it drops out only when the week counts too.
    Awt().ncfixFoundMask = Prn(5) | Prn(6) | Prn(9);
    EXPECT_EQ(CheckAndUpdateNcfixFlags(data_), 0);
    EXPECT_EQ(Awt().ncfixFoundMask.load(), Prn(5));
    ASSERT_EQ(strips.downloadingCount, 2);
    std::vector<uint8_t> left{strips.downloading[0].prn, strips.downloading[1].prn};
    // Sorted first because the order of the downloading list after a removal is not something this
    // test fixes.
    std::sort(left.begin(), left.end());
    // PRN 7 stays although its time is very old: without a found bit it has not expired, so its
    // entry is left alone. PRN 9 expires without ever having had an entry.
    EXPECT_EQ(left, (std::vector<uint8_t>{5, 7}));
}

TEST_F(AwtBookkeepingTest, DownloadListKeepsOnlyNeededSatellitesInOrder)
{
    RawResults& list = VlAutonomousOf(data_)->download.list;
    const uint8_t prns[] = {3, 8, 9, 12, 30, 31};
    for (uint8_t prn : prns) {
        SVDataCoarse& m = list.measurements[list.count++];
        m.prn = prn;
        // The signal value repeats the PRN, so a later check can tell that an entry's other fields
        // moved along with its PRN.
        m.snr = static_cast<float>(prn);
    }
    // A need in one of the three words is enough to stay: PRN 3 has just the first, PRN 12 the
    // second and third, PRN 31 the third. PRNs 8, 9 and 30 have none and go.
    data_->subframeRequestMask[0] = Prn(3);
    data_->subframeRequestMask[1] = Prn(12);
    data_->subframeRequestMask[2] = Prn(31) | Prn(12);
    EXPECT_EQ(CheckAndUpdateEphemerisDownloadList(data_), 0);
    ASSERT_EQ(list.count, 3);
    EXPECT_EQ(list.measurements[0].prn, 3);
    EXPECT_EQ(list.measurements[1].prn, 12);
    EXPECT_EQ(list.measurements[1].snr, 12.0f);  // the entry moved whole
    EXPECT_EQ(list.measurements[2].prn, 31);
    // The freed tail must be zeroed, so that stale satellites are not left behind the new count.
    for (uint32_t i = 3; i < 6; ++i) EXPECT_EQ(list.measurements[i].prn, 0);
    // Nothing needed at all empties it.
    for (auto& w : data_->subframeRequestMask) w = 0;
    CheckAndUpdateEphemerisDownloadList(data_);
    EXPECT_EQ(list.count, 0);
}

// What the NCFIX search put in the download list reaches the download
// captures' channel set-up with the offsets the search found; satellites no
// longer needed leave both.
TEST_F(AwtBookkeepingTest, DownloadListFeedsTheChannelSetUpWithTheSearchOffsets)
{
    RawResults& list = VlAutonomousOf(data_)->download.list;
    const struct {
        uint8_t prn;
        float snr, codeOffset, dopplerOffset;
    } found[] = {{14, 31.0f, 12.5f, -40.0f}, {20, 28.0f, -3.0f, 15.0f}, {23, 30.0f, -250.25f, 120.0f}};
    for (const auto& f : found) {
        SVDataCoarse& m = list.measurements[list.count++];
        m = SVDataCoarse{};
        m.prn = f.prn;
        m.snr = f.snr;
        // The offsets are not part of the list entry; they live in the found table, indexed by PRN
        // - 1, and the channel set-up has to bring the two together.
        Awt().ncfixFoundSats[f.prn - 1].codePhaseOffsetChips = f.codeOffset;
        Awt().ncfixFoundSats[f.prn - 1].dopplerOffsetHz = f.dopplerOffset;
    }
    data_->subframeRequestMask[0] = Prn(14) | Prn(23);  // 20 has its ephemeris by now
    ASSERT_EQ(CheckAndUpdateEphemerisDownloadList(data_), 0);
    const VlDownloadChannelState& c = *VlDownloadChannelsOf(data_);
    ASSERT_EQ(c.downloadCount, 2u);
    EXPECT_EQ(c.download[0].prn, 14);
    EXPECT_EQ(c.download[0].snr, 31.0f);
    EXPECT_EQ(c.download[0].codePhaseOffsetChips, 12.5f);
    EXPECT_EQ(c.download[0].dopplerOffsetHz, -40.0f);
    EXPECT_EQ(c.download[1].prn, 23);
    // PRN 23 moved from the third place to the second when PRN 20 left. Its offsets must follow
    // the PRN, not the place in the list.
    EXPECT_EQ(c.download[1].codePhaseOffsetChips, -250.25f);
    EXPECT_EQ(c.download[1].dopplerOffsetHz, 120.0f);
    for (auto& w : data_->subframeRequestMask) w = 0;
    CheckAndUpdateEphemerisDownloadList(data_);
    EXPECT_EQ(VlDownloadChannelsOf(data_)->downloadCount, 0u);
}

TEST_F(AwtBookkeepingTest, EphemerisSubframesDueForPredictedOrFoundSatellites)
{
    Add(2, 0x01);   // broadcast ephemeris
    Add(4, 0x10);   // SA ephemeris
    Add(6, 0x08);   // almanac only
    Add(11, 0x08);  // almanac only, but found by NCFIX
    Add(13, 0x04);  // neither
    Awt().ncfixFoundMask = Prn(11) | Prn(20);  // PRN 20 not predicted
    // Of these four, PRN 6 is not due because an almanac prediction alone does not qualify, and
    // PRN 20 is not due because it is missing from the aiding list, found or not. PRN 11 passes
    // through its NCFIX find.
    data_->subframeRequestMask[0] = Prn(2) | Prn(6) | Prn(11) | Prn(20);
    data_->subframeRequestMask[1] = Prn(4) | Prn(13);
    data_->subframeRequestMask[2] = Prn(2) | Prn(4);
    Channels().subframeDue[3] = 7;  // subframes 4 and 5 belong to the almanac step
    EXPECT_EQ(UpdateEphemerisFlags(data_), 0);
    EXPECT_EQ(Channels().subframeDue[0], Prn(2) | Prn(11));
    EXPECT_EQ(Channels().subframeDue[1], Prn(4));
    EXPECT_EQ(Channels().subframeDue[2], Prn(2) | Prn(4));
    EXPECT_EQ(Channels().subframeDue[3], 7u);
    // One byte per satellite at PRN - 1, with bit k set when subframe k + 1 is needed. PRN 2 is in
    // the first and third words, giving 1 | 4.
    EXPECT_EQ(Channels().ephNeeded[1], 1 | 4);
    EXPECT_EQ(Channels().ephNeeded[3], 2 | 4);
    // PRN 13 has its need recorded here although its source keeps it out of the due word, so this
    // array is not a per-satellite copy of the due masks.
    EXPECT_EQ(Channels().ephNeeded[12], 2);
    EXPECT_EQ(Channels().ephNeeded[0], 0);
    // Nothing needed: the due words of subframes 1-3 are cleared.
    for (auto& w : data_->subframeRequestMask) w = 0;
    UpdateEphemerisFlags(data_);
    for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(Channels().subframeDue[k], 0u);
}

TEST_F(AwtBookkeepingTest, AlmanacPagesFollowTheBroadcastLayout)
{
    struct Case {
        uint8_t prn;
        uint8_t subframeIndex;
        uint8_t page;
    };
    // PRNs 1 to 24 use the page of their own number in subframe 5. In subframe 4 the step is not
    // even: 25 to 28 give pages 2 to 5 (PRN - 23), 29 to 32 give pages 7 to 10 (PRN - 22),
    // skipping page 6.
    const Case cases[] = {{1, 4, 1},  {24, 4, 24}, {25, 3, 2},  {28, 3, 5}, {29, 3, 7},
                          {32, 3, 10}, {0, 0, 0},   {33, 0, 0}, {12, 4, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.prn));
        EXPECT_EQ(FmAlmanacSubframeIndex(c.prn), c.subframeIndex);
        EXPECT_EQ(FmAlmanacPage(c.prn), c.page);
    }
    data_->almanacRequestMask = Prn(3) | Prn(30) | Prn(25);
    data_->ionosphereDownload = 1;
    EXPECT_EQ(CheckAndUpdateNeededPages(data_), 0);
    // Subframe 4: page 8 (PRN 30), page 2 (PRN 25), 18 (ionosphere), 25.
    EXPECT_EQ(Awt().page4NeededMask.load(), (1u << 7) | (1u << 1) | (1u << 17) | (1u << 24));
    // Page n is bit n - 1, so PRN 3 is bit 2. Bit 24, page 25, is set in both subframes without
    // any satellite asking for it.
    EXPECT_EQ(Awt().page5NeededMask.load(), (1u << 2) | (1u << 24));
    // A stored record clears its satellite and its page only.
    EXPECT_EQ(UpdateFlagsAlmanac(data_, 30), 0);
    EXPECT_EQ(UpdateFlagsAlmanac(data_, 3), 0);
    EXPECT_EQ(data_->almanacRequestMask.load(), Prn(25));
    // Bit 7, the page of PRN 30, is gone, while the ionosphere page and page 25 stay because no
    // almanac record stands for them.
    EXPECT_EQ(Awt().page4NeededMask.load(), (1u << 1) | (1u << 17) | (1u << 24));
    EXPECT_EQ(Awt().page5NeededMask.load(), 1u << 24);
    EXPECT_EQ(UpdateFlagsAlmanac(data_, 0), 0);
    EXPECT_EQ(UpdateFlagsAlmanac(data_, 33), 0);
    EXPECT_EQ(data_->almanacRequestMask.load(), Prn(25));
}

TEST_F(AwtBookkeepingTest, WithNoAlmanacNeededOnlyPage25FramesAreDue)
{
    VlModeRecordOf(data_)->loop.preSnapFixDone = 1;
    uint32_t due = 0;
    // 1500 s are two full cycles of 25 pages x 30 s, and the 6 s step makes one call per subframe.
    for (uint32_t s = 0; s < 1500; s += 6) {
        Capture(s, 0);
        // Has to run before the flag update, which compares the needed pages with the page stored
        // here.
        CalculateCurrentPage(data_);
        UpdateAlmanacFlags(data_);
        const bool page25 = (s / 30) % 25 == 24;
        EXPECT_EQ(Channels().subframeDue[3], page25 ? 1u : 0u) << s;
        EXPECT_EQ(Channels().subframeDue[4], page25 ? 1u : 0u) << s;
        if (page25) ++due;
    }
    EXPECT_EQ(due, 10u);  // 5 subframe slots in each of two page-25 frames
    // The page-25 reception state is cleared at subframe index 2 of page 25.
    EXPECT_EQ(gPage25Clears, (std::vector<uint32_t>{0, 0}));
}

TEST_F(AwtBookkeepingTest, AlmanacDueInTheFrameOfItsPage)
{
    VlModeRecordOf(data_)->loop.preSnapFixDone = 1;
    data_->almanacRequestMask = Prn(3) | Prn(30);  // subframe 5 page 3, subframe 4 page 8
    data_->ionosphereDownload = 1;                 // subframe 4 page 18
    struct Case {
        uint32_t seconds;
        uint32_t due4;
        uint32_t due5;
    };
    // 60 and 89 s lie in frame 2, page 3, so subframe 5 is due for the whole frame and no longer
    // at 90 s. 210 / 30 = 7 gives page 8 for PRN 30, 510 / 30 = 17 gives page 18, and 720 / 30 =
    // 24 gives page 25, due in both. Page 1 is needed by nobody.
    const Case cases[] = {{60, 0, 1}, {89, 0, 1}, {90, 0, 0}, {210, 1, 0}, {510, 1, 0}, {720, 1, 1}, {0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        Capture(c.seconds, 0);
        CalculateCurrentPage(data_);
        UpdateAlmanacFlags(data_);
        EXPECT_EQ(Channels().subframeDue[3], c.due4);
        EXPECT_EQ(Channels().subframeDue[4], c.due5);
    }
}

TEST_F(AwtBookkeepingTest, TlmDueOnlyWithoutEphemerisNeeds)
{
    data_->tlmRequestMask = Prn(1) | Prn(2) | Prn(3) | Prn(32);
    data_->subframeRequestMask[2] = Prn(2);
    // PRN 32 loses its TLM through the first word and PRN 2 through the third, so a need in a
    // single word is enough to hold TLM back. PRN 5 never asked for TLM and must not appear in the
    // result.
    data_->subframeRequestMask[0] = Prn(32) | Prn(5);
    EXPECT_EQ(CheckAndUpdateTlmFlags(data_), 0);
    EXPECT_EQ(Channels().tlmDueMask, Prn(1) | Prn(3));
}

TEST_F(AwtBookkeepingTest, TlmNeedSetterIgnoresPrnsOutsideTheRange)
{
    data_->tlmRequestMask = Prn(4);
    // PRN 0 and those above 32 have no bit in a 32-bit word. Setting and clearing are both tried,
    // and the need of PRN 4 must survive.
    for (uint8_t prn : {uint8_t{0}, uint8_t{33}, uint8_t{255}}) {
        VlAgpsReqTlmFlagForSatSet(data_, prn, 1);
        VlAgpsReqTlmFlagForSatSet(data_, prn, 0);
        EXPECT_EQ(data_->tlmRequestMask.load(), Prn(4)) << int(prn);
    }
    VlAgpsReqTlmFlagForSatSet(data_, 1, 1);
    VlAgpsReqTlmFlagForSatSet(data_, 4, 0);
    EXPECT_EQ(data_->tlmRequestMask.load(), Prn(1));
}

TEST_F(AwtBookkeepingTest, SnapMaskFromWhatIsDue)
{
    struct Case {
        const char* name;
        uint32_t due[5];
        uint32_t tlmDue;
        uint8_t downloadTaken;
        uint16_t mask;
    };
    // The tracking bit 0x1 is in each result. A due subframe or page adds 0x400, and TLM adds 0x8
    // unless a subframe is due, so 0x401 and not 0x409. A download taken before adds 0x100, giving
    // 0x109 together with TLM.
    const Case cases[] = {
        {"nothing", {0, 0, 0, 0, 0}, 0, 0, 0x1},
        {"subframe 2", {0, 4, 0, 0, 0}, 0, 0, 0x401},
        {"page", {0, 0, 0, 0, 1}, 0, 0, 0x401},
        {"tlm", {0, 0, 0, 0, 0}, 8, 0, 0x9},
        {"tlm waits for the subframes", {1, 0, 0, 0, 0}, 8, 0, 0x401},
        {"after a download", {0, 0, 0, 0, 0}, 0, 1, 0x101},
        {"after a download with tlm", {0, 0, 0, 0, 0}, 8, 1, 0x109},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t k = 0; k < 5; ++k) Channels().subframeDue[k] = c.due[k];
        Channels().tlmDueMask = c.tlmDue;
        Awt().downloadSnapTaken = c.downloadTaken;
        // Starts with all bits set, so a step that merely added bits to the old mask would fail.
        data_->multiSnapMask = 0xFFFF;
        EXPECT_EQ(CheckAndUpdateSnapMask(data_), 0);
        EXPECT_EQ(data_->multiSnapMask, c.mask);
        // The flag is used up by one call: it marks a single cycle after a download and must not
        // mark the next one as well.
        EXPECT_EQ(Awt().downloadSnapTaken, 0);
    }
}

// Sets up a cycle in which PRN 17 is a candidate: predicted from the almanac, needing subframe 2,
// not found, with the job idle. Each test then changes one condition and looks at the answer.
class NcfixRuleTest : public AwtBookkeepingTest {
protected:
    void SetUp() override
    {
        AwtBookkeepingTest::SetUp();
        // Distinct intervals so the satellite count shows: n -> 100 + n.
        for (uint32_t n = 3; n <= 14; ++n) data_->ncfixInterval[n - 3] = 100 + n;
        // The limit is held in radians while list elevations use 65535 for 90 degrees, so the rule
        // has to convert before comparing.
        data_->active.elevationLimit = 10.0 * 3.14159265358979323846 / 180.0;  // 7281 in elevation units
        Awt().ncfixJobIdle = 1;
        Capture(20000, 0);
        data_->subframeRequestMask[1] = Prn(17);
    }
    // `count` ephemeris-predicted satellites at the elevation, then PRN 17 from the almanac.
    void Sky(uint32_t count, uint16_t elevation)
    {
        data_->snapRequest.aiding = AgpsAiding{};
        for (uint32_t i = 0; i < count; ++i) Add(static_cast<uint8_t>(i + 1), 0x01, elevation);
        Add(17, 0x08, 100);
    }
    // The nanoseconds are set as late as possible. For 103 s the true gap to the capture is little
    // more than 102 s, so a rule that took fractions into account would say no where the tests
    // expect yes.
    void LastNcfixSecondsAgo(uint32_t seconds)
    {
        Awt().lastNcfixTime = AgpsTime{.week = kWeek, .seconds = 20000 - seconds, .nanoseconds = 999999999};
    }
};

TEST_F(NcfixRuleTest, IntervalBySatellitesAboveTheMask)
{
    struct Case {
        uint32_t count;
        uint16_t elevation;
        uint32_t interval;  // s that apply
    };
    // 10 degrees = 65535 / 90 x 10 = 7281.7 -> limit 7281; "above" is strict.
    const Case cases[] = {{0, 30000, 103},  {2, 30000, 103}, {3, 30000, 103},  {5, 30000, 105}, {8, 7282, 108},
                          {8, 7281, 103},   {14, 30000, 114}, {15, 30000, 114}, {16, 20000, 114}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " at " << c.elevation);
        Sky(c.count, c.elevation);
        LastNcfixSecondsAgo(c.interval);  // whole seconds: nanoseconds ignored
        EXPECT_TRUE(FmAwtNcfixWanted(data_));
        LastNcfixSecondsAgo(c.interval - 1);
        EXPECT_FALSE(FmAwtNcfixWanted(data_));
    }
}

TEST_F(NcfixRuleTest, WhoQualifies)
{
    struct Case {
        const char* name;
        uint8_t uhs;
        uint8_t idle;
        uint32_t needed;
        uint32_t found;
        uint32_t recheck;
        bool expected;
    };
    // The fourth satellite count gives an interval of 104 s and the last capture is 1000 s back,
    // so time never stands in the way here. The recheck mask overrides the found mask, as the last
    // two rows show.
    const Case cases[] = {
        {"candidate", 0, 1, Prn(17), 0, 0, true},
        {"ultra-high sensitivity", 1, 1, Prn(17), 0, 0, false},
        {"job still running", 0, 0, Prn(17), 0, 0, false},
        {"no ephemeris needed", 0, 1, 0, 0, 0, false},
        {"needed by another satellite only", 0, 1, Prn(1), 0, 0, false},  // PRN 1 is ephemeris-predicted
        {"already found", 0, 1, Prn(17), Prn(17), 0, false},
        {"found by a start mode, searched again", 0, 1, Prn(17), Prn(17), Prn(17), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sky(4, 30000);
        LastNcfixSecondsAgo(1000);
        VlModeRecordOf(data_)->ultraHighSensitivity = c.uhs;
        Awt().ncfixJobIdle = c.idle;
        data_->subframeRequestMask[1] = c.needed;
        Awt().ncfixFoundMask = c.found;
        Awt().ncfixRecheckMask = c.recheck;
        EXPECT_EQ(FmAwtNcfixWanted(data_), c.expected);
        // The snap mask must come to the same answer, since its NCFIX bit is what makes the
        // capture happen.
        CheckAndUpdateSnapMask(data_);
        EXPECT_EQ((data_->multiSnapMask & FM_AWT_MASK_NCFIX) != 0, c.expected);
    }
}

TEST_F(NcfixRuleTest, FirstCandidateAloneDecides)
{
    // Interval 0 for no count: a zero interval always asks.
    data_->ncfixInterval[1] = 0;  // 4 satellites
    Sky(4, 30000);
    LastNcfixSecondsAgo(0);
    EXPECT_TRUE(FmAwtNcfixWanted(data_));
    // Interval not elapsed for the first candidate: a later one changes nothing.
    data_->ncfixInterval[1] = 104;
    // PRN 18 is added behind PRN 17, and its low elevation leaves the count at 4. With 50 s
    // elapsed of 104, the answer stays no although there are now two candidates.
    Add(18, 0x08, 100);
    data_->subframeRequestMask[0] = Prn(18);
    LastNcfixSecondsAgo(50);
    EXPECT_FALSE(FmAwtNcfixWanted(data_));
}

TEST_F(AwtBookkeepingTest, EphemerisAndTlmNeedsFollowTheAidingManager)
{
    ASSERT_NE(data_->adm, nullptr);
    Add(3, 0x01);
    Add(7, 0x01);
    Add(9, 0x08);
    const uint32_t visible = Prn(3) | Prn(7) | Prn(9);
    // What the manager says of each visible satellite (independent lookup).
    AgpsTime now{};
    VlTimeSystemGet(&now);
    uint32_t ephemerisWanted = 0;
    uint32_t tlmWanted = 0;
    // The expected needs are asked from the manager, one satellite at a time, instead of being
    // written down, so the test holds whatever aiding the rig's manager contains.
    for (uint8_t prn : {uint8_t{3}, uint8_t{7}, uint8_t{9}}) {
        uint32_t out = 0;
        AdmIsUpdateRequired(data_->adm, VL_AIDING_TYPE_EPHEMERIS, &now, &out, Prn(prn));
        if (out != 0) ephemerisWanted |= Prn(prn);
        out = 0;
        AdmIsUpdateRequired(data_->adm, VL_AIDING_TYPE_TLM, &now, &out, Prn(prn));
        if (out != 0) tlmWanted |= Prn(prn);
    }
    // PRN 20 is below the horizon: loses its needs. PRN 7 is part-way.
    data_->subframeRequestMask[0] = Prn(20);
    // With subframes 1 and 2 already collected, PRN 7 has just the third left. The update must not
    // ask again for all three, which would throw away that progress.
    data_->subframeRequestMask[2] = Prn(7) | Prn(20);
    data_->tlmRequestMask = Prn(20);
    data_->active.aidingDisable = 0;
    FmUpdateReqEphemerisFlags(data_);
    FmUpdateReqTlmFlags(data_);
    for (uint32_t k = 0; k < 3; ++k) {
        const uint32_t w = data_->subframeRequestMask[k].load();
        EXPECT_EQ(w & ~visible, 0u) << k;
        // Satellites the manager wants and that were not collecting get all three.
        EXPECT_EQ(w & (ephemerisWanted & ~Prn(7)), ephemerisWanted & ~Prn(7)) << k;
    }
    // The remaining need of PRN 7 lasts just as long as the manager still wants its ephemeris.
    const uint32_t keptFor7 = (ephemerisWanted & Prn(7)) != 0 ? Prn(7) : 0;
    EXPECT_EQ(data_->subframeRequestMask[0].load() & Prn(7), 0u);
    EXPECT_EQ(data_->subframeRequestMask[1].load() & Prn(7), 0u);
    EXPECT_EQ(data_->subframeRequestMask[2].load() & Prn(7), keptFor7);
    EXPECT_EQ(data_->tlmRequestMask.load(), tlmWanted);
    // Disabled types are left alone.
    data_->active.aidingDisable = 0x2 | 0x400;
    // PRNs 20 and 21 are not in the aiding list, so an update that ran would clear these needs.
    // Their survival shows that the disabled types were skipped.
    data_->subframeRequestMask[1] = Prn(20);
    data_->tlmRequestMask = Prn(21);
    FmUpdateReqEphemerisFlags(data_);
    FmUpdateReqTlmFlags(data_);
    EXPECT_EQ(data_->subframeRequestMask[1].load(), Prn(20));
    EXPECT_EQ(data_->tlmRequestMask.load(), Prn(21));
}

// Each thread owns half of the satellites and checks its own bit right after
// changing it; a read-modify-write that is not atomic loses the other
// thread's changes and trips the check.
TEST(AwtMaskRace, BitChangesOfTwoThreadsNeverUndoEachOther)
{
    auto* p = new VlAgpsData();
    constexpr int kRounds = 200000;
    std::atomic<uint32_t> lost{0};
    std::atomic<int> ready{0};
    auto worker = [&](uint8_t firstPrn) {
        ready.fetch_add(1);
        // Waits until both threads are here, so that their loops overlap instead of one finishing
        // before the other has started.
        while (ready.load() < 2) {
        }
        for (int i = 0; i < kRounds; ++i) {
            // The first thread gets PRNs 1 to 16 and the second 17 to 32: separate bits in the
            // same words, so a failed check cannot come from the other thread rightly changing
            // that bit.
            const auto prn = static_cast<uint8_t>(firstPrn + i % 16);
            // 16 and 3 share no factor, so 48 rounds go through each pairing of a thread's
            // satellites with the three subframes.
            const auto subframe = static_cast<uint32_t>(i % 3);
            VlAgpsReqFlagForSatSet(p, prn, subframe, 1);
            VlAgpsReqTlmFlagForSatSet(p, prn, 1);
            if (IsSatReq(p, prn, subframe) != 1 || IsSatTlmReq(p, prn) != 1) lost.fetch_add(1);
            VlAgpsReqFlagForSatSet(p, prn, subframe, 0);
            VlAgpsReqTlmFlagForSatSet(p, prn, 0);
            if (IsSatReq(p, prn, subframe) != 0 || IsSatTlmReq(p, prn) != 0) lost.fetch_add(1);
        }
    };
    std::thread a(worker, uint8_t{1});
    std::thread b(worker, uint8_t{17});
    // Both threads must have ended before the masks are read and the data is deleted, because the
    // workers use them and the counters by reference.
    a.join();
    b.join();
    EXPECT_EQ(lost.load(), 0u);
    // Each round clears what it set, so a bit left over here is a clear that was lost.
    for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(p->subframeRequestMask[k].load(), 0u);
    EXPECT_EQ(p->tlmRequestMask.load(), 0u);
    delete p;
}

}  // namespace
