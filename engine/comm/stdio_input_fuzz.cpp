// libFuzzer target: the standard-input line splitter on any bytes cut at any
// places (standard input is whatever the process was given). Every byte that
// goes in must come out once, in order, in pieces of at most 1023 bytes.
// (The TCP server cuts each client's bytes with the same splitter.)
// fuzz-seeds: engine/comm/testdata/stdio_lines.txt
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/comm/interfaces/stdio_interface.h"

namespace {

std::string gOut;
bool gPieceTooLong = false;

int32_t Collect(VlCommObject*, const char* bytes, uint32_t length)
{
    if (length > VL_COMM_RECEIVE_SIZE - 1) gPieceTooLong = true;
    gOut.append(bytes, length);
    return 0;
}

const VlCommClass kCollector = {
    .objectSize = sizeof(VlCommProtocol),
    .kind = VL_COMM_KIND_PROTOCOL,
    .HandleIncoming = Collect,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16) return 0;
    VlCommMgr* mgr = nullptr;
    if (VlCommCreate(&mgr, nullptr) != 0) return 0;
    VlCommCreateObjectFromClass(mgr, "P", "COLLECT", &kCollector, nullptr);
    VlCommCreateObject(mgr, "IO", "STDIO", nullptr);
    VlCommAttachInterface(mgr, "P", "IO");
    VlCommObject* io = VlCommFindObject(mgr, "IO");
    gOut.clear();
    gPieceTooLong = false;
    // Each chunk: one length byte, then that many bytes of input.
    std::string in;
    for (size_t i = 0; i < size;) {
        const size_t n = data[i] < size - i - 1 ? data[i] : size - i - 1;
        VlCommStdioTakeInput(io, reinterpret_cast<const char*>(data + i + 1), static_cast<uint32_t>(n), 0);
        in.append(reinterpret_cast<const char*>(data + i + 1), n);
        i += n + 1;
    }
    VlCommStdioTakeInput(io, nullptr, 0, 1);
    if (gOut != in || gPieceTooLong) abort();
    VlCommDestroy(&mgr);
    return 0;
}
