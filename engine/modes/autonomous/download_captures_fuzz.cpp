// libFuzzer target: the blocks of a subframe capture on any detection the
// chip's strips give and any download list: the channel fill of both
// captures, the block loop, then each block's slot saving with the real
// strip cut into the strip job slots. No crash, no write past a slot.
// Input: a byte of options (target subframe, slots already taken, blocks),
// the due and bit-sync masks (4 bytes each), a PRN count (0 to 6, or 240 and
// more) and PRNs of the download list, then per block a count and records of
// 4 bytes (PRN, status, Doppler, code phase), the rest strip bytes repeated
// into the capture.
// fuzz-seeds: engine/modes/autonomous/testdata/download_block_*.bin
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/acquisition/strip_cut.h"
#include "engine/core/agps_init.h"
#include "engine/core/subsystem_seams.h"
#include "engine/dsp/math_init.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/autonomous/autonomous_verify.h"
#include "engine/modes/autonomous/download_captures.h"
#include "engine/modes/autonomous/find_how.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/os/os_log.h"

extern "C" int __android_log_set_minimum_priority(int priority);

namespace {

VlAgpsData* s_data = nullptr;
std::vector<uint8_t> s_pristine;

uint32_t Word(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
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
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (s_data == nullptr || size < 10 || size > 65536) return 0;
    VlAgpsData* p = s_data;
    std::memcpy(static_cast<void*>(p), s_pristine.data(), s_pristine.size());
    VlAutonomousReset();
    VlAutonomousVerifyReset(p);
    VlFindHowReset(p);
    if (p->workPad == nullptr || p->workPadSize < CutStripMngr_MemSize()) return 0;
    size_t at = 0;
    const uint8_t head = data[at++];
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    a.downloadTargetSubframe = static_cast<uint8_t>(head % 6);
    const uint32_t due = Word(data + at);
    at += 4;
    a.bitSyncRequiredMask = Word(data + at);
    at += 4;
    for (uint32_t& m : a.subframeDueMask) m = due;
    const uint32_t taken = (head >> 3) % (FM_STRIP_SLOTS + 1);
    for (uint32_t i = 0; i < FM_STRIP_SLOTS; ++i) {
        p->strips.slots[i].job.state = i < taken ? VL_JOB_STATE_QUEUED : VL_JOB_STATE_FREE;
    }
    // The download list (PRNs as they come, zero and out of range included):
    // a few, each a channel of the capture to cut every block; one count in
    // sixteen lists more than a capture's channels hold.
    const uint8_t count = at < size ? data[at++] : 0;
    const uint8_t listed = count >= 0xF0 ? count : count % 7;
    FmDownloadList& d = a.download;
    for (uint8_t i = 0; i < listed && at < size && d.list.count < VL_RAW_RESULTS_MAX; ++i) {
        SVDataCoarse& m = d.list.measurements[d.list.count++];
        m.prn = data[at++];
        m.codePhase = static_cast<float>(m.prn) * 7.5f;
        m.doppler = static_cast<float>(static_cast<int8_t>(m.prn)) * 40.0f;
        m.snr = static_cast<float>(m.prn % 50);
    }
    FmSnapRequest& r = p->snapRequest;
    r.startStamp = VlHardwareTimeRef{.ticks = 1, .week = 2400, .seconds = 200002, .nanoseconds = 0};
    r.normalisation = 1;
    TrackSatellitesAidingHelper(p);
    if (DownloadSubFramePrepareSnap(nullptr, p, 0) < 0) return 0;
    DownloadSubFrameAidingHelper(p);
    // One 512-ms block of this capture's channels (15 gates each), sized
    // exactly so that a read past the capture's strip is caught.
    const size_t channels = std::min<size_t>(r.channelCount, FM_SNAP_CHANNELS);
    std::vector<uint8_t> block(static_cast<size_t>(2) * channels * FM_DLC_RANGE_GATES * FM_DLC_BLOCK_STEP_MS);
    const size_t payload = size > at ? size - at : 0;
    uint8_t* strip = block.data();
    for (size_t i = 0; i < block.size() && payload != 0; ++i) strip[i] = data[at + (i * 131) % payload];
    FmStripBlockKeep(p, strip);
    for (int32_t b = 0; DownloadBlockCond(nullptr, p, b, 0) == 1; ++b) {
        RawResults& set = p->currentResults;
        set = RawResults{};
        const uint8_t n = at < size ? data[at++] : 0;
        for (uint8_t i = 0; i < n && at + 4 <= size && set.count < VL_RAW_RESULTS_MAX; ++i, at += 4) {
            SVDataCoarse& m = set.measurements[set.count++];
            m.prn = data[at];
            m.status = data[at + 1];
            m.doppler = static_cast<float>(static_cast<int8_t>(data[at + 2])) * 25.0f;
            m.codePhase = static_cast<float>(data[at + 3]) * 4.0f;
        }
        // The PRNs' last strip results as a detection would leave them.
        for (uint16_t i = 0; i < set.count; ++i) {
            const SVDataCoarse& m = set.measurements[i];
            if (m.prn >= 1 && m.prn <= 32) VlAutonomousVerifyOf(p)->lastStripResult[m.prn] = m;
        }
        DownloadBlockSaveCodePhase(nullptr, p, 0);
        SaveMeasueHistoryCond(nullptr, p, b, 0);
    }
    VlFindHowReset(p);
    VlAutonomousVerifyReset(p);
    VlAutonomousReset();
    return 0;
}
