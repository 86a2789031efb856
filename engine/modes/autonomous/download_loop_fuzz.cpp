// libFuzzer target: one cycle of the download loop's bookkeeping on whatever
// the additional search and the frame jobs decoded from the sky: any finds
// (PRN, status, Doppler, time), any listed satellites and ages, any masks
// and candidate list, any schedule. The download list must stay packed with
// PRNs 1..32 and at most 33 entries; nothing reads past a table.
// Input: a byte of options, then records of 8 bytes (kind, PRN, status,
// three bytes of time, two of Doppler) that fill finds, listed satellites,
// candidates and schedule rows in turn.
// fuzz-seeds: engine/modes/autonomous/testdata/download_loop_*.bin
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/core/agps_init.h"
#include "engine/core/mode_exits.h"
#include "engine/core/subsystem_seams.h"
#include "engine/dsp/math_init.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/autonomous/autonomous_verify.h"
#include "engine/modes/autonomous/download_loop.h"
#include "engine/modes/autonomous/frame_jobs.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/os/os_log.h"

// Each input becomes one cycle of list and mask work on an engine block that is built once and
// rolled back before every run. The initialiser allocates the block, keeps a byte copy of it and
// installs the seams, so the clock reading comes from two file variables instead of hardware. The
// per-input entry restores the copy, resets the autonomous state, decodes bytes into tables and
// masks, then calls the prepare state and two guards directly. Their return values are ignored;
// only the state left behind is judged, and a broken rule traps.
extern "C" int __android_log_set_minimum_priority(int priority);

