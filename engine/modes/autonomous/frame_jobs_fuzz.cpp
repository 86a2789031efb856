// libFuzzer target: the frame jobs on any strip the chip delivers: bit edge,
// bit detection, HOW search and validation, subframe merging and the
// ephemeris hand-over, for job 8 and job 12, whatever the slot's subframe,
// early blocks and HOW position. No crash, no read past a strip slot or the
// bit buffers.
// Input: a byte of options (job, subframe index, early blocks, HOW known,
// ephemeris state), a byte of the HOW index, a byte of Doppler offset, then
// strip bytes, repeated to fill the slot.
// fuzz-seeds: engine/modes/autonomous/testdata/frame_jobs_*.bin
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/acquisition/bit_detect.h"
#include "engine/core/agps_init.h"
#include "engine/core/subsystem_seams.h"
#include "engine/dsp/math_init.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/autonomous/find_how.h"
#include "engine/modes/autonomous/frame_jobs.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/os/os_log.h"
#include "engine/testing/fuzz_bytes.h"

extern "C" int __android_log_set_minimum_priority(int priority);

namespace {

VlAgpsData* s_data = nullptr;
std::vector<uint8_t> s_pristine;
std::vector<uint8_t> s_pad;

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
    s_pad.assign(static_cast<size_t>(BitDetectMngMemSize()), 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (s_data == nullptr || size < 4 || size > 65536) return 0;
    VlAgpsData* p = s_data;
    std::memcpy(static_cast<void*>(p), s_pristine.data(), s_pristine.size());
    VlAutonomousReset();
    VlFindHowReset(p);
    VlFrameJobsReset(p);

    const uint8_t head = data[0];
    const bool frameJob = (head & 0x01) != 0;
    const uint8_t subframe = static_cast<uint8_t>((head >> 1) % 6);
    const uint8_t early = static_cast<uint8_t>((head >> 4) & 0x07);
    const bool howKnown = (head & 0x80) != 0;
    const auto howIndex = static_cast<int16_t>(static_cast<int8_t>(data[1]));
    const float doppler = static_cast<float>(static_cast<int8_t>(data[2]));
    const uint8_t* strip = data + 3;
    const size_t payload = size - 3;

    VlAutonomousRegion& a = *VlAutonomousOf(p);
    a.autonomousEphemerisState = (data[1] & 0x80) != 0 ? FM_AUTO_EPH_THREE_WITH_EPHEMERIS : FM_AUTO_EPH_UNKNOWN;
    const uint8_t prn = static_cast<uint8_t>(1 + data[2] % 32);
    a.bitSynchronisedMask = 1u << (prn - 1);
    a.bitEdgeByPrn[prn - 1] = static_cast<float>(data[1] % 20);
    if (howKnown) {
        a.howKnownMask = 1u << (prn - 1);
        a.howIndexByPrn[prn - 1] = howIndex;
    }
    FmStripJobSlot& slot = p->strips.slots[0];
    slot.prn = prn;
    slot.dopplerCorrection = doppler;
    slot.startTime = AgpsTime{.week = 2400, .seconds = 200004, .nanoseconds = 0};
    uint8_t* bytes = &slot.blocks[0][0];
    VlFuzzFillRepeated(bytes, sizeof slot.blocks, strip, payload);
    a.stripSubframe[0] = subframe;
    a.stripCaptureMs[0] = 1000u * (1 + data[1] % 30);  // up to past the slot
    VlFindHowOf(p)->strips[0].earlyBlocks = early;
    VlFindHowOf(p)->strips[0].snr = 15.0f;
    slot.job.type = frameJob ? FM_JOB_FRAME : FM_JOB_FRAME_IN_TIME_SYNC;
    slot.job.state = VL_JOB_STATE_RUNNING;
    if (frameJob) {
        vlmodes::HandleFrame(p, &slot.job, s_pad.data(), static_cast<uint32_t>(s_pad.size()));
    } else {
        vlmodes::HandleFrameInTimeSync(p, &slot.job, s_pad.data(), static_cast<uint32_t>(s_pad.size()));
    }
    VlFrameJobsReset(p);
    VlFindHowReset(p);
    VlAutonomousReset();
    return 0;
}
