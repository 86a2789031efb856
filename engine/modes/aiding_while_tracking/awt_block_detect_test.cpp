// Strip saving of the download captures: each block's prompt strip lands at
// its block's place in the satellite's slot (checked against the strip the
// test wrote, sample by sample), the slot header is filled on block 0, a
// fading ephemeris satellite goes on at its last detection, and the
// satellites the capture is not meant for get no slot.
#include "engine/modes/aiding_while_tracking/awt_block_detect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/acquisition/strip_cut.h"
#include "engine/acquisition/strip_nc.h"
#include "engine/core/strip_slots.h"
#include "engine/modes/aiding_while_tracking/awt_state.h"
#include "engine/modes/aiding_while_tracking/download_channels.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/selection/mode_test_rig.h"

namespace {

// The strip slots emptied (the record holds atomics: no assignment).
inline void ClearStrips(FmStripState& s)
{
    // The fields are reset one by one. Clearing job.state is what frees a slot, because SlotOf and
    // ClaimedSlots count a slot as taken when its state is nonzero.
    for (FmStripJobSlot& slot : s.slots) {
        slot.job.state = 0;
        slot.job.cancel = 0;
        slot.job.type = 0;
        slot.prn = 0;
        slot.startTime = AgpsTime{};
        slot.dopplerCorrection = 0.0f;
        // Zeroed samples let ExpectEmptyBlock tell a block nobody wrote from a written one, and
        // keep strips of an earlier case from passing as new ones.
        std::memset(slot.blocks, 0, sizeof slot.blocks);
    }
    s.downloadingCount = 0;
    for (FmDownloadingSat& d : s.downloading) d = FmDownloadingSat{};
}

constexpr uint8_t kGates = 15;
constexpr uint32_t kSamples = 256;  // 512 ms of 2-ms samples
// Lies outside PRN 1-32, so no bit of the 32-bit satellite masks can stand for it.
constexpr uint8_t kNoise = 33;

// The test's own strip values: I and Q of a time sample of a block.
int8_t StripI(uint32_t t, uint32_t block)
{
    // The remainder is made signed before 50 is taken off, so the value runs from -50 to 50 and
    // fits int8_t. For t = 10 and block 1 it is 83 - 50 = 33. Each further block shifts the
    // remainder by 13 modulo 101, so a sample never equals the same sample of the neighbouring
    // block.
    return static_cast<int8_t>(static_cast<int32_t>((t * 7 + block * 13) % 101) - 50);
}
int8_t StripQ(uint32_t t, uint32_t block)
{
    return static_cast<int8_t>(static_cast<int32_t>((t * 3 + block * 29) % 89) - 44);
}

// Drives the block states directly on the shared record. A test sets channels, then a synthetic
// strip, then detections, calls a state, and looks at the slots and headers it left. The order
// matters: BlockStrip sizes the strip by the channel count of the request. Because the detections
// are written by hand, strip saving is tested apart from the correlation, which only a few tests
// run.
class AwtBlockDetect : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        VlAwtStateReset();
        VlDownloadChannelsReset(data_);
        ClearStrips(data_->strips);
        // Sized for the larger of the two memory needs, not their sum, with 4096 bytes to spare.
        // It has to be assigned before its data pointer goes into the record, as assign may move
        // the buffer.
        pad_.assign(std::max(STCNC_MemSize(), CutStripMngr_MemSize()) + 4096, 0);
        savedPad_ = data_->workPad;  // the engine's own pad, given back at the end
        savedPadSize_ = data_->workPadSize;
        savedPadRemaining_ = data_->workPadRemaining;
        data_->workPad = pad_.data();
        data_->workPadSize = static_cast<uint32_t>(pad_.size());
        data_->workPadRemaining = data_->workPadSize;
        data_->agcByte = 0;
        FmSnapRequest& r = data_->snapRequest;
        r = FmSnapRequest{};
        r.snapKind = 1;
        // At 512 ms a block, 5320 ms make ten full blocks and a last one of 200 ms. The tests use
        // only the first few, which are all full length.
        r.snapLength = 5320;
        r.blockLength = 512;
        r.geometry.corr.rangeGates = kGates;
        r.geometry.corr.timeSampleMs = 2;
        // The almanac test expects exactly these seconds and nanoseconds back in the slot's start
        // time.
        r.startStamp = VlHardwareTimeRef{.ticks = 3, .week = 2300, .seconds = 100002, .nanoseconds = 800000000};
        r.noiseReferencePrn = kNoise;
        VlModeRecordOf(data_)->track.requestIntegrationMs = 512;
    }
    // The record outlives the fixture while pad_ does not, so the saved pointer and sizes go back
    // before the base class tears down; otherwise the record would point at freed memory.
    void TearDown() override
    {
        data_->workPad = static_cast<decltype(data_->workPad)>(savedPad_);
        data_->workPadSize = savedPadSize_;
        data_->workPadRemaining = savedPadRemaining_;
        VlAwtStateReset();
        VlModeTest::TearDown();
    }
    // Replaces the channel list. Code phase and Doppler depend on the PRN, so a mix-up of channels
    // shows: PRN 5 gets 105 and 1005, PRN 9 gets 109 and 1009. The noise reference must be passed
    // like any other channel.
    void Channels(std::initializer_list<uint8_t> prns)
    {
        FmSnapRequest& r = data_->snapRequest;
        r.channelCount = 0;
        for (uint8_t prn : prns) {
            FmSnapChannel& ch = r.channels[r.channelCount++];
            ch = FmSnapChannel{};
            ch.prn = prn;
            ch.doppler = 1000.0f + prn;
            ch.codePhase = 100.0 + prn;
            ch.rangeMigration = 32767;
        }
    }
    // The block's strip: every gate of every channel holds the sample's
    // value, so the cut, whatever gates it weighs, is that value.
    void BlockStrip(uint32_t block)
    {
        const uint16_t channels = data_->snapRequest.channelCount;
        strip_.assign(kSamples * channels * kGates * 2, 0);
        for (uint32_t t = 0; t < kSamples; ++t)
            for (uint32_t c = 0; c < channels; ++c)
                for (uint32_t g = 0; g < kGates; ++g) {
                    const size_t e = 2 * ((t * channels + c) * kGates + g);
                    strip_[e] = static_cast<uint8_t>(StripQ(t, block));
                    strip_[e + 1] = static_cast<uint8_t>(StripI(t, block));
                }
        VlAwtState& a = *VlAwtStateOf(data_);
        a.blockIndex = static_cast<uint16_t>(block);
        // The state keeps a bare pointer into strip_, so it must be set again whenever strip_ is
        // refilled or resized.
        a.blockStrip = strip_.data();
    }
    void Detections(std::initializer_list<SVDataCoarse> ms)
    {
        // The whole set is replaced and the given order kept, so an empty list means that nothing
        // was detected and tests may index measurements by position.
        RawResults& set = data_->currentResults;
        set = RawResults{};
        for (const SVDataCoarse& m : ms) set.measurements[set.count++] = m;
    }
    // Builds a detection relative to what Channels set: code phase 3.5 below the channel's,
    // Doppler off by dopplerOffset. Found(5, 0, 20, 12.5) has code phase 101.5 and Doppler 1017.5,
    // against 105 and 1005 of the channel.
    static SVDataCoarse Found(uint8_t prn, int16_t status, float snr, float dopplerOffset)
    {
        SVDataCoarse m{};
        m.prn = prn;
        m.status = status;
        m.snr = snr;
        m.codePhase = static_cast<float>(100.0 + prn - 3.5);
        m.doppler = 1000.0f + prn + dopplerOffset;
        return m;
    }
    // Finds the claimed slot of a satellite, or -1. The state is tested as well as the PRN, so a
    // PRN left in a free slot does not count.
    int32_t SlotOf(uint8_t prn) const
    {
        for (int32_t i = 0; i < FM_STRIP_SLOTS; ++i) {
            const FmStripJobSlot& s = data_->strips.slots[i];
            if (s.job.state.load() != 0 && s.prn == prn) return i;
        }
        return -1;
    }
    uint32_t ClaimedSlots() const
    {
        uint32_t n = 0;
        for (const FmStripJobSlot& s : data_->strips.slots) n += s.job.state.load() != 0 ? 1 : 0;
        return n;
    }
    void ExpectBlock(int32_t slot, uint32_t block, uint32_t pattern)
    {
        const auto* out = reinterpret_cast<const ComplexS8*>(data_->strips.slots[slot].blocks[block]);
        for (uint32_t t = 0; t < kSamples; ++t) {
            ASSERT_EQ(out[t].re, StripI(t, pattern)) << "block " << block << " sample " << t;
            ASSERT_EQ(out[t].im, StripQ(t, pattern)) << "block " << block << " sample " << t;
        }
    }
    // Holds only if ClearStrips ran before, as SetUp does.
    void ExpectEmptyBlock(int32_t slot, uint32_t block)
    {
        const uint8_t* b = data_->strips.slots[slot].blocks[block];
        for (int32_t i = 0; i < FM_STRIP_BLOCK_BYTES; ++i) ASSERT_EQ(b[i], 0) << block;
    }

    std::vector<uint8_t> pad_;
    void* savedPad_ = nullptr;
    uint32_t savedPadSize_ = 0;
    uint32_t savedPadRemaining_ = 0;
    std::vector<uint8_t> strip_;
};

