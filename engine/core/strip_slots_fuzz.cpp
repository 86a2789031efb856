// libFuzzer target: the bit merger of the sky downloads on any detected
// strip (transition flags and confidences as the bit detector hands them
// over), merged again and again into one set of extracted-data slots so
// every merge state is reached.
// fuzz-seeds: engine/core/testdata/strip_merge/*.bin
// Input: subframe index byte, merged-flag byte, PRN byte, then flag and
// confidence pairs of up to 400 bits.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/core/snap_service.h"
#include "engine/core/strip_slots.h"
#include "engine/runtime/os/os_log.h"

extern "C" int __android_log_set_minimum_priority(int priority);

namespace {

constexpr size_t kMaxBits = 400;

const FmServiceOutput kQuiet = {
    .sendStatus = [](VlAgpsData*, const char*) -> int32_t { return 0; },
    .sendNotification = [](VlAgpsData*, int32_t) -> int32_t { return 0; },
    .wakeMaintenance = [](VlAgpsData*) -> int32_t { return 0; },
    .wakeFlowManager = [](VlAgpsData*) -> int32_t { return 0; },
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    __android_log_set_minimum_priority(VL_OS_LOG_FATAL);
    gFmServiceOutput = &kQuiet;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::unique_ptr<VlAgpsData> record = std::make_unique<VlAgpsData>();
    static std::unique_ptr<FmStripState> strips = std::make_unique<FmStripState>();
    static std::unique_ptr<SvDataWorkArea> work = std::make_unique<SvDataWorkArea>();
    if (size < 3) return 0;
    record->thresholds.bitMergeQualityBits = 3;
    record->thresholds.bitMergeLowQualityBit = 15;
    const int32_t subframe = data[0] % 3;
    uint8_t merged = data[1] & 1;
    const uint8_t prn = static_cast<uint8_t>(1 + data[2] % 32);
    const size_t bits = std::min((size - 3) / 2, kMaxBits);
    // Exactly sized, so a read past the strip is caught.
    std::vector<uint8_t> flags(bits), confidences(bits);
    for (size_t i = 0; i < bits; ++i) {
        flags[i] = data[3 + 2 * i] & 1;
        confidences[i] = data[4 + 2 * i] % 121;
    }
    const FmMergeInput in{.pWork = work.get(),
                          .workSize = sizeof(SvDataWorkArea),
                          .pFlags = flags.data(),
                          .pConfidences = confidences.data(),
                          .count = static_cast<int32_t>(bits)};
    int16_t quality = static_cast<int16_t>(data[2] % 60);
    uint8_t mask = 0x7;
    int32_t slot = -1;
    uint8_t restart = 0;
    BitsMergerHandler(record.get(), strips.get(), prn, subframe, &in, &quality, &mask, &slot, &merged, &restart);
    if (data[1] & 0x80) DeleteExtractedData(strips.get(), prn);
    return 0;
}
