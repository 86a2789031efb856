// libFuzzer target: job 17 on whatever the sky decoding left it: the
// first-position candidates (PRN, usable flag, periods, sync frames), the
// best measurement set, the per-PRN bit edges and times, and the decoded
// ephemerides the solver predicts from. No crash, no write past the pad.
// Input: a byte of options (satellites in the set, elevation mask, snap
// kind), then candidate records of 76 bytes and measurement records of 13
// bytes, the rest repeated into the ephemeris records of the listed PRNs.
// fuzz-seeds: engine/modes/autonomous/testdata/first_position_*.bin
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/aiding/adm.h"
#include "engine/aiding/ephemeris.h"
#include "engine/aiding/sat_prediction.h"
#include "engine/core/agps_init.h"
#include "engine/core/subsystem_seams.h"
#include "engine/dsp/math_init.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/autonomous/first_position.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/navigation/first_fix_autonomous.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/os/os_log.h"

// Feeds arbitrary bytes to the first-position job as if they were received satellite data. The
// initialiser builds, once per process, an engine record, an aiding store with ephemerides and a
// prediction table, then keeps a byte copy of the record. Every accepted input restores that copy,
// fills the candidate list, best set, bit edges and ephemeris records, and calls the job handler
// directly. Guard bytes behind the work pad reveal a write past its end. The state is static, so
// inputs depend on the initialiser having run.
extern "C" int __android_log_set_minimum_priority(int priority);