TEST_F(AwtBlockDetect, AlmanacStripsAreAppendedBlockByBlock)
{
    Channels({5, 9, kNoise});
    VlAwtStateOf(data_)->currentPage = 7;
    VlDownloadChannelsOf(data_)->captureSubframeIndex = 4;
    VlDownloadChannelsOf(data_)->pseudoRange[4] = 21000000.0f;
    for (uint32_t b = 0; b < 3; ++b) {
        BlockStrip(b);
        // PRN 9 has status 3 and a weaker SNR and must still get a strip, so status 0 is not the
        // only one accepted.
        Detections({Found(5, 0, 20.0f, 12.5f), Found(9, 3, 11.0f, -4.0f), Found(kNoise, 0, 3.0f, 0.0f)});
        EXPECT_EQ(vlawt::SaveCodePhase(nullptr, data_, 0), 0) << b;
    }
    EXPECT_EQ(ClaimedSlots(), 2u);  // the noise reference gets none
    const int32_t s = SlotOf(5);
    ASSERT_GE(s, 0);
    const FmStripJobSlot& slot = data_->strips.slots[s];
    const VlAwtState::SlotHeader& h = VlAwtStateOf(data_)->slotHeaders[s];
    // The counter is the number of blocks appended: blocks 0, 1 and 2 leave it at 3.
    EXPECT_EQ(h.blockCounter, 3);
    EXPECT_EQ(h.page, 7);
    EXPECT_EQ(h.subframeIndex, 4);
    // The pseudorange is indexed by PRN - 1, so entry 4 belongs to PRN 5.
    EXPECT_FLOAT_EQ(h.pseudoRange, 21000000.0f);
    // The correction is detected minus channel Doppler, 1017.5 - 1005 = 12.5.
    EXPECT_FLOAT_EQ(slot.dopplerCorrection, 12.5f);
    EXPECT_EQ(slot.startTime.seconds, 100002u);
    EXPECT_EQ(slot.startTime.nanoseconds, 800000000u);
    // Comparing block b with pattern b proves the order too: a strip written to its neighbour's
    // place would differ in every sample.
    for (uint32_t b = 0; b < 3; ++b) ExpectBlock(s, b, b);
    ExpectEmptyBlock(s, 3);
    const int32_t weak = SlotOf(9);
    ASSERT_GE(weak, 0);
    EXPECT_FLOAT_EQ(data_->strips.slots[weak].dopplerCorrection, -4.0f);
    EXPECT_EQ(VlAwtStateOf(data_)->slotHeaders[weak].blockCounter, 3);
}

