/*
 * Plain linear scans over tables that the caller owns. Each walk starts at row 0 and stops at the
 * row with a null name, so a table lacking that row would be read past its end. Names handed back
 * point into the table and live as long as it does. Outputs are written only on success.
 */
#include "engine/runtime/lookup.h"

#include <cstring>

#include "engine/runtime/status.h"

int32_t VlLookupGet(const VlLookupRow* table, const char* name, const char** pRowName, VlLookupValue* pValue,
                    int32_t* pIndex)
{
    if (table == nullptr) return VL_ERR_ARGUMENT;
    // Tested before the loop because strcmp must not be given a null pointer.
    if (name == nullptr) return VL_ERR_NOT_FOUND;
    for (int32_t i = 0; table[i].name != nullptr; i++) {
        if (std::strcmp(table[i].name, name) == 0) {
            if (pRowName != nullptr) *pRowName = table[i].name;
            if (pValue != nullptr) *pValue = table[i].value;
            if (pIndex != nullptr) *pIndex = i;
            return VL_OK;
        }
    }
    return VL_ERR_NOT_FOUND;
}

int32_t VlLookupGetKey(const VlLookupRow* table, VlLookupValue value, const char** pName)
{
    if (table == nullptr) return VL_ERR_ARGUMENT;
    for (const VlLookupRow* row = table; row->name != nullptr; row++) {
        if (row->value == value) {
            if (pName != nullptr) *pName = row->name;
            return VL_OK;
        }
    }
    return VL_ERR_NOT_FOUND;
}

int32_t VlLookupGetByIndex(const VlLookupRow* table, int32_t index, VlLookupValue* pValue, const char** pName)
{
    if (table == nullptr) return VL_ERR_ARGUMENT;
    if (index < 0) return VL_ERR_NOT_FOUND;
    // Walks rather than indexing directly, since the table's length is unknown: with four rows,
    // index 4 meets the terminator and ends as not found.
    for (int32_t i = 0; table[i].name != nullptr; i++) {
        if (i == index) {
            if (pValue != nullptr) *pValue = table[i].value;
            if (pName != nullptr) *pName = table[i].name;
            return VL_OK;
        }
    }
    return VL_ERR_NOT_FOUND;
}

int32_t VlLookupCount(const VlLookupRow* table, uint32_t* pCount)
{
    if (table == nullptr || pCount == nullptr) return VL_ERR_ARGUMENT;
    uint32_t n = 0;
    while (table[n].name != nullptr) n++;
    *pCount = n;
    return VL_OK;
}
