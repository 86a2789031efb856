// libFuzzer target: the fine-time stage on any strip the chip delivers and
// any detections of it: the cut of each block into the strip slots, then
// the HOW correlation, its consensus, the verification of the HOWs and the
// correction. No crash, no read past a block's strip (an exactly sized copy).
// Input: a byte of satellites (1 to 3) and options (a capture of two or
// three blocks: one or two correlation windows), per satellite 4 bytes (PRN,
// the channel's code start, the detected offset from it, SNR), then strip
// bytes, repeated to fill every block.
// fuzz-seeds: engine/modes/unified_hot_start/testdata/fts_*.bin
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/core/agps_init.h"
#include "engine/core/strip_slots.h"
#include "engine/core/subsystem_seams.h"
#include "engine/dsp/math_init.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/unified_hot_start/fine_time_how.h"
#include "engine/modes/unified_hot_start/fine_time_sync.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/os/os_log.h"
#include "engine/testing/fuzz_bytes.h"

extern "C" int __android_log_set_minimum_priority(int priority);

namespace {

VlAgpsData* s_data = nullptr;
std::vector<uint8_t> s_pristine;

// No chip behind the record: the time read fails as without one.
const VlModeSeams* FuzzSeams()
{
    static const VlModeSeams seams = [] {
        VlModeSeams s = kVlModeSeamsDefault;
        s.ftsStageFields = VlFtsOwnStageFields;
        s.getHardwareTime = [](VlAgpsData*, const VlHardwareTimeRef*, VlHardwareTimeRef*) -> int32_t { return -61; };
        s.ftsSnapCancel = [](VlAgpsData*) -> int32_t { return 0; };
        return s;
    }();
    return &seams;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    __android_log_set_minimum_priority(VL_OS_LOG_FATAL);
    static VlCoreSeams seams = kVlCoreSeamsDefault;
    seams.hardwareCreate2ndPhase = [](VlHardware*) -> int32_t { return 0; };
    gVlCoreSeams = &seams;
    if (VlMathInit() < 0) return 0;
    if (VlMemoryAllocateEx(&s_data, VlAgpsEngineBlockSize(), "FM", "agpsData", __FILE__, __LINE__) < 0) return 0;
    VlAgpsInit(s_data);
    s_pristine.assign(reinterpret_cast<uint8_t*>(s_data), reinterpret_cast<uint8_t*>(s_data) + sizeof(VlAgpsData));
    gVlModeSeams = FuzzSeams();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (s_data == nullptr || size < 2 || size > 65536) return 0;
    VlAgpsData* p = s_data;
    std::memcpy(static_cast<void*>(p), s_pristine.data(), s_pristine.size());
    VlFineTimeSyncReset(p);
    VlFineTimeHowResetAll(p);
    // The engine's own work pad serves the correlation.
    if (p->workPad == nullptr || p->workPadSize < VlFtsDetectHowMemSize()) return 0;

    const uint8_t head = data[0];
    // Few satellites and a short capture: every satellite in the set is a HOW
    // correlation over every window of the capture.
    const uint32_t satellites = 1 + head % 3;  // three: a far reference needs more than two
    const uint16_t blocks = (head & 0x08) != 0 ? 3 : 2;
    size_t at = 1;
    FmSnapRequest& r = p->snapRequest;
    r.snapKind = FM_FTS_SNAP_STRIPS;
    r.snapLength = FM_FTS_SNAP_MS;
    r.blockLength = FM_FTS_BLOCK_MS;
    r.phaseOffset = FM_FTS_START_OFFSET_S;
    r.geometry.corr.rangeGates = FM_FTS_GATES;
    r.geometry.corr.timeSampleMs = FM_FTS_SPAN_MS;
    r.startStamp = VlHardwareTimeRef{.ticks = 1, .week = 2400, .seconds = 200002, .nanoseconds = 0};
    r.aiding = AgpsAiding{};
    RawResults& set = p->currentResults;
    set = RawResults{};
    uint32_t n = 0;
    for (uint32_t i = 0; i < satellites && at + 4 <= size; ++i, at += 4) {
        const uint8_t prn = static_cast<uint8_t>(1 + data[at] % 32);
        FmSnapChannel& ch = r.channels[n];
        ch = FmSnapChannel{};
        ch.prn = prn;
        ch.doppler = static_cast<float>(static_cast<int8_t>(data[at]) * 40);
        ch.codePhase = data[at + 1] * 4.0;
        SVDataCoarse& m = set.measurements[n];
        m = SVDataCoarse{};
        m.prn = prn;
        m.doppler = ch.doppler + static_cast<float>(data[at + 2] & 7);
        // Anywhere from well before the channel's first gate to past its last.
        m.codePhase = static_cast<float>(ch.codePhase - static_cast<int8_t>(data[at + 2]) / 16.0);
        m.snr = static_cast<float>(data[at + 3]) / 4.0f;
        AgpsAidingEntry& e = r.aiding.entries[r.aiding.count++];
        e.prn = prn;
        e.pseudoRange = 2.0e7f + static_cast<float>(data[at + 3]) * 1.0e5f;
        ++n;
    }
    if (n == 0) return 0;
    r.noiseReferencePrn = 33;
    r.channelCount = static_cast<uint16_t>(n + ((head & 0x80) != 0 ? 1 : 0));
    set.count = static_cast<uint16_t>(n);
    if ((head & 0x40) != 0) p->aidingInfo.refLocationErrorM = 200000;
    VlFineTimeSyncOf(p)->noisePrn = 33;

    // One block's strip, exactly sized: 512 rows of the channels' gates.
    const size_t rowBytes = 2u * r.channelCount * FM_FTS_GATES;
    std::vector<uint8_t> strip(rowBytes * (FM_FTS_BLOCK_MS / FM_FTS_SPAN_MS));
    const size_t payload = size - at;
    VlFuzzFillRepeated(strip.data(), strip.size(), data + at, payload);

    VlUhsStageFields s;
    if (VlFtsStage(p, &s) < 0) return 0;
    *s.ppBlockSamples = strip.data();
    for (uint16_t b = 0; b < blocks; ++b) {
        *s.pBlockIndex = b;
        CutStripFineTime(nullptr, p, 0);
    }
    if (FindCorrelationSMCond(nullptr, p, 0, 0) == 1) {
        VlStateMachineRun(&kVlFindCorrelationMachine, p, 0, nullptr, nullptr);
        HowVerification(nullptr, p, 0);
    }
    VlFineTimeSyncReset(p);
    VlFineTimeHowResetAll(p);
    return 0;
}
