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

constexpr int32_t VL_ERR_PROPERTY_NO_TEXT_FORM = -3;    // serialise: a type or value without text
constexpr int32_t VL_ERR_PROPERTY_BAD_TEXT = -2;        // set: a text the property files cannot hold
constexpr uint32_t VL_PROPERTY_NUMBER_TEXT_SIZE = 100;  // bytes of a number's text

// Forms of a value's text (VlPropertyValueText).
constexpr uint32_t VL_PROPERTY_TEXT_SERIALIZE = 0;  // the serialiser's: GPS time as text, others without form fail
constexpr uint32_t VL_PROPERTY_TEXT_XML = 1;        // the XML writer's: GPS time, context and 64-bit values empty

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
// that must know read back. A text for a text row that the files could not
// hold back (VlPropertyTextIsWritable) is refused with -2.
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

// The files have no escapes: a text value holding '"', '<', '>' or a control
// character would end its attribute and smuggle in others. false for those
// (and for null).
bool VlPropertyTextIsWritable(const char* text);
// The text of a value as the property files write it, shared by the
// serialiser and the XML writer. Numbers are printed into number
// (VL_PROPERTY_NUMBER_TEXT_SIZE bytes); *ppText points at the result (or at
// the value's own text). Floating point is "%f" unless that does not fit,
// then the shortest "%g" form that reads back to the same value. -3 for a
// type without text in that form, a number with no text that reads back
// (NaN, infinities, a huge value the reader cannot meet) and a text that is
// not writable: the leaf is then left out.
int32_t VlPropertyValueText(const VlVariant* value, uint32_t form, char* number, const char** ppText);

// Row whose name equals the component text[0..length) exactly; -9 when none.
int32_t FindTableIndex(const VlPropertyEntry* table, const char* component, uint32_t length, int32_t* pIndex);
