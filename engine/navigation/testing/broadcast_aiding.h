// Test helper: an aiding data manager holding the shared broadcast file's
// first epoch, the way the engine keeps its aiding (ephemeris, ionosphere,
// almanac and long-term ephemeris entries that never expire). The tests of
// the first fixes and of the navigation manager start from it. Header-only,
// test code only; reads the shared data and nothing else.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/aiding/adm.h"
#include "engine/aiding/almanac.h"
#include "engine/aiding/ephemeris.h"
#include "engine/aiding/ionosphere.h"
#include "engine/aiding/testing/orbit_reference.h"
#include "engine/aiding/testing/rinex_nav.h"
#include "engine/testing/device_root.h"

namespace ffaiding {

constexpr uint16_t kWeek = 2190;
constexpr double kToe = 518400.0;  // s of week of the first epoch

inline int32_t NeverExpired(void*, const AgpsTime*, uint32_t, uint32_t, uint32_t* pResult)
{
    *pResult = 0;
    return 0;
}

// Sets up *pAdm and loads the healthy records of epoch kToe; *pEph points at
// the manager's ephemeris collection. Call under ASSERT_NO_FATAL_FAILURE; the
// caller destroys the manager.
inline void LoadBroadcastAiding(VlAdm* pAdm, VlAgpsEphemerisCollection** pEph)
{
    const std::string path = VlTestSharedFile("data/brdc0010.22n");
    std::vector<VlRinexNavRecord> all;
    ASSERT_TRUE(!path.empty() && VlRinexNavRead(path, nullptr, &all)) << "shared RINEX file not found";
    ASSERT_EQ(AdmInit(pAdm), 0);
    ASSERT_EQ(VlAdmSet(pAdm, VL_ADM_ENTRY_EPHEMERIS, "Ephemeris", sizeof(VlAgpsEphemerisCollection), nullptr, nullptr,
                       nullptr, nullptr, NeverExpired, nullptr),
              0);
    ASSERT_EQ(VlAdmSet(pAdm, VL_ADM_ENTRY_IONOSPHERE, "Ionosphere", sizeof(VlAgpsIonosphere), nullptr, nullptr, nullptr,
                       nullptr, NeverExpired, nullptr),
              0);
    ASSERT_EQ(VlAdmSet(pAdm, VL_ADM_ENTRY_ALMANAC, "Almanac", sizeof(VlAgpsAlmanacCollection), nullptr, nullptr,
                       nullptr, nullptr, NeverExpired, nullptr),
              0);
    ASSERT_EQ(VlAdmSet(pAdm, 4, "LtEphemeris", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(AdmSetDataTypesAllowed(pAdm, VL_ADM_DEFAULT_ALLOWED), 0);
    void* p = nullptr;
    AdmGetDataPtr(pAdm, VL_AIDING_TYPE_EPHEMERIS, &p);
    VlAgpsEphemerisCollection* eph = static_cast<VlAgpsEphemerisCollection*>(p);
    ASSERT_NE(eph, nullptr);
    for (const VlRinexNavRecord& r : all) {
        if (r.toe != kToe || r.prn < 1 || r.prn > 32 || eph->records[r.prn].prn != 0 || r.health != 0.0) continue;
        eph->records[r.prn] = orbit_ref::ToPacked(r);
    }
    *pEph = eph;
}

}  // namespace ffaiding
