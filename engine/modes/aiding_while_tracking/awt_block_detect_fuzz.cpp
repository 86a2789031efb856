// libFuzzer target: a download capture's block as the chip delivers it (the
// correlator strip of the block) with the detections of the block, through
// the block's detection and strip saving of every capture kind: no crash,
// no read past the strip, no write past a strip slot.
// Input: a byte of capture kind (almanac, TLM, ephemeris) and half-range
// factor, a byte of block index and channel count, four bytes per channel
// (PRN, code phase, Doppler, status and SNR), then strip bytes repeated to
// fill the block's strip.
// fuzz-seeds: engine/modes/aiding_while_tracking/testdata/awt_block_*.bin
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/acquisition/strip_cut.h"
#include "engine/acquisition/strip_nc.h"
#include "engine/core/snap_service.h"
#include "engine/modes/aiding_while_tracking/awt_block_detect.h"
#include "engine/modes/aiding_while_tracking/awt_state.h"
#include "engine/modes/aiding_while_tracking/download_channels.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/runtime/os/os_log.h"
#include "engine/testing/fuzz_bytes.h"

extern "C" int __android_log_set_minimum_priority(int priority);

namespace {

constexpr uint8_t kGates = 15;
constexpr uint32_t kSamples = 256;  // one 512-ms block of 2-ms samples
constexpr uint32_t kMaxChannels = 8;

const FmServiceOutput kQuiet = {
    .sendStatus = [](VlAgpsData*, const char*) -> int32_t { return 0; },
    .sendNotification = [](VlAgpsData*, int32_t) -> int32_t { return 0; },
    .wakeMaintenance = [](VlAgpsData*) -> int32_t { return 0; },
    .wakeFlowManager = [](VlAgpsData*) -> int32_t { return 0; },
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    __android_log_set_minimum_priority(VL_OS_LOG_FATAL);
    gFmServiceOutput = &kQuiet;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::unique_ptr<VlAgpsData> record = std::make_unique<VlAgpsData>();
    static std::vector<uint8_t> pad(std::max(STCNC_MemSize(), CutStripMngr_MemSize()));
    if (size < 2) return 0;
    VlAgpsData* p = record.get();
    const uint32_t kind = data[0] % 3;
    const uint32_t factor = (data[0] >> 2) % 2 + 1;
    const uint32_t block = (data[1] & 0x0F) % 11;
    const uint32_t hw = std::min<uint32_t>((data[1] >> 4) % kMaxChannels + 1, (size - 2) / 4);
    if (hw == 0) return 0;
    for (FmStripJobSlot& slot : p->strips.slots) {
        slot.job.state = 0;
        slot.prn = 0;
    }
    VlAwtStateReset();
    VlDownloadChannelsReset(p);
    p->workPad = pad.data();
    p->workPadSize = static_cast<uint32_t>(pad.size());
    p->workPadRemaining = p->workPadSize;
    p->agcByte = 0;
    FmSnapRequest& r = p->snapRequest;
    r = FmSnapRequest{};
    r.snapKind = 1;
    r.snapLength = kind == 1 ? 1344 : 5320;
    r.blockLength = 512;
    r.geometry.corr.rangeGates = kGates;
    r.geometry.corr.timeSampleMs = 2;
    r.noiseReferencePrn = 33;
    r.channelCount = static_cast<uint16_t>(hw);
    VlModeRecordOf(p)->track.requestIntegrationMs = 512;
    VlModeRecordOf(p)->track.halfRangesFactor = static_cast<uint16_t>(factor);
    RawResults& set = p->currentResults;
    set = RawResults{};
    VlDownloadChannelState& d = *VlDownloadChannelsOf(p);
    d.captureSubframeIndex = static_cast<uint8_t>(kind == 2 ? data[0] % 5 : 3);
    d.subframeDue[d.captureSubframeIndex] = 0xFFFFFFFFu;
    d.tlmDueMask = 0xFFFFFFFFu;
    d.predictedChannelCount = hw;
    for (uint32_t c = 0; c < hw; ++c) {
        const uint8_t* e = data + 2 + 4 * c;
        FmSnapChannel& ch = r.channels[c];
        ch.prn = static_cast<uint32_t>(e[0] % 40);
        ch.codePhase = e[1] * 4.0;
        ch.doppler = static_cast<float>(static_cast<int8_t>(e[2])) * 40.0f;
        ch.rangeMigration = static_cast<int16_t>(static_cast<int8_t>(e[3]) * 200);
        SVDataCoarse& m = set.measurements[set.count++];
        m.prn = static_cast<uint8_t>(ch.prn);
        m.status = static_cast<int16_t>(e[3] % 6);
        m.snr = static_cast<float>(e[3] >> 3);
        m.codePhase = static_cast<float>(ch.codePhase + (e[2] % 16) * 0.5);
        m.doppler = ch.doppler + static_cast<float>(e[1] % 64);
        if (ch.prn >= 1 && ch.prn <= 32) VlAwtStateOf(p)->lastDetection[ch.prn - 1] = m;
    }
    // Exactly one block's strip, so a read past it is caught.
    const size_t head = 2 + 4 * hw;
    std::vector<uint8_t> strip(kSamples * hw * kGates * 2);
    if (size > head) {
        VlFuzzFillRepeated(strip.data(), strip.size(), data + head, size - head);
    }
    VlAwtState& a = *VlAwtStateOf(p);
    a.blockStrip = strip.data();
    for (uint32_t b = 0; b <= block; b += std::max<uint32_t>(block, 1)) {
        a.blockIndex = static_cast<uint16_t>(b);
        p->blockCounter = static_cast<uint16_t>(b);
        switch (kind) {
            case 0:
                vlawt::AWTDetectSatellites(nullptr, p, 0);
                vlawt::SaveCodePhase(nullptr, p, 0);
                break;
            case 1:
                vlawt::AWTDetectSatellites(nullptr, p, 0);
                vlawt::SaveCodePhaseForTlm(nullptr, p, 0);
                break;
            default:
                vlawt::DetectSatellitesWithoutEphemeris(nullptr, p, 0);
                vlawt::SaveEphemerisCodePhase(nullptr, p, 0);
                break;
        }
        if (block == 0) break;
    }
    return 0;
}
