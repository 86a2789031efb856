// libFuzzer target: the configured RF init stream text (pairs "hex:hex",
// delays "$?microseconds"), then the stored stream is walked as the serial
// writer walks it, so a count that runs past the words is caught.
// fuzz-seeds: engine/hardware/testdata/rf_stream_*.txt
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/hardware/rf_front_end.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> text(size + 1, '\0');
    if (size > 0) std::memcpy(text.data(), data, size);
    VlRfFrontEnd fe = THIRD_PARTY_RfFrontEnd;
    if (VlRfFrontEndInitStreamStringParse(&fe, text.data()) != 0) return 0;
    if (fe.streamWords > VL_RF_STREAM_MAX) __builtin_trap();
    uint32_t at = 1;
    for (uint32_t s = 0; s < fe.stream[0]; ++s) {
        if (at >= fe.streamWords || fe.stream[at] == 0 || at + fe.stream[at] >= fe.streamWords) __builtin_trap();
        at += fe.stream[at] + 1;
    }
    if (at != fe.streamWords) __builtin_trap();
    return 0;
}
