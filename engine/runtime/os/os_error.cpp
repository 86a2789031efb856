/*
 * Maps errno values to engine status codes by indexing a table built at compile time. Both public
 * functions end in the same lookup, which needs no locking because the table is constant.
 */
#include "engine/runtime/os/os_error.h"

#include <array>
#include <cerrno>

#include "engine/runtime/status.h"

namespace {

// Linux error numbers 0..124; everything unlisted is a generic failure.
constexpr int32_t kErrorTableSize = 125;

constexpr std::array<int8_t, kErrorTableSize> MakeErrorTable()
{
    std::array<int8_t, kErrorTableSize> t{};
    // The failure code is filled in first, since zeroed entries would read as VL_OK for unlisted
    // numbers.
    for (int8_t& v : t) v = VL_ERR_FAILED;
    t[0] = VL_OK;
    t[2] = VL_ERR_FILE_NOT_FOUND;  // ENOENT
    t[12] = VL_ERR_NO_MEMORY;      // ENOMEM
    t[13] = VL_ERR_ACCESS;         // EACCES
    t[17] = VL_ERR_EXISTS;         // EEXIST
    t[22] = VL_ERR_ARGUMENT;       // EINVAL
    t[79] = VL_ERR_ACCESS;         // ELIBACC
    t[80] = VL_ERR_ACCESS;         // ELIBBAD
    t[110] = VL_ERR_TIMEOUT;       // ETIMEDOUT
    return t;
}

constexpr std::array<int8_t, kErrorTableSize> kErrorTable = MakeErrorTable();

}  // namespace

int32_t ConvertError(int32_t osError)
{
    // The table's last index is 124, so 125 and negative numbers are answered here without
    // touching it.
    if (osError < 0 || osError >= kErrorTableSize) return VL_ERR_FAILED;
    return kErrorTable[static_cast<uint32_t>(osError)];
}

int32_t VlOsErrorGetLast(int32_t* pRaw)
{
    const int32_t raw = errno;
    if (pRaw != nullptr) *pRaw = raw;
    return ConvertError(raw);
}
