// libFuzzer target: the HOW job and the time calculation it takes on, on any
// strip the chip delivers: bit sync, bit detection, the HOW, the capture end,
// then the bits of up to four satellites and the time from them. No crash,
// no read past a strip slot.
// Input: a byte of options (blocks in the job, satellites, frame state), a
// byte per satellite of its Doppler offset, then strip bytes, repeated to
// fill the slots.
// fuzz-seeds: engine/modes/autonomous/testdata/how_*.bin
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/core/agps_init.h"
#include "engine/core/subsystem_seams.h"
#include "engine/dsp/math_init.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/autonomous/autonomous_verify.h"
#include "engine/modes/autonomous/find_how.h"
#include "engine/modes/autonomous/time_from_bits.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/os/os_log.h"
#include "engine/testing/fuzz_bytes.h"

extern "C" int __android_log_set_minimum_priority(int priority);

namespace {

VlAgpsData* s_data = nullptr;
std::vector<uint8_t> s_pristine;
std::vector<uint8_t> s_pad;

// No chip behind the record: the time read fails as without one, and the
// capture cannot be cut.
const VlModeSeams* FuzzSeams()
{
    static const VlModeSeams seams = [] {
        VlModeSeams s = kVlModeSeamsDefault;
        s.getHardwareTime = [](VlAgpsData*, const VlHardwareTimeRef*, VlHardwareTimeRef*) -> int32_t { return -61; };
        s.snapCancelAt = [](VlAgpsData*, uint32_t) -> int32_t { return 0; };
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
    s_pad.assign(FmDetectHowMemSize(), 0);
    gVlModeSeams = FuzzSeams();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (s_data == nullptr || size < 3 || size > 65536) return 0;
    VlAgpsData* p = s_data;
    std::memcpy(static_cast<void*>(p), s_pristine.data(), s_pristine.size());
    VlAutonomousReset();
    VlFindHowReset(p);
    VlTimeCalculationReset(p);

    const uint8_t head = data[0];
    // Up to eight blocks of 1024 ms: a subframe (6 s) and more, so a HOW can
    // lie anywhere in them, and one past the retry limit (a failed job of more
    // than seven blocks goes on to the time). Each block is bits to detect.
    const uint16_t blocks = static_cast<uint16_t>(1 + head % (FM_HOW_RETRY_BLOCKS + 1));
    const uint32_t satellites = 1 + (head >> 4) % 4;
    size_t at = 1;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    a.firstHowBitIndex = -1;
    a.howBlocksTotal = FM_AUTO_HOW_BLOCKS;
    a.howBlocksNeeded = FM_AUTO_HOW_BLOCKS;
    a.autonomousEphemerisState = (head & 0x40) != 0 ? FM_AUTO_EPH_THREE_WITH_EPHEMERIS : FM_AUTO_EPH_UNKNOWN;
    FmSnapRequest& r = p->snapRequest;
    r.snapKind = 1;
    r.snapLength = FM_HOW_CAPTURE_MS;
    r.blockLength = FM_HOW_BLOCK_STEP_MS;
    r.channelCount = static_cast<uint16_t>(satellites + 1);
    r.startStamp = VlHardwareTimeRef{.ticks = 1, .week = 2400, .seconds = 200002, .nanoseconds = 0};
    VlFindHowOf(p)->blockIndex = blocks - 1u;
    const size_t payload = size > at + satellites ? size - at - satellites : 0;
    const uint8_t* strip = data + at + satellites;
    for (uint32_t k = 0; k < satellites; ++k) {
        FmStripJobSlot& slot = p->strips.slots[k];
        slot.job.state = FM_STRIP_SLOT_CLAIMED;
        slot.prn = static_cast<uint8_t>(k + 1);
        uint8_t* bytes = &slot.blocks[0][0];
        VlFuzzFillRepeated(bytes, sizeof slot.blocks, strip, payload, 97 * k);
        TimeSyncSatSlot& t = a.timeSync[k];
        t.prn = slot.prn;
        t.notValid = 1;
        t.blockCount = blocks;
        // An input shorter than its satellites' bytes leaves the rest at 0 Hz.
        t.dopplerOffsetHz = at + k < size ? static_cast<float>(static_cast<int8_t>(data[at + k])) : 0.0f;
        VlFindHowOf(p)->strips[k].blockCount = blocks;
    }
    FmStripJobSlot& job = p->strips.slots[FM_STRIP_SLOTS - 1];
    job.job.state = VL_JOB_STATE_RUNNING;
    job.job.type = FM_JOB_DETECT_HOW;
    job.prn = 1;
    job.dopplerCorrection = a.timeSync[0].dopplerOffsetHz;
    std::memcpy(&job.blocks[0][0], &p->strips.slots[0].blocks[0][0], sizeof job.blocks);
    VlFindHowOf(p)->strips[FM_STRIP_SLOTS - 1] = FmHowStripInfo{};
    VlFindHowOf(p)->strips[FM_STRIP_SLOTS - 1].blockCount = blocks;
    vlmodes::HandleDetectHow(p, &job.job, s_pad.data(), static_cast<uint32_t>(s_pad.size()));
    VlTimeCalculationReset(p);
    VlFindHowReset(p);
    VlAutonomousReset();
    return 0;
}
