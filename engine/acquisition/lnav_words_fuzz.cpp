// The word decoder, subframe merger, almanac page decoder and soft HOW match
// on arbitrary detector output: no crash, no read past the flags or
// confidences. Input: one byte of parameters, then flags and confidences
// half and half.
// fuzz-seeds: engine/acquisition/testdata/lnav_*.bin
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/acquisition/almanac_pages.h"
#include "engine/acquisition/how_match.h"
#include "engine/acquisition/lnav_words.h"
#include "engine/acquisition/subframe_merge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) return 0;
    const uint8_t param = data[0];
    const size_t half = (size - 1) / 2;
    // Exactly sized copies, so a read past them is caught.
    std::vector<uint8_t> flags(data + 1, data + 1 + half);
    std::vector<uint8_t> conf(data + 1 + half, data + 1 + 2 * half);
    const int32_t count = static_cast<int32_t>(half);
    const NcfixBitMerge thresholds{1 + (param & 3), 15};

    SvDataWorkArea work{};
    AgpsTime t{};
    int16_t pos = 0;
    uint8_t id = 0, as = 0, minConf = 0;
    const int32_t how = SpSvExtractHOW(&work, &thresholds, flags.data(), conf.data(), count, &t, &pos, &id, &as);
    VLExtractHOWWordOnly(&work, &thresholds, t.seconds, count, flags.data(), conf.data(), &t, &pos, &minConf);

    static SubframeMergeBlock block{};
    static EphemerisData eph{};
    int16_t position = how == 0 ? pos : static_cast<int16_t>(param >> 2);
    uint8_t pageResult = 0, restart = 0;
    MergePageBitsManager(&work, sizeof(work), &block, &eph, &thresholds, flags.data(), conf.data(), &position,
                         (param & 4) ? 2 : 0, count, 1 + (param % 32), 10, (param >> 3) % 3, &pageResult, &restart);

    AlmanacData alm{};
    VlAgpsIonosphere iono{};
    UtcParameters utc{};
    Page25Record p25{};
    uint8_t contents = 0;
    int16_t howPos = static_cast<int16_t>(static_cast<int8_t>(param));
    SpSvExtractAlmanac(&work, &thresholds, flags.data(), conf.data(), count, &alm, &howPos, &contents, &iono, &utc,
                       &p25);

    static HowMergeRecord record{};
    std::vector<uint8_t> pad(VL_HOW_WORK_SIZE);
    int16_t result = 0;
    CorrelateHOW(pad.data(), static_cast<uint32_t>(pad.size()), &thresholds, &record, t, flags.data(), conf.data(),
                 count, 10, &result);
    return 0;
}