// Each case spoils one property of a detection that would otherwise get a strip, so a failure
// points at a single rule.
TEST_F(AwtBlockDetect, AlmanacDetectionsThatGetNoStrip)
{
    struct Case {
        const char* what;
        SVDataCoarse m;
        bool zeroChannelCodePhase;
    };
    SVDataCoarse noChannel = Found(5, 0, 20.0f, 0.0f);
    noChannel.prn = 12;
    const Case cases[] = {
        {"not found", Found(5, 2, 20.0f, 0.0f), false},
        {"status 4", Found(5, 4, 20.0f, 0.0f), false},
        {"no SNR", Found(5, 0, 0.0f, 0.0f), false},
        {"channel without code phase", Found(5, 0, 20.0f, 0.0f), true},
        {"no channel", noChannel, false},
        {"noise reference", Found(kNoise, 0, 20.0f, 0.0f), false},
    };
    for (const Case& c : cases) {
        ClearStrips(data_->strips);
        Channels({5, kNoise});
        // Channels runs afresh for each case, so the zero code phase does not carry over to the
        // next one.
        if (c.zeroChannelCodePhase) data_->snapRequest.channels[0].codePhase = 0.0;
        BlockStrip(0);
        Detections({c.m});
        vlawt::SaveCodePhase(nullptr, data_, 0);
        EXPECT_EQ(ClaimedSlots(), 0u) << c.what;
    }
}

