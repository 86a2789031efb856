// libFuzzer target: the NMEA protocol's input side on any byte stream (what a
// channel's peer sends): the assembler, the field split, the checksum and
// every sentence parser, PVLDC and PVLDP included. The stream is fed in
// calls whose lengths the first byte picks, so partial sentences cross calls.
// fuzz-seeds: engine/comm/protocols/testdata/nmea_in_*.txt
#include <cstddef>
#include <cstdint>

#include "engine/comm/protocols/nmea_protocol.h"
#include "engine/runtime/os/os_log.h"

extern "C" int __android_log_set_minimum_priority(int priority);

namespace {

int32_t Swallow(void*, uint32_t, uint32_t, const void*)
{
    return 0;
}

VlCommMgr* gMgr = nullptr;
VlCommObject* gNmea = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    __android_log_set_minimum_priority(VL_OS_LOG_FATAL);
    if (VlCommCreate(&gMgr, nullptr) != 0) return 0;
    if (VlCommCreateObjectFromClass(gMgr, "NMEA", "NMEA", &VlCommProtocolNmeaObject, nullptr) != 0) return 0;
    gNmea = VlCommFindObject(gMgr, "NMEA");
    for (uint16_t id : {VL_MSG_NMEA, VL_MSG_STATUS, VL_MSG_COMMAND, VL_MSG_PROPERTY, VL_MSG_PROP_SET, VL_MSG_XLOG,
                        VlMsgRequestId(VL_MSG_PROP_GET)}) {
        VlCommSetMsgHandler(gMgr, "NMEA", id, Swallow, nullptr);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (gNmea == nullptr || size == 0) return 0;
    const size_t step = 1 + data[0] % 64;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;
    while (left > 0) {
        const size_t n = left < step ? left : step;
        VlCommProtocolNmeaHandleIncoming(gNmea, bytes, static_cast<uint32_t>(n));
        bytes += n;
        left -= n;
    }
    // The assembler's state and a scrambled chunk must stay readable.
    char chunk[128];
    const size_t c = size < sizeof chunk ? size : sizeof chunk;
    for (size_t i = 0; i < c; ++i) chunk[i] = static_cast<char>(data[i]);
    VlNmeaXLogScramble(chunk, static_cast<uint32_t>(c));
    for (size_t i = 0; i < c; ++i) {
        if (chunk[i] == '$' || chunk[i] == '*' || static_cast<unsigned char>(chunk[i]) < 0x20) __builtin_trap();
    }
    return 0;
}
