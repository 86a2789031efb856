/*
 * Keeps a fixed table of name and pointer pairs that the functions search row by row, comparing
 * whole names. An empty first character marks a free row, so clearing only has to reset that byte
 * and the pointer. The table stores pointers as given and does not free what they point to.
 */
#include "engine/runtime/context.h"

#include <cstring>

#include "engine/runtime/status.h"

namespace {

VlContextEntry mainContextTable[VL_CONTEXT_ROWS];

}  // namespace

int32_t VlContextRegister(const char* name, void* value)
{
    if (name == nullptr || value == nullptr) return VL_ERR_ARGUMENT;
    const size_t length = std::strlen(name);
    if (length > VL_CONTEXT_NAME_MAX) return VL_ERR_ARGUMENT;
    // The whole table is searched for the name before a free row is taken, so a name does not end
    // up in two rows.
    for (VlContextEntry& row : mainContextTable) {
        if (row.name[0] != '\0' && std::strcmp(row.name, name) == 0) {
            row.value = value;
            return VL_OK;
        }
    }
    for (VlContextEntry& row : mainContextTable) {
        if (row.name[0] == '\0') {
            std::memcpy(row.name, name, length + 1);
            row.value = value;
            return VL_OK;
        }
    }
    return VL_ERR_NOT_FOUND;
}

int32_t VlContextGet(const char* name, void** pValue)
{
    if (name == nullptr || pValue == nullptr) return VL_ERR_ARGUMENT;
    for (const VlContextEntry& row : mainContextTable) {
        if (row.name[0] != '\0' && std::strcmp(row.name, name) == 0) {
            *pValue = row.value;
            return VL_OK;
        }
    }
    return VL_ERR_NOT_FOUND;
}

int32_t VlContextClear()
{
    for (VlContextEntry& row : mainContextTable) {
        row.name[0] = '\0';
        row.value = nullptr;
    }
    return VL_OK;
}