TEST_F(AwtBlockDetect, TlmStripsOnlyForTheTlmDueSatellites)
{
    Channels({5, 9, 14, kNoise});
    VlDownloadChannelsOf(data_)->tlmDueMask = (1u << 4) | (1u << 13);  // PRN 5 and 14
    BlockStrip(0);
    // Status 4 is used for TLM; PRN 9 is not due; status 1 is skipped.
    Detections({Found(5, 4, 15.0f, 2.0f), Found(9, 0, 30.0f, 0.0f), Found(14, 1, 30.0f, 0.0f)});
    EXPECT_EQ(vlawt::SaveCodePhaseForTlm(nullptr, data_, 0), 0);
    EXPECT_EQ(ClaimedSlots(), 1u);
    const int32_t s = SlotOf(5);
    ASSERT_GE(s, 0);
    // The second block brings a detection of PRN 5 alone, now with status 0. It must go on in the
    // slot claimed on block 0 rather than start a new one.
    BlockStrip(1);
    Detections({Found(5, 0, 15.0f, 2.0f)});
    EXPECT_EQ(vlawt::SaveCodePhaseForTlm(nullptr, data_, 0), 0);
    EXPECT_EQ(VlAwtStateOf(data_)->slotHeaders[s].blockCounter, 2);
    ExpectBlock(s, 0, 0);
    ExpectBlock(s, 1, 1);
}

TEST_F(AwtBlockDetect, FadingEphemerisSatelliteGoesOnAtItsLastDetection)
{
    Channels({5, 6, 20, kNoise});
    VlDownloadChannelState& d = *VlDownloadChannelsOf(data_);
    d.captureSubframeIndex = 1;
    d.subframeDue[1] = (1u << 4) | (1u << 19);  // PRN 5 and the NCFIX find 20; 6 is not due
    d.predictedChannelCount = 2;
    // The channels follow the set-up's order: PRN 5 and 6 are the two predicted ones, PRN 20 the
    // one NCFIX find, and the noise reference comes last.
    d.ncfixChannelCount = 1;
    d.pseudoRange[19] = 22000000.0f;
    // PRN 20 was not detected on block 0: its Doppler offset comes from the download list.
    RawResults& list = VlAutonomousOf(data_)->download.list;
    list = RawResults{};
    list.measurements[0] = Found(20, 0, 20.0f, 30.0f);
    list.count = 1;
    VlAwtState& a = *VlAwtStateOf(data_);
    BlockStrip(0);
    Detections({Found(5, 0, 25.0f, 7.0f), Found(6, 0, 25.0f, 0.0f)});
    // Set by hand because the detection state, which keeps the last detections, is not run here.
    // Only PRN 5 gets one; PRN 20 stays without, which is why it has a slot but no samples at the
    // end.
    a.lastDetection[4] = data_->currentResults.measurements[0];
    EXPECT_EQ(vlawt::SaveEphemerisCodePhase(nullptr, data_, 0), 0);
    const int32_t s5 = SlotOf(5);
    const int32_t s20 = SlotOf(20);
    ASSERT_GE(s5, 0);
    ASSERT_GE(s20, 0);
    EXPECT_LT(SlotOf(6), 0);
    EXPECT_EQ(a.slotHeaders[s5].subframeIndex, 1);
    EXPECT_FLOAT_EQ(data_->strips.slots[s5].dopplerCorrection, 7.0f);
    // The list entry has Doppler 1050 and the channel 1020, hence 30 although block 0 has no
    // detection of PRN 20.
    EXPECT_FLOAT_EQ(data_->strips.slots[s20].dopplerCorrection, 30.0f);
    EXPECT_FLOAT_EQ(a.slotHeaders[s20].pseudoRange, 22000000.0f);
    // Block 1: PRN 5 fades, its strip goes on at the last code phase.
    BlockStrip(1);
    Detections({});
    EXPECT_EQ(vlawt::SaveEphemerisCodePhase(nullptr, data_, 0), 0);
    EXPECT_EQ(a.slotHeaders[s5].blockCounter, 2);
    ExpectBlock(s5, 0, 0);
    ExpectBlock(s5, 1, 1);
    // PRN 20 was never detected: no strip to cut.
    EXPECT_EQ(a.slotHeaders[s20].blockCounter, 0);
    ExpectEmptyBlock(s20, 0);
}

// Index 99 is none of the five subframes. Both states must return -8 before they claim a slot, and
// the machine must hand the same code to its caller.
TEST_F(AwtBlockDetect, EphemerisStatesRefuseATlmCapture)
{
    Channels({5, kNoise});
    VlDownloadChannelsOf(data_)->captureSubframeIndex = 99;
    BlockStrip(0);
    EXPECT_EQ(vlawt::SaveEphemerisCodePhase(nullptr, data_, 0), -8);
    EXPECT_EQ(vlawt::DetectSatellitesWithoutEphemeris(nullptr, data_, 0), -8);
    EXPECT_EQ(VlStateMachineRun(&kVlAwtProcessForSatellitesWithoutEphemerisMachine, data_, 0, nullptr, nullptr), -8);
    EXPECT_EQ(ClaimedSlots(), 0u);
}

