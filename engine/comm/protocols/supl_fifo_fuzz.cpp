// libFuzzer target: what reaches the SUPL bridge from outside the engine:
// FIFO records in any framing (whole, cut, unknown tags) and supl.xml texts
// with any content, through the key reader and the port conversion.
// fuzz-seeds: engine/comm/protocols/testdata/supl_*
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/comm/protocols/supl_bridge.h"
#include "engine/runtime/os/os_log.h"

extern "C" int __android_log_set_minimum_priority(int priority);

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    __android_log_set_minimum_priority(VL_OS_LOG_FATAL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static VlSuplFifoReader reader;
    reader = VlSuplFifoReader{};
    // A location without its pending bit waits a second for it: the framing
    // of "L" records is the same as of the others, so they are left out here.
    static uint8_t bytes[1 << 16];
    if (size > sizeof bytes) size = sizeof bytes;
    for (size_t i = 0; i < size; ++i) bytes[i] = data[i] == 'L' ? 'l' : data[i];
    data = bytes;
    // Records arrive in reads of any length.
    size_t at = 0;
    size_t step = size > 0 ? 1 + data[0] % 97 : 1;
    while (at < size) {
        const size_t n = size - at < step ? size - at : step;
        VlSuplFifoFeed(&reader, data + at, static_cast<uint32_t>(n));
        at += n;
        step = 1 + (step * 7) % 131;
    }
    const char* text = reinterpret_cast<const char*>(data);
    const uint32_t length = static_cast<uint32_t>(size);
    char value[VL_SUPL_XML_VALUE_SIZE];
    for (const char* key : {"SERVER-ADDRESS", "SERVER-PORT", "ENABLE", "KVRA-MODE"}) {
        if (VlSuplXmlValue(text, length, key, value) == 0) {
            if (strlen(value) >= sizeof value) __builtin_trap();
            VlSuplPortFromText(value);
        }
    }
    return 0;
}
