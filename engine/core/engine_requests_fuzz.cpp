// libFuzzer target: what a channel hands the engine's request handlers, as
// a peer could send it: "G <path>" (PROP-GET), "S <path>=<value>" (PROP-SET)
// or "C <code> <argument> <value> <argument2>" (COMMAND), applied to an
// initialised engine record that is restored after each input. Commands
// that end the engine find no close callback and no flow manager here.
// Run with SKYTRACE_ROOT set to a scratch directory.
// fuzz-seeds: engine/core/testdata/requests/*.txt
// fuzz-dict: "G " "S " "C " "CONFIG/" "SYSTEM/" "HARDWARE/" "AIDING/" "RUN-TIME/" "TRACKING/" "SNAP-DURATION" "=" "1280"
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/comm/comm_messages.h"
#include "engine/core/agps_init.h"
#include "engine/core/fuzz_engine.h"
#include "engine/core/commands.h"
#include "engine/core/engine_requests.h"
#include "engine/core/subsystem_seams.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/os/os_log.h"

namespace {
VlAgpsData* s_data = nullptr;
std::vector<uint8_t> s_pristine;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    s_data = VlFuzzEngineCreate();
    if (s_data == nullptr) return 0;
    s_pristine.assign(reinterpret_cast<uint8_t*>(s_data), reinterpret_cast<uint8_t*>(s_data) + sizeof(VlAgpsData));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (s_data == nullptr || size < 2 || size > 4096) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string body = text.substr(2);
    if (text[0] == 'G') {
        VlCommPropertyMsg msg{};
        msg.path = body.c_str();
        VlAgpsHandleNewPropGetRequest(s_data, VlMsgRequestId(VL_MSG_PROP_GET), VL_MSG_CLASS_REQUEST, &msg);
    } else if (text[0] == 'S') {
        const size_t eq = body.find('=');
        const std::string path = body.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : body.substr(eq + 1);
        VlVariant v{};
        v.type = VL_VARIANT_TEXT;
        v.value.text = value.c_str();
        VlCommPropertyMsg msg{};
        msg.path = path.c_str();
        msg.pValue = &v;
        VlAgpsHandleNewPropSetRequest(s_data, VL_MSG_PROP_SET, VL_MSG_CLASS_DATA, &msg);
    } else if (text[0] == 'C') {
        VlCommandMessage c{};
        char* end = nullptr;
        const char* p = body.c_str();
        c.code = static_cast<uint32_t>(std::strtoul(p, &end, 10));
        c.argument = static_cast<int32_t>(std::strtol(end, &end, 10));
        c.value = static_cast<uint32_t>(std::strtoul(end, &end, 10));
        c.argument2 = static_cast<uint32_t>(std::strtoul(end, &end, 10));
        VlAgpsHandleCommandRequest(s_data, VL_MSG_COMMAND, VL_MSG_CLASS_DATA, &c);
    }
    FmUpdateSettings(s_data);
    VlAgpsSnapDurationForgetForTest();
    std::memcpy(static_cast<void*>(s_data), s_pristine.data(), s_pristine.size());
    return 0;
}
