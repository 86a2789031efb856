// fuzz-seeds: engine/core/testdata/snap_sms_*
// The aiding SMS text from a channel: any bytes, terminated.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "engine/core/aiding_adoption.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static auto* record = new VlAgpsData{};
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Only the five exact words reach the property tree; none of them is fed
    // here with a tree behind it, so any result is fine, a crash is not.
    if (text == "Ephem" || text == "Almanac" || text == "Iono" || text == "Bits" || text == "LTE") return 0;
    VlApgsHandleNewSms(record, 0, 0, text.c_str());
    return 0;
}
