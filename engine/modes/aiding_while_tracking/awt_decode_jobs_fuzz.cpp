// libFuzzer target: the decoding jobs of the downloads while tracking on any
// strip a capture leaves in a slot: the bit timing from any capture time and
// range, bit detection, the subframe merger, the page decoder and the page-25,
// ionosphere and staging steps. No crash, no read past the slot or the
// scratch blocks.
// Input: a byte choosing the job (ephemeris subframe, almanac subframe 4 or 5,
// TLM) and the page, two bytes of the capture's milliseconds, two of the
// range (km), a byte of Doppler offset, then strip bytes repeated to fill the
// slot.
// fuzz-seeds: engine/modes/aiding_while_tracking/testdata/awt_strip_*.bin
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/core/agps_init.h"
#include "engine/core/subsystem_seams.h"
#include "engine/dsp/math_init.h"
#include "engine/modes/aiding_while_tracking/awt_almanac_job.h"
#include "engine/modes/aiding_while_tracking/awt_decode_jobs.h"
#include "engine/modes/aiding_while_tracking/awt_state.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/os/os_log.h"
#include "engine/testing/fuzz_bytes.h"

extern "C" int __android_log_set_minimum_priority(int priority);

namespace {

VlAgpsData* s_data = nullptr;
std::vector<uint8_t> s_pristine;
std::vector<uint8_t> s_pad;
constexpr uint8_t kJobTypes[6] = {0, 1, 2, 3, 4, 6};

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
    if (s_data == nullptr || size < 6 || size > 65536) return 0;
    VlAgpsData* p = s_data;
    std::memcpy(static_cast<void*>(p), s_pristine.data(), s_pristine.size());
    VlAwtStateReset();
    const uint8_t head = data[0];
    const uint8_t type = kJobTypes[head % 6];
    const uint32_t ms = (static_cast<uint32_t>(data[1]) << 8 | data[2]) % 1000;
    const float rangeM = static_cast<float>(static_cast<uint32_t>(data[3]) << 8 | data[4]) * 1000.0f;
    const size_t payload = size - 6;
    const uint8_t* strip = data + 6;

    FmStripJobSlot& slot = p->strips.slots[head % FM_STRIP_SLOTS];
    slot.job.state = VL_JOB_STATE_RUNNING;
    slot.job.type = type;
    slot.prn = static_cast<uint8_t>(1 + (head >> 3) % 32);
    slot.startTime = AgpsTime{.week = 2400, .seconds = 200040u + (head >> 5), .nanoseconds = ms * 1000000u};
    slot.dopplerCorrection = static_cast<float>(static_cast<int8_t>(data[5]));
    uint8_t* bytes = &slot.blocks[0][0];
    VlFuzzFillRepeated(bytes, sizeof slot.blocks, strip, payload);
    VlAwtState::SlotHeader& h = VlAwtStateOf(p)->slotHeaders[head % FM_STRIP_SLOTS];
    h.pseudoRange = rangeM;
    h.page = static_cast<uint8_t>(1 + data[5] % 25);
    p->snapRequest.startStamp = VlHardwareTimeRef{.ticks = 1, .week = 2400, .seconds = 200046, .nanoseconds = 0};
    const uint32_t padSize = static_cast<uint32_t>(s_pad.size());
    if (type <= 2) {
        vlmodes::HandlerEphSubFrame(p, &slot.job, s_pad.data(), padSize);
    } else if (type <= 4) {
        vlmodes::HandlerAlmanacSubFrame(p, &slot.job, s_pad.data(), padSize);
    } else {
        vlmodes::HandleTlmProcess(p, &slot.job, s_pad.data(), padSize);
    }
    VlAwtStateReset();
    ClearAlmanacPage25Data(p, 1);
    return 0;
}