namespace {

VlAgpsData* s_data = nullptr;
std::vector<uint8_t> s_pristine;
std::vector<uint8_t> s_pad;
VlAdm s_adm{};
// Points into the storage of s_adm, not into the engine record, so restoring s_pristine does not
// touch it.
VlAgpsEphemerisCollection* s_eph = nullptr;
VlPredictedSatInfo s_info{};
constexpr size_t kGuard = 64;

// Expiry callback of the ephemeris entry. It reports nothing as expired, so arbitrary times from
// the input do not age the records out.
int32_t NeverExpired(void*, const AgpsTime*, uint32_t, uint32_t, uint32_t* pResult)
{
    *pResult = 0;
    return 0;
}

// No chip behind the record: the capture cannot be cut.
const VlModeSeams* FuzzSeams()
{
    static const VlModeSeams seams = [] {
        VlModeSeams s = kVlModeSeamsDefault;
        s.snapCancelAt = [](VlAgpsData*, uint32_t) -> int32_t { return 0; };
        return s;
    }();
    return &seams;
}

// Deals the input out in order. Past the end it yields zeros, so a short input still fills every
// field and no read leaves the buffer: with 2 bytes left, a Take of 4 gives those two and two
// zeros.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    void Take(void* out, size_t n)
    {
        auto* o = static_cast<uint8_t*>(out);
        for (size_t i = 0; i < n; ++i) o[i] = at_ < size_ ? data_[at_++] : 0;
    }
    uint8_t Byte()
    {
        uint8_t b = 0;
        Take(&b, 1);
        return b;
    }
    // The unread tail, without consuming it. At the end of the input the size is 0 and the pointer
    // must not be read.
    const uint8_t* Rest(size_t* pSize) const
    {
        *pSize = at_ < size_ ? size_ - at_ : 0;
        return data_ + at_;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    __android_log_set_minimum_priority(VL_OS_LOG_FATAL);
    static VlCoreSeams seams = kVlCoreSeamsDefault;
    // Stands in for the chip's second start-up phase, and is installed before VlAgpsInit so that
    // the engine comes up without hardware.
    seams.hardwareCreate2ndPhase = [](VlHardware*) -> int32_t { return 0; };
    gVlCoreSeams = &seams;
    // Returning here leaves s_data null, which makes every later input return at once.
    if (VlMathInit() < 0) return 0;
    if (VlMemoryAllocateEx(&s_data, VlAgpsEngineBlockSize(), "FM", "agpsData", __FILE__, __LINE__) < 0) return 0;
    VlAgpsInit(s_data);
    if (AdmInit(&s_adm) != 0 ||
        VlAdmSet(&s_adm, VL_ADM_ENTRY_EPHEMERIS, "Ephemeris", sizeof(VlAgpsEphemerisCollection), nullptr, nullptr,
                 nullptr, nullptr, NeverExpired, nullptr) != 0 ||
        AdmSetDataTypesAllowed(&s_adm, VL_AIDING_TYPE_EPHEMERIS) != 0)
        return 0;
    void* p = nullptr;
    AdmGetDataPtr(&s_adm, VL_AIDING_TYPE_EPHEMERIS, &p);
    s_eph = static_cast<VlAgpsEphemerisCollection*>(p);
    if (s_eph == nullptr || VlPredictedSatInfoCreate(&s_info, &s_adm, 300) != 0) return 0;
    s_data->adm = &s_adm;
    s_data->predictedSatInfo = &s_info;
    // Taken after the aiding store and prediction pointers are set, so each restore brings them
    // back too.
    s_pristine.assign(reinterpret_cast<uint8_t*>(s_data), reinterpret_cast<uint8_t*>(s_data) + sizeof(VlAgpsData));
    s_pad.assign(NavFirstFixAutonomous_MemSize() + kGuard, 0);
    gVlModeSeams = FuzzSeams();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (s_data == nullptr || s_eph == nullptr || size < 1 || size > 16384) return 0;
    VlAgpsData* p = s_data;
    std::memcpy(static_cast<void*>(p), s_pristine.data(), s_pristine.size());
    VlAutonomousReset();
    // The ephemerides live outside the restored record; without this, satellites of an earlier
    // input would remain.
    std::memset(static_cast<void*>(s_eph), 0, sizeof *s_eph);
    Reader in(data, size);
    const uint8_t head = in.Byte();
    // 3 to 8 candidates and 1 to 12 measurements. The option fields share bits of the one byte:
    // 0xFF gives 3 + 255 % 6 = 6 candidates, 1 + 31 % 12 = 8 measurements, a long subframe capture
    // that may be cut, and an elevation mask of 15.
    const uint32_t candidates = 3 + head % 6;
    const uint32_t measured = 1 + (head >> 3) % 12;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    InitialPosList& list = a.initialPosList;
    list.count = static_cast<uint8_t>(candidates);
    for (uint32_t i = 0; i < candidates; ++i) in.Take(&list.entries[i], sizeof list.entries[i]);
    RawResults& best = p->search.bestResults;
    best.valid = 1;
    best.count = static_cast<uint16_t>(measured);
    in.Take(&best.time, sizeof best.time);
    for (uint32_t i = 0; i < measured; ++i) {
        SVDataCoarse& m = best.measurements[i];
        m.prn = in.Byte();
        in.Take(&m.codePhase, sizeof m.codePhase);
        in.Take(&m.doppler, sizeof m.doppler);
        in.Take(&m.snr, sizeof m.snr);
    }
    // A quarter of the array's bytes, from the first PRN on; later PRNs keep the edge the reset
    // left.
    in.Take(a.bitEdgeByPrn, sizeof a.bitEdgeByPrn / 4);
    for (AgpsTime& t : a.timeByPrn) t = best.time;
    a.ephemerisReferenceTime = best.time;
    size_t restSize = 0;
    const uint8_t* rest = in.Rest(&restSize);
    for (uint32_t i = 0; i < measured; ++i) {
        const uint8_t prn = best.measurements[i].prn;
        // The PRN is a raw input byte and indexes the records below, so values outside 1 to 32
        // must be skipped.
        if (prn < 1 || prn > 32) continue;
        auto* record = reinterpret_cast<uint8_t*>(&s_eph->records[prn]);
        // Each satellite starts 61 bytes further into the tail, so records differ: with 100 bytes
        // left, satellite 2 starts at 122 % 100 = 22. An empty tail gives zeros and avoids a
        // modulo by zero.
        for (size_t k = 0; k < sizeof(EphemerisData); ++k)
            record[k] = restSize != 0 ? rest[(k + 61 * i) % restSize] : 0;
        // A matching PRN and zero health keep the record from being turned down before its orbit
        // data is used.
        s_eph->records[prn].prn = prn;
        s_eph->records[prn].health = 0;
        ++s_eph->count;
    }
    // The first two flags are what the preparation demands; without them the job would end before
    // the solver.
    p->stateFlags = FM_AUTO_FIRST_POSITION_REQUIRED | FM_AUTO_BEST_SNAP_SAVED |
                    ((head & 0x80) != 0 ? FM_AUTO_CAPTURE_CANCELLABLE : 0u);
    p->snapKind = (head & 0x40) != 0 ? FM_SNAP_KIND_SUBFRAME_LONG : FM_SNAP_KIND_SINGLE;
    p->agpsElevationLimitDeg[0] = static_cast<uint8_t>(head % 16);
    std::memset(s_pad.data() + NavFirstFixAutonomous_MemSize(), 0x5A, kGuard);
    // The handler accepts only a job block of the region, so a local VlJob would be refused.
    VlJob& job = a.initialPositionJobs[0];
    job.cancel = 0;
    // The size passed leaves out the guard, so any changed guard byte is a write beyond what the
    // job was given.
    vlmodes::HandleInitialPosition(p, &job, s_pad.data(), NavFirstFixAutonomous_MemSize());
    for (size_t i = 0; i < kGuard; ++i) {
        if (s_pad[NavFirstFixAutonomous_MemSize() + i] != 0x5A) __builtin_trap();
    }
    VlAutonomousReset();
    return 0;
}
