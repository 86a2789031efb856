// libFuzzer target: the HOW verification on any strip the chip delivers:
// every block of a capture cut into the strip slots around measured code
// phases anywhere in (or out of) the windows, then the HOW job of each slot
// (HOW correlation and, in coarse time, the bias samples) and the bias
// check. No crash, no read past a block or a slot.
// Input: a byte of options (block length, coarse time, channels), a byte of
// code-phase offset per channel, then strip bytes, repeated to fill a block.
// fuzz-seeds: engine/modes/tracking/testdata/verify_how_*.bin
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/core/agps_init.h"
#include "engine/core/strip_slots.h"
#include "engine/core/subsystem_seams.h"
#include "engine/dsp/math_init.h"
#include "engine/modes/aiding_while_tracking/awt_state.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/tracking/verify_how.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/os/os_log.h"
#include "engine/testing/fuzz_bytes.h"

extern "C" int __android_log_set_minimum_priority(int priority);

namespace {

VlAgpsData* s_data = nullptr;
std::vector<uint8_t> s_pristine;
std::vector<uint8_t> s_pad;
std::vector<uint8_t> s_block;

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
    s_pad.assign(VlVerifyHowMemSize(), 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (s_data == nullptr || size < 4 || size > 65536) return 0;
    VlAgpsData* p = s_data;
    std::memcpy(static_cast<void*>(p), s_pristine.data(), s_pristine.size());
    VlVerifyHowReset(p);
    VlAwtStateReset();
    VlTrackLoopRegion& l = VlModeRecordOf(p)->loop;

    const uint8_t head = data[0];
    const uint32_t block = 512u << (head % 3);
    const bool coarse = (head & 0x08) != 0;
    // 2..16 channels, the last the noise; the correlation is slow, so few jobs an input.
    const uint16_t channels = static_cast<uint16_t>((head & 0x80) != 0 ? 16 : 2 + (head >> 4) % 4);
    size_t at = 1;
    FmSnapRequest& r = p->snapRequest;
    r = FmSnapRequest{};
    r.snapKind = 1;
    r.snapLength = FM_VH_SNAP_MS;
    r.blockLength = block;
    r.phaseOffset = FM_VH_START_OFFSET_S;
    r.geometry.corr.rangeGates = FM_VH_GATES;
    r.geometry.corr.timeSampleMs = FM_VH_SPAN_MS;
    r.channelCount = channels;
    r.startStamp = VlHardwareTimeRef{.ticks = 1, .week = 2400, .seconds = 200003, .nanoseconds = 680000000};
    r.noiseReferencePrn = 32;
    RawResults& set = p->currentResults;
    set = RawResults{};
    for (uint16_t c = 0; c < channels; ++c) {
        const uint8_t offset = at < size ? data[at++] : 0;
        FmSnapChannel& ch = r.channels[c];
        ch.prn = c + 1 == channels ? 32u : static_cast<uint32_t>(1 + c % 31);
        ch.codePhase = (c * 61) % 1023;
        if (c + 1 == channels) continue;
        AgpsAidingEntry& e = r.aiding.entries[r.aiding.count++];
        e.prn = static_cast<uint8_t>(ch.prn);
        e.pseudoRange = 2.0e7f + 1000.0f * offset;
        SVDataCoarse& m = set.measurements[set.count++];
        m.prn = static_cast<uint8_t>(ch.prn);
        // Anywhere from 4 chips after to 60 chips before the window start, and across the code's end.
        m.codePhase = static_cast<float>(ch.codePhase - 4.0 + offset * 0.25);
        if (m.codePhase < 0.0f) m.codePhase += 1023.0f;
        m.snr = static_cast<float>(offset % 32);
    }
    const size_t rowBytes = static_cast<size_t>(2) * channels * FM_VH_GATES;
    const size_t blockBytes = rowBytes * (block / FM_VH_SPAN_MS);
    s_block.assign(blockBytes, 0);
    const size_t strip = size > at ? size - at : 0;
    VlFuzzFillRepeated(s_block.data(), blockBytes, data + at, strip);
    VlVerifyHowRegion& h = *VlVerifyHowOf(p);
    h.howBlockCount = (block + FM_VH_SNAP_MS - 1) / block;
    if (coarse) {
        p->stateFlags.fetch_or(0x800000);
    } else {
        p->stateFlags.fetch_and(~0x800000u);
    }
    l.howVerifyState = 2;
    for (uint32_t b = 0; b < h.howBlockCount; ++b) {
        // The last block holds only what is left of the capture.
        const uint32_t left = FM_VH_SNAP_MS - b * block;
        const size_t bytes = rowBytes * ((left < block ? left : block) / FM_VH_SPAN_MS);
        std::vector<uint8_t> exact(s_block.begin(), s_block.begin() + static_cast<std::ptrdiff_t>(bytes));
        h.blockSamples = exact.data();
        VlAwtStateOf(p)->blockIndex = static_cast<uint16_t>(b);
        VHSaveCodePhase(nullptr, p, 0);
        h.blockSamples = nullptr;
    }
    h.jobsPending = FM_STRIP_SLOTS;
    int jobs = 0;
    // Each job is a whole HOW correlation: one an input, and in one input of
    // four a second, enough for the bias check to pair their samples.
    const int maxJobs = (head & 0x44) == 0x44 ? 2 : 1;
    for (FmStripJobSlot& slot : p->strips.slots) {
        if (slot.job.state.load() != FM_STRIP_SLOT_CLAIMED || ++jobs > maxJobs) continue;
        slot.job.type = 13;
        slot.job.state = VL_JOB_STATE_RUNNING;
        vlmodes::HandleVerifyHow(p, &slot.job, s_pad.data(), static_cast<uint32_t>(s_pad.size()));
        slot.job.state = VL_JOB_STATE_FREE;
    }
    l.howVerifyState = 0;
    VlVerifyHowBiasCheck(p);
    return 0;
}
