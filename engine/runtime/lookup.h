// Name/value tables: rows of a text and a value, ended by a row with a null
// name; factories, message types, NMEA parsers, commands, unit suffixes and
// log names are such tables. Looked up by name, by value and by index, first
// match wins. Stateless; never allocates.
#pragma once

#include <cstdint>

// A number, or a pointer (a create function...): pointer-sized so that it
// holds one on 64-bit machines too; 32 bits on the phone.
using VlLookupValue = intptr_t;

struct VlLookupRow {
    const char* name;  // null ends the table
    VlLookupValue value;
};

// -1 for a null table, -9 for a null name or no exact match; outputs may be
// null.
int32_t VlLookupGet(const VlLookupRow* table, const char* name, const char** pRowName, VlLookupValue* pValue,
                    int32_t* pIndex);
// Name of the first row holding value; -9 when none (-1 null table).
int32_t VlLookupGetKey(const VlLookupRow* table, VlLookupValue value, const char** pName);
// Row at index; -9 past the end or for a negative index (-1 null table).
int32_t VlLookupGetByIndex(const VlLookupRow* table, int32_t index, VlLookupValue* pValue, const char** pName);
// Rows before the terminator.
int32_t VlLookupCount(const VlLookupRow* table, uint32_t* pCount);

// A function or object pointer as a row value, and back.
template <typename T>
inline VlLookupValue VlLookupFromPointer(T* p)
{
    return reinterpret_cast<VlLookupValue>(p);
}
template <typename T>
inline T* VlLookupToPointer(VlLookupValue v)
{
    return reinterpret_cast<T*>(v);
}
