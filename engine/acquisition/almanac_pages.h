// Almanac pages: decodes one page of subframe 4 or 5 (a satellite's almanac,
// the ionosphere and UTC page, the two health and configuration pages) from
// the bit detector's flags into the aiding records. Uses the word decoder and
// the aiding record layouts. Keeps no state; never allocates.
#pragma once

#include <cstdint>

#include "engine/acquisition/lnav_words.h"
#include "engine/aiding/almanac.h"
#include "engine/aiding/ionosphere.h"

// UTC parameters of page 18 (IS-GPS-200 scale factors).
struct UtcParameters {
    int8_t deltaTls;   // s
    int32_t a0;        // 2^-30 s
    int32_t a1;        // 2^-50 s/s (signed)
    uint8_t tot;       // 4096 s
    uint8_t wnt;       // week modulo 256
    uint8_t wnLsf;     // week modulo 256
    uint8_t dn;        // day
    int8_t deltaTlsf;  // s
};

// Health and configuration summaries of the two page-25 pages.
struct Page25Record {
    uint8_t valid;       // 1 once page 25 of subframe 4 was read
    uint8_t state;       // 2 after subframe 4's; 1 or 3 after subframe 5's
    uint8_t config[32];  // SV 1..32: low three bits of the configuration
    uint8_t health[32];  // SV 1..32: six-bit health
};

constexpr uint8_t VL_ALMANAC_FLAG_IONO = 2;
constexpr uint8_t VL_ALMANAC_FLAG_UTC = 3;

struct AlmanacPageId {
    uint8_t svId;
    uint8_t page;
};

// Kind of a page: SV id 1..32 itself, 'a' (51), 'b' (63), 'c' (56), 0 other;
// returns 1 when classified, 0 for SV id 0 or a page above 24.
int32_t IsAlmanacData(AlmanacPageId in, AlmanacPageId* pOut);

// Words 3 to 10 after the HOW position (advanced by 30 before each word);
// -2557 when any failed (all eight are built).
int32_t SvBuildRawDataAlmanac(SvDataUnit* pUnit, const NcfixBitMerge* pThresholds, const uint8_t* pConfidences,
                              int16_t* pPosition, int32_t count);

// One page; *pHowPosition advanced by 240. 0, -2049, -2557.
int32_t SpSvExtractAlmanac(SvDataWorkArea* pWork, const NcfixBitMerge* pThresholds, const uint8_t* pFlags,
                           const uint8_t* pConfidences, int32_t count, AlmanacData* pAlmanac, int16_t* pHowPosition,
                           uint8_t* pContents, VlAgpsIonosphere* pIono, UtcParameters* pUtc, Page25Record* pPage25);
