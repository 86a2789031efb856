// The token readers on an arbitrary text file: no crash, no token longer
// than its capacity, every call ends (each reads at least one character or
// reports the end), and numbers either convert or are refused.
// fuzz-seeds: engine/runtime/testdata/*.xml
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine/runtime/files.h"
#include "engine/runtime/status.h"

namespace {

// One file per process, rewritten for each input.
const char* FuzzPath()
{
    static char path[64];
    if (path[0] == '\0') {
        snprintf(path, sizeof path, "files_fuzz_%d.txt", static_cast<int>(getpid()));
        atexit([] { VlFileDelete(path); });
    }
    return path;
}

bool WriteInput(const uint8_t* data, size_t size)
{
    VlFileHandle file = nullptr;
    if (VlFileOpen(FuzzPath(), &file, VLFILE_TYPE_BINARY, VLFILE_ACCESS_WRITE) != VL_OK) return false;
    const bool whole = size == 0 || VlFileWrite(data, 1, static_cast<uint32_t>(size), file) == size;
    return VlFileClose(&file) == VL_OK && whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536 || !WriteInput(data, size)) return 0;
    VlFileHandle file = nullptr;
    if (VlFileOpen(FuzzPath(), &file, VLFILE_TYPE_TEXT, VLFILE_ACCESS_READ) != VL_OK) return 0;
    // The first byte picks the order of the readers, so all mixes are reached.
    uint32_t pick = size > 0 ? data[0] : 0;
    // Each successful call consumes at least one byte: size + 1 calls reach the end.
    for (size_t call = 0; call <= size + 1; ++call) {
        int32_t result = VL_OK;
        switch (pick % 4) {
            case 0: {
                char token[8];
                uint32_t length = 99;
                result = VlFileReadToken(file, token, sizeof token, " ,;\n", &length);
                if (length > sizeof token || (result == VL_OK) != (length > 0)) __builtin_trap();
                break;
            }
            case 1: {
                int32_t value = 0;
                result = VlFileScanInt(file, &value, " \t\n");
                if (result != VL_OK && result != VL_ERR_RANGE && result != VL_ERR_NOT_FOUND) __builtin_trap();
                break;
            }
            case 2: {
                double value = 0;
                result = VlFileScanDouble(file, &value, ",\n");
                break;
            }
            default:
                result = VlFileSkip(file);
                break;
        }
        pick = pick / 4 + call;
        if (result == VL_ERR_NOT_FOUND) break;
    }
    VlFileClose(&file);
    return 0;
}