TEST_F(AwtBlockDetect, DetectionRewritesTheDownloadingList)
{
    Channels({5, 6, kNoise});
    VlDownloadChannelState& d = *VlDownloadChannelsOf(data_);
    d.captureSubframeIndex = 0;
    d.subframeDue[0] = 1u << 4;
    d.predictedChannelCount = 2;
    // Stale entries are planted so that a state which merely adds to the list would fail the count
    // and PRN checks below.
    data_->strips.downloadingCount = 3;
    data_->strips.downloading[0] = FmDownloadingSat{.prn = 17, .snrClass = 30};
    BlockStrip(0);
    EXPECT_GE(vlawt::DetectSatellitesWithoutEphemeris(nullptr, data_, 0), 0);
    // The not-due channel is restored after the correlation.
    EXPECT_EQ(data_->snapRequest.channels[1].prn, 6u);
    // The list is what the block's detection found, nothing older.
    EXPECT_EQ(data_->strips.downloadingCount, data_->currentResults.count);
    for (uint32_t i = 0; i < data_->currentResults.count; ++i)
        EXPECT_EQ(data_->strips.downloading[i].prn, data_->currentResults.measurements[i].prn);
    // The entry just past the new count must be cleared as well, so nothing of the old list
    // lingers behind it.
    EXPECT_EQ(data_->strips.downloading[data_->currentResults.count].prn, 0);
}

// Four channels of 15 gates become two of 30. The power words of each pair stay in channel order:
// 10 and 11 for PRN 5, 12 and 13 for PRN 9.
TEST_F(AwtBlockDetect, HalfRangesFoldIntoOneChannel)
{
    FmSnapRequest& r = data_->snapRequest;
    Channels({5, 5, 9, 9});
    for (uint32_t i = 0; i < 4; ++i) r.channels[i].normalisation = static_cast<int32_t>(10 + i);
    vlawt::VlAwtFoldHalfRanges(r, 2);
    EXPECT_EQ(r.channelCount, 2);
    EXPECT_EQ(r.geometry.corr.rangeGates, 2 * kGates);
    EXPECT_EQ(r.channels[0].prn, 5u);
    EXPECT_EQ(r.channels[1].prn, 9u);
    EXPECT_EQ(r.channels[0].normalisation, 10);
    EXPECT_EQ(r.channels[0].normalisation2, 11);
    EXPECT_EQ(r.channels[1].normalisation, 12);
    EXPECT_EQ(r.channels[1].normalisation2, 13);
    VlModeRecordOf(data_)->track.halfRangesFactor = 2;
    // The folded request has 2 channels, but with factor 2 the hardware still delivers 2 * 2 = 4.
    EXPECT_EQ(vlawt::VlAwtStripChannels(data_), 4);
    vlawt::VlAwtFoldHalfRanges(r, 1);  // nothing to fold
    EXPECT_EQ(r.channelCount, 2);
}

TEST_F(AwtBlockDetect, FoldOnlyOnTheFirstBlock)
{
    Channels({5, 5, kNoise, kNoise});
    VlModeRecordOf(data_)->track.halfRangesFactor = 2;
    BlockStrip(0);
    // Folding leaves the byte count alone: 256 * 4 * 15 * 2 and 256 * 2 * 30 * 2 are both 30720,
    // so one buffer serves the calls before and after the fold.
    strip_.resize(kSamples * 4 * kGates * 2);
    VlAwtStateOf(data_)->blockStrip = strip_.data();
    vlawt::AWTDetectSatellites(nullptr, data_, 0);
    EXPECT_EQ(data_->snapRequest.channelCount, 2);
    EXPECT_EQ(data_->snapRequest.geometry.corr.rangeGates, 2 * kGates);
    // A second fold here would leave one channel of 60 gates; the unchanged counts below show that
    // later blocks keep the folded request.
    VlAwtStateOf(data_)->blockIndex = 1;
    vlawt::AWTDetectSatellites(nullptr, data_, 0);
    EXPECT_EQ(data_->snapRequest.channelCount, 2);
    EXPECT_EQ(data_->snapRequest.geometry.corr.rangeGates, 2 * kGates);
}

}  // namespace
