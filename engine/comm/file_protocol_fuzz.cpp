// libFuzzer target: the FILE protocol's loads on any file (aiding files lie
// in the data path, where anything may have been written) and its name
// expressions on any text. The first byte picks which.
// fuzz-seeds: engine/aiding/testdata/*.vl engine/aiding/testdata/*.bin
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/comm/protocols/file_protocol.h"
#include "engine/runtime/files.h"
#include "engine/runtime/os/os_log.h"

extern "C" int __android_log_set_minimum_priority(int priority);

namespace {

int32_t Answer(void*, uint32_t, uint32_t, const void*)
{
    return 0;
}

constexpr const char* kFile = "/aiding.vl";  // under the fuzzer's device root

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    __android_log_set_minimum_priority(VL_OS_LOG_FATAL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 1 << 16) return 0;
    if ((data[0] & 1) != 0) {
        const std::string expression(reinterpret_cast<const char*>(data + 1), size - 1);
        const AgpsTime t{.week = data[0], .seconds = 86400u * (data[0] % 7), .nanoseconds = 0};
        char name[VLFILE_PATH_SIZE];
        VlFileGetNameByExpressionAt(expression.c_str(), &t, name, sizeof name);
        return 0;
    }
    VlFileHandle file = nullptr;
    if (VlFileOpen(kFile, &file, VLFILE_TYPE_BINARY, VLFILE_ACCESS_WRITE) < 0) return 0;
    VlFileWrite(data + 1, 1, static_cast<uint32_t>(size - 1), file);
    VlFileClose(&file);

    VlCommMgr* mgr = nullptr;
    if (VlCommCreate(&mgr, nullptr) != 0) return 0;
    VlCommCreateObject(mgr, "F", "FILE", nullptr);
    VlVariant path{};
    path.type = VL_VARIANT_TEXT;
    path.value.text = kFile;
    VlCommSetParam(mgr, "F", "FULL-PATH", &path);
    VlCommMessageBundle bundle{};
    for (uint16_t type : {VL_MSG_EPHEMERIS, VL_MSG_ALMANAC, VL_MSG_IONOSPHERE, VL_MSG_TLM, VL_MSG_BITS,
                          VL_MSG_LT_EPHEMERIS, VL_MSG_HCA}) {
        VlCommAttachProtocol(mgr, VlMsgRequestId(type), "F");
        VlCommSetMsgHandler(mgr, "F", type, Answer, nullptr);
        bundle.messages[bundle.count++].id = VlMsgRequestId(type);
    }
    VlCommMgrSend(mgr, &bundle, nullptr);
    VlCommDestroy(&mgr);
    return 0;
}
