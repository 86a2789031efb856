// Text fields of communication objects: the one copy routine every kind's
// property setters use, so a value never runs past its field. Header only;
// never allocates.
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/runtime/status.h"
#include "engine/runtime/variant.h"

// Copies text into dest (capacity bytes, terminator included). A text that
// does not fit is cut when cut is true, else refused with -8 and dest kept.
inline int32_t VlCommTextCopy(char* dest, uint32_t capacity, const char* text, bool cut)
{
    if (dest == nullptr || capacity == 0) return VL_ERR_ARGUMENT;
    if (text == nullptr) text = "";
    size_t length = strnlen(text, capacity);
    if (length >= capacity) {
        if (!cut) return VL_ERR_RANGE;
        length = capacity - 1;
    }
    memmove(dest, text, length);
    dest[length] = '\0';
    return VL_OK;
}

// A getter's answer for a text field.
inline int32_t VlCommTextGet(VlVariant* value, const char* text)
{
    if (value == nullptr) return VL_ERR_ARGUMENT;
    value->type = VL_VARIANT_TEXT;
    value->value.text = text;
    return VL_OK;
}