namespace {

VlAgpsData* s_data = nullptr;
std::vector<uint8_t> s_pristine;
VlHardwareTimeRef s_now{};
int32_t s_nowRc = 0;

const VlModeSeams* FuzzSeams()
{
    static const VlModeSeams seams = [] {
        VlModeSeams s = kVlModeSeamsDefault;
        // A lambda without captures converts to the seam's function pointer, so the reading has to
        // travel through s_now and s_nowRc. On a negative code the output is left untouched.
        s.getHardwareTime = [](VlAgpsData*, const VlHardwareTimeRef*, VlHardwareTimeRef* pOut) -> int32_t {
            if (s_nowRc >= 0) *pOut = s_now;
            return s_nowRc;
        };
        return s;
    }();
    return &seams;
}

void Check(bool ok)
{
    // A trap does not depend on NDEBUG as assert does, so the rules also hold in optimised builds.
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    __android_log_set_minimum_priority(VL_OS_LOG_FATAL);
    static VlCoreSeams seams = kVlCoreSeamsDefault;
    seams.hardwareCreate2ndPhase = [](VlHardware*) -> int32_t { return 0; };
    // The global keeps this address, hence the static storage of the seams. It is set before
    // VlAgpsInit runs.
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
    // If VlMathInit failed, the block pointer is still null and every input is skipped. The upper
    // limit allows at most 511 whole records.
    if (s_data == nullptr || size < 1 || size > 4096) return 0;
    VlAgpsData* p = s_data;
    // The restore comes before the resets, because it would overwrite anything they write into the
    // block.
    std::memcpy(static_cast<void*>(p), s_pristine.data(), s_pristine.size());
    VlAutonomousReset();
    VlAutonomousVerifyReset(p);
    VlFrameJobsReset(p);
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    VlAutonomousVerifyState& v = *VlAutonomousVerifyOf(p);

    // The option bits overlap on purpose of density: 0xE0 gives a failing clock, the rebased flag,
    // rollover state 2 and a delta of -32000 s.
    const uint8_t head = data[0];
    constexpr uint32_t base = 199980;
    p->snapRequest.startStamp = VlHardwareTimeRef{.ticks = 1, .week = 2400, .seconds = base, .nanoseconds = 0};
    s_now = VlHardwareTimeRef{.ticks = 2, .week = 2400, .seconds = base + (head & 0x3f), .nanoseconds = 0};
    s_nowRc = (head & 0x40) != 0 ? -61 : 0;
    if ((head & 0x80) != 0) p->stateFlags.fetch_or(FM_AUTO_RESULTS_REBASED);
    a.timeSyncDeltaSeconds = static_cast<int8_t>(head) * 1000;
    a.weekRolloverState = (head & 0x20) != 0 ? 2 : 1;
    a.ephemerisReferenceTime = AgpsTime{.week = 2400, .seconds = base, .nanoseconds = 0};

    for (size_t at = 1; at + 8 <= size; at += 8) {
        const uint8_t* r = data + at;
        const uint8_t prn = r[1];  // any byte: out-of-range PRNs must be ignored
        // Three bytes give 18 bits, so times run from 99980 to 362123, on both sides of the base
        // 199980 and inside one week.
        const uint32_t when =
            base - 100000 +
            (static_cast<uint32_t>(r[3]) | static_cast<uint32_t>(r[4]) << 8 | static_cast<uint32_t>(r[5] & 0x3) << 16);
        const float doppler = static_cast<float>(static_cast<int16_t>(r[6] | r[7] << 8));
        // The range test guards the shift, which would be undefined for PRN 0 or above 32. A zero
        // bit makes the later mask updates harmless; PRN 5 gives 0x10.
        const uint32_t bit = prn >= 1 && prn <= 32 ? 1u << (prn - 1) : 0u;
        switch (r[0] % 6) {
            case 0:
                if (v.additionResults.count < VL_RAW_RESULTS_MAX) {
                    SVDataCoarse& m = v.additionResults.measurements[v.additionResults.count++];
                    m.prn = prn;
                    m.status = r[2] % 6;
                    m.doppler = doppler;
                    // One time serves the whole set of finds, so the last record stored decides
                    // it.
                    v.additionResults.time = AgpsTime{.week = 2400, .seconds = when, .nanoseconds = 0};
                }
                break;
            case 1:
                // Listed satellites need a valid PRN, since it indexes the per-satellite arrays
                // below. Duplicates are allowed in.
                if (a.download.list.count < FM_DOWNLOAD_LIST_MAX && bit != 0) {
                    a.download.list.measurements[a.download.list.count++].prn = prn;
                    a.download.downloadLastSeenTime[prn - 1] =
                        AgpsTime{.week = 2400, .seconds = when, .nanoseconds = 0};
                    a.download.downloadAgeBase[prn - 1] = static_cast<int8_t>(r[2]);
                }
                break;
            case 2:
                a.subframeCandidateMask[r[2] % 3].fetch_or(bit);
                a.subframeDoneMask[r[3] % 3].fetch_or(bit);
                // The same byte picks the candidate mask and, by its top bit, the decoded mask:
                // 0x82 selects mask 1 and also marks the satellite decoded.
                a.ephemerisDecodedMask.fetch_or((r[2] & 0x80) != 0 ? bit : 0u);
                break;
            case 3:
                if (r[2] < kInitialPosListEntries) {
                    InitialPosListEntry& e = a.initialPosList.entries[r[2]];
                    e.prn = prn;
                    e.frames[0].seconds = when % 604800;
                    a.initialPosCandidateMask |= (r[3] & 1) != 0 ? bit : 0u;
                }
                break;
            case 4:
                if (p->service.scheduleCount < kFmScheduledKinds) {
                    const uint32_t row = p->service.scheduleCount++;
                    p->service.scheduleKinds[row] = r[2] % 12;
                    p->service.scheduleLeadMs[row] = static_cast<uint32_t>(r[6] | r[7] << 8);
                    p->service.scheduleStamps[row] =
                        VlHardwareTimeRef{.ticks = 3, .week = 2400, .seconds = when, .nanoseconds = r[4] * 3900000u};
                    p->service.scheduleOffsets[row] = static_cast<int8_t>(r[5]) / 100.0;
                }
                break;
            default:
                a.bitSyncRequiredMask.fetch_or(bit);
                a.downloadRestart = r[2] & 1;
                break;
        }
    }

    DownloadDataPrepareFlags(nullptr, p, 0);
    NotDownloadSubFrameCond(nullptr, p, 0, 0);
    NotBitSyncCond(nullptr, p, 0, 0);
    const RawResults& list = a.download.list;
    Check(list.count <= FM_DOWNLOAD_LIST_MAX);
    for (uint32_t i = 0; i < list.count; ++i) Check(list.measurements[i].prn >= 1 && list.measurements[i].prn <= 32);
    Check(a.downloadTargetSubframe <= 4);
    // 0x17 is the union of the four FM_DL_SNAP bits (0x1, 0x2, 0x4, 0x10); bit 0x8 or anything
    // higher traps.
    Check((p->multiSnapMask & ~0x17u) == 0);
    VlFrameJobsReset(p);
    VlAutonomousVerifyReset(p);
    VlAutonomousReset();
    return 0;
}
