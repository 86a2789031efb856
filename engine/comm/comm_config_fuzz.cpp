// libFuzzer target: the COMM section readers on any text (the configuration
// files come with the product and from the data path), then the writers on
// whatever the text built. A bad element must be skipped, never read past.
// fuzz-seeds: engine/etc/*.xml engine/comm/testdata/*.xml
// fuzz-dict: "<VORLANE>" "<COMM>" "</COMM>" "<INTERFACE " "<PROTOCOL " "<MESSAGE " "<PROPERTY " "NAME=\"" "TYPE=\"" "VALUE=\"" "HANDLER=\"" "DIRECTION=\"" "INTERFACE2=\"" "CONTEXT=\"" "/>" "SERIAL" "TCP" "FILE" "IFILE" "TRACE" "STDIO" "INCOMING" "OUTGOING" "REQUEST" "DATA"
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/comm/comm_config.h"
#include "engine/runtime/context.h"
#include "engine/runtime/os/os_log.h"

extern "C" int __android_log_set_minimum_priority(int priority);

namespace {

int32_t Handler(void*, uint32_t, uint32_t, const void*)
{
    return 0;
}

const VlLookupRow kHandlers[] = {
    {.name = "EPHEMERIS-DATA", .value = reinterpret_cast<VlLookupValue>(&Handler)},
    {.name = "COMMAND-REQUEST", .value = reinterpret_cast<VlLookupValue>(&Handler)},
    {.name = nullptr, .value = 0},
};

char gDataPath[] = "/data/vl/";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    __android_log_set_minimum_priority(VL_OS_LOG_FATAL);
    VlContextRegister("ROOT", gDataPath);
    VlContextRegister("PATH", gDataPath);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16) return 0;
    std::vector<char> text(size + 2, '\0');
    if (size > 0) memcpy(text.data(), data, size);
    VlCommMgr* mgr = nullptr;
    if (VlCommCreate(&mgr, kHandlers) != 0) return 0;
    VlCommConfigureFromText(mgr, text.data());
    // Under the fuzzer's own device root (SKYTRACE_ROOT).
    VlCommConfigurationSave(mgr, "/comm.xml");
    VlCommDestroy(&mgr);
    return 0;
}
