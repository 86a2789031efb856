// The property engine: walks trees of constant VlPropertyEntry tables by
// "/"-separated paths, sets a row from a typed or text value (converted and
// checked against the row's range and allowed values), reads one, and writes a
// branch out as text or to a file. Keeps no state; uses variant.h, text.h and
// files.h. Never takes a lock: accessors guard what they touch.
#pragma once

#include <cstdint>

#include "engine/runtime/variant.h"

// VlPropertyFlags. The engine acts on the first two; the others describe the row.
constexpr uint32_t VL_PROPERTY_ALLOWED_VALUES = 1;
constexpr uint32_t VL_PROPERTY_RANGE = 2;
constexpr uint32_t VL_PROPERTY_READ_ONLY = 4;
constexpr uint32_t VL_PROPERTY_WRITE_ONLY = 8;
constexpr uint32_t VL_PROPERTY_READ_WRITE = 16;

constexpr int32_t VL_ERR_PROPERTY_NO_TEXT_FORM = -3;    // serialise: a type without text
constexpr uint32_t VL_PROPERTY_NUMBER_TEXT_SIZE = 100;  // bytes of a number's text

struct VlPropertyEntry;

// Getter: called with a null name, writes type and value. Setter: called with
// the row's own name and a value of the row's type. child, user1 and user2 are
// the row's own words.
using VlPropertyAccessor = int32_t (*)(void* context, const char* name, VlVariant* value, const VlPropertyEntry* child,
                                       uint32_t user1, uint32_t user2);

// One row; a table ends with a row whose name is null.
struct VlPropertyEntry {
    // Defaults let tables name only the fields a row uses.
    uint32_t flags = 0;                      // VlPropertyFlags
    const char* name = nullptr;              // path component
    uint32_t type = 0;                       // VlVariantType; VL_VARIANT_TABLE for a sub-table
    VlPropertyAccessor getter = nullptr;     // null: not readable
    VlPropertyAccessor setter = nullptr;     // null: not writable
    const VlPropertyEntry* child = nullptr;  // sub-table, or a table the accessors use
    uint32_t user1 = 0;                      // passed to both accessors
    uint32_t user2 = 0;
    const char* min = nullptr;                   // lower limit text in the row's type, or null
    const char* max = nullptr;                   // upper limit text, or null
    const char* const* allowedValues = nullptr;  // null-terminated list, or null
};

// 0 or the setter's result; -1, -9, -20, -21, or the conversion's code. A value
// out of range or not allowed is dropped (logged) and still gives 0: callers
// that must know read back.
int32_t VlPropertySet(const VlPropertyEntry* table, const char* path, const VlVariant* value, void* context);
// The getter's result; -1, -9, -24, -25.
int32_t VlPropertyGet(const VlPropertyEntry* table, const char* path, VlVariant* value, void* context);
// 1 accepted, 0 refused. sourceText: the caller's text before conversion (null: none).
int32_t VlPropertyCheckRange(const VlPropertyEntry* row, const VlVariant* value, const char* sourceText);
// The tree (path null) or the named branch as text under a VORLANE element;
// *pLength = characters written. -5 when the buffer is too small (the text is
// then not to be used), -9 / -1 for a bad path.
int32_t VlPropertySerialize(const VlPropertyEntry* table, const char* path, uint32_t reserved, char* buffer,
                            uint32_t size, uint32_t* pLength, void* context);
// Serialises the branch into a buffer of bufferSize bytes and, unless noFile,
// saves it to filePath (written beside it, then renamed over it).
int32_t VlPropertySave(const VlPropertyEntry* table, const char* path, uint32_t noFile, const char* filePath,
                       uint32_t bufferSize, void* context);

// Row whose name equals the component text[0..length) exactly; -9 when none.
int32_t FindTableIndex(const VlPropertyEntry* table, const char* component, uint32_t length, int32_t* pIndex);
