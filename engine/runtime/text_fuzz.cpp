// Number text and the tokenizer on arbitrary input: no crash, no read past
// the terminator, tokens restored.
// fuzz-seeds: engine/runtime/testdata/*.xml
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/runtime/text.h"

// Feeds one input to each text conversion, then splits a copy of it and checks that the copy ends
// up unchanged. Conversion results are ignored, since for arbitrary bytes an error is as valid as
// a value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const char* s = text.data();

    uint32_t u32 = 0;
    uint16_t u16 = 0;
    uint8_t u8 = 0;
    int32_t s32 = 0;
    uint64_t u64 = 0;
    float f = 0;
    double d = 0;
    AgpsTime t{};
    VlStringToU32(s, &u32);
    VlStringToU16(s, &u16);
    VlStringToU8(s, &u8);
    VlStringToS32(s, &s32);
    VlStringToU64(s, &u64);
    VlStringToFloat(s, &f);
    VlStringToDouble(s, &d);
    VlStringToGpsTime(s, &t);

    std::vector<char> copy = text;
    VlStringTokenizer tok{};
    if (VlStringTokenizerInit(&tok, copy.data(), ",; \t", "") == 0) {
        char* token = nullptr;
        while (VlStringTokenizerNext(&tok, &token) == 0) {
            (void)std::strlen(token);
        }
        // Each call restores the previous cut and the last token leaves none, so a difference
        // means lost text; the trap makes the fuzzer report it.
        if (std::strcmp(copy.data(), s) != 0) __builtin_trap();
    }
    return 0;
}
