// libFuzzer target: the XML scanner on any text, with a property tree behind
// it, so every accepted PROPERTY also runs the conversion and range checks.
// fuzz-seeds: engine/runtime/testdata/*.xml
// fuzz-dict: "<VORLANE>" "</VORLANE>" "<CONFIG>" "<HARDWARE>" "<PROPERTY " "NAME=\"" "VALUE=\"" "/>" "<!--" "-->" "</" "<LOG>" "LEVEL" "PERIOD"
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/runtime/os/os_log.h"
#include "engine/runtime/testdata/test_tree.h"
#include "engine/runtime/xml.h"

// Every refused input is logged; at fuzzing speed that is all the target
// would do, so the platform log keeps only fatal lines here.
extern "C" int __android_log_set_minimum_priority(int priority);

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    __android_log_set_minimum_priority(VL_OS_LOG_FATAL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The reader holds a file as its bytes and two zeros, exactly sized so a
    // read past them is caught.
    std::vector<char> text(size + 2, '\0');
    if (size > 0) memcpy(text.data(), data, size);
    TestHardware hardware;
    TestConfig config;
    config.hardware = &hardware;
    uint32_t line = 0;
    uint32_t column = 0;
    VlXmlReadText(text.data(), gTestRootTags, &config, &line, &column);
    return 0;
}
