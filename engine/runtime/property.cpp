// Property engine. Divisions: path resolution, range check, set and get,
// serialisation, save.
#include "engine/runtime/property.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/runtime/files.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/status.h"
#include "engine/runtime/text.h"

// ---- Path resolution ----

int32_t FindTableIndex(const VlPropertyEntry* table, const char* component, uint32_t length, int32_t* pIndex)
{
    if (table == nullptr || component == nullptr || pIndex == nullptr) return VL_ERR_ARGUMENT;
    if (length == 0) return VL_ERR_NOT_FOUND;  // an empty component matches nothing
    // The table has no count: it ends at the row whose name is null, and a table without that row
    // would be read past its end. Of two rows with the same name, the first is found.
    for (int32_t i = 0; table[i].name != nullptr; ++i) {
        // The component is a slice of a longer path with no zero after it, so the lengths must
        // agree first: for "ab/c" the component is "ab" with length 2, and a row named "abc" must
        // not match on its first two characters.
        if (VlStringLength(table[i].name) != length) continue;
        if (VlStringEqual(table[i].name, component, length) == VL_STRING_EQUAL) {
            *pIndex = i;
            return VL_OK;
        }
    }
    return VL_ERR_NOT_FOUND;
}

namespace {

// Counts up to the next slash or the end, so the caller finds out which of the two it was from
// path[n]. For "ab/c" it gives 2; a leading or doubled slash gives 0, which FindTableIndex answers
// with not found.
uint32_t ComponentLength(const char* path)
{
    uint32_t n = 0;
    while (path[n] != '\0' && path[n] != '/') ++n;
    return n;
}

// Walks to the row the path names. belowLeaf: the code for an inner
// component whose row has no child table.
int32_t Resolve(const VlPropertyEntry* table, const char* path, int32_t belowLeaf, const VlPropertyEntry** ppRow)
{
    const VlPropertyEntry* current = table;
    const char* p = path;
    // Each round uses up one component and goes one table down. For "a/b" the first round finds
    // row a, sees the slash and moves to its child table with p at "b"; the second ends at the
    // zero and hands back row b.
    for (;;) {
        const uint32_t n = ComponentLength(p);
        int32_t index = 0;
        if (FindTableIndex(current, p, n, &index) < 0) return VL_ERR_NOT_FOUND;
        const VlPropertyEntry* row = &current[index];
        // The path may end on a row that has a child table; that row is handed back like a leaf.
        if (p[n] == '\0') {
            *ppRow = row;
            return VL_OK;
        }
        if (row->child == nullptr) return belowLeaf;
        current = row->child;
        p += n + 1;
    }
}

// Relies on the number types being one unbroken run of ids. CompareWithLimit treats a type without
// its own case as a double, so a new type inside the run needs a case there.
bool IsNumeric(uint32_t type)
{
    return type >= VL_VARIANT_U32 && type <= VL_VARIANT_DOUBLE;
}

// Compares value with the limit text parsed in the row's type: -1 below, 0
// equal, 1 above; false when the limit text does not parse.
bool CompareWithLimit(uint32_t type, const VlVariant* value, const char* limit, int* pOrder)
{
    auto order = [](auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); };
    switch (type) {
        case VL_VARIANT_U32: {
            uint32_t l = 0;
            if (VlStringToU32(limit, &l) < 0) return false;
            *pOrder = order(value->value.u32, l);
            return true;
        }
        case VL_VARIANT_U16: {
            uint16_t l = 0;
            if (VlStringToU16(limit, &l) < 0) return false;
            *pOrder = order(value->value.u16, l);
            return true;
        }
        case VL_VARIANT_U8: {
            uint8_t l = 0;
            if (VlStringToU8(limit, &l) < 0) return false;
            *pOrder = order(value->value.u8, l);
            return true;
        }
        case VL_VARIANT_S32:
        case VL_VARIANT_S16:
        case VL_VARIANT_S8: {
            int32_t l = 0;
            if (VlStringToS32(limit, &l) < 0) return false;
            if (type == VL_VARIANT_S32) *pOrder = order(value->value.s32, l);
            if (type == VL_VARIANT_S16) *pOrder = order(value->value.s16, static_cast<int16_t>(l));
            if (type == VL_VARIANT_S8) *pOrder = order(value->value.s8, static_cast<int8_t>(l));
            return true;
        }
        case VL_VARIANT_FLOAT: {
            float l = 0;
            VlStringToFloat(limit, &l);
            *pOrder = order(value->value.f32, l);
            return true;
        }
        default: {
            double l = 0;
            VlStringToDouble(limit, &l);
            *pOrder = order(value->value.f64, l);
            return true;
        }
    }
}

}  // namespace

// ---- Range check ----

int32_t VlPropertyCheckRange(const VlPropertyEntry* row, const VlVariant* value, const char* sourceText)
{
    if (row == nullptr || value == nullptr) return 0;
    // The answer is 1 to accept and 0 to refuse. A number inside the range is accepted at once,
    // while one outside can still be let in by the list: with a range of 1 to 10 and "99" listed,
    // the text "99" passes and "50" does not.
    bool outOfRange = false;
    if ((row->flags & VL_PROPERTY_RANGE) != 0 && IsNumeric(value->type)) {
        int order = 0;
        // A limit that is null, or that CompareWithLimit reports as not parsed, sets no bound on
        // its side.
        if (row->min != nullptr && CompareWithLimit(value->type, value, row->min, &order) && order < 0) {
            outOfRange = true;
        } else if (row->max != nullptr && CompareWithLimit(value->type, value, row->max, &order) && order > 0) {
            outOfRange = true;
        }
        if (!outOfRange) return 1;  // in range: the list is not consulted
    }
    if ((row->flags & VL_PROPERTY_ALLOWED_VALUES) != 0) {
        // The list holds texts, so a number that came as text is compared as it was written, not
        // by its value.
        const char* text = sourceText;
        if (text == nullptr) {
            // A typed value has no text to compare; only a range can refuse it.
            if (value->type != VL_VARIANT_TEXT) return outOfRange ? 0 : 1;
            text = value->value.text;
        }
        if (text == nullptr || row->allowedValues == nullptr) return 0;
        for (const char* const* allowed = row->allowedValues; *allowed != nullptr; ++allowed) {
            if (VlStringEqual(*allowed, text, 0) == VL_STRING_EQUAL) return 1;
        }
        return 0;
    }
    // Without a list the range alone decides, and a row with neither flag accepts everything.
    return outOfRange ? 0 : 1;
}

// ---- Set and get ----

namespace {

void LogDropped(const char* path, const char* text)
{
    VlOsLogPrint(VL_OS_LOG_WARN, "property %s: value \"%s\" out of range or not allowed, dropped", path,
                 text != nullptr ? text : "(typed)");
}

}  // namespace

// Resolves the path, converts the value when its type differs from the row's, checks it and hands
// it to the row's setter. A value refused by the range or the list is logged and dropped with
// VL_OK, so VL_OK does not prove that the setter ran.
int32_t VlPropertySet(const VlPropertyEntry* table, const char* path, const VlVariant* value, void* context)
{
    if (table == nullptr || path == nullptr || value == nullptr || context == nullptr) return VL_ERR_ARGUMENT;
    const VlPropertyEntry* row = nullptr;
    const int32_t found = Resolve(table, path, VL_ERR_PROP_BELOW_LEAF_SET, &row);
    if (found < 0) return found;
    if (row->setter == nullptr) return VL_ERR_PROP_NO_SETTER;

    const char* sourceText = value->type == VL_VARIANT_TEXT ? value->value.text : nullptr;
    // Whatever a text row takes is written back verbatim into the files.
    if (row->type == VL_VARIANT_TEXT && value->type == VL_VARIANT_TEXT && value->value.text != nullptr &&
        !VlPropertyTextIsWritable(value->value.text)) {
        VlOsLogPrint(VL_OS_LOG_WARN, "property %s: text with a quote, angle bracket or control character refused",
                     path);
        return VL_ERR_PROPERTY_BAD_TEXT;
    }
    if (value->type == row->type) {
        // No source text is needed here: for a text value the check takes the text from the value
        // itself, and a typed number has none.
        if (VlPropertyCheckRange(row, value, nullptr) == 0) {
            LogDropped(path, sourceText);
            return VL_OK;
        }
        // The setter takes a pointer it may write through, so it gets a copy and the caller's
        // variant stays as it was. The copy is shallow: a text inside it is still the caller's.
        VlVariant copy = *value;
        return row->setter(context, row->name, &copy, row->child, row->user1, row->user2);
    }

    VlVariant converted;
    memset(&converted, 0, sizeof converted);
    // Tells the conversion which type is wanted, so it must be set before the call.
    converted.type = row->type;
    const int32_t status = VlVariantConvert(value, &converted);
    if (status != VL_OK) {
        VlOsLogPrint(VL_OS_LOG_WARN, "property %s: value \"%s\" not convertible (%d)", path,
                     sourceText != nullptr ? sourceText : "(typed)", status);
        return status;
    }
    // Both forms go in, because the range is judged on the converted number and the list on the
    // text as given. For a U8 row and the text "50", the limits are compared with 50 and the list
    // entries with "50".
    if (VlPropertyCheckRange(row, &converted, sourceText) == 0) {
        LogDropped(path, sourceText);
        return VL_OK;
    }
    return row->setter(context, row->name, &converted, row->child, row->user1, row->user2);
}

// Finds the row as VlPropertySet does, but with its own code for a path that goes on below a leaf.
// The getter fills value directly; no conversion or range check follows, so the caller must look
// at the type it gets.
int32_t VlPropertyGet(const VlPropertyEntry* table, const char* path, VlVariant* value, void* context)
{
    if (table == nullptr || path == nullptr || value == nullptr || context == nullptr) return VL_ERR_ARGUMENT;
    const VlPropertyEntry* row = nullptr;
    const int32_t found = Resolve(table, path, VL_ERR_PROP_BELOW_LEAF_GET, &row);
    if (found < 0) return found;
    if (row->getter == nullptr) return VL_ERR_PROP_NO_GETTER;
    return row->getter(context, nullptr, value, row->child, row->user1, row->user2);
}

// ---- Value text ----

bool VlPropertyTextIsWritable(const char* text)
{
    if (text == nullptr) return false;
    for (const char* p = text; *p != '\0'; ++p) {
        // Where char is signed, bytes from 0x80 up are negative and would count as control
        // characters: 0xC3 would be -61, below 0x20, and UTF-8 text would be refused.
        const auto c = static_cast<unsigned char>(*p);
        // Texts are written between quotes without escaping, so a quote would end the VALUE
        // attribute early. Tabs and line breaks fall under the control characters and are refused
        // too.
        if (c == '"' || c == '<' || c == '>' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

namespace {

// "%f" keeps the files as they always were; a value whose "%f" text would be
// cut (|x| of 1e92 and more) gets the shortest "%g" form that this engine's
// reader turns back into the very same value, or none.
int32_t RealText(double v, char* number)
{
    constexpr uint32_t n = VL_PROPERTY_NUMBER_TEXT_SIZE;
    if (!std::isfinite(v)) return VL_ERR_PROPERTY_NO_TEXT_FORM;
    const int fixed = snprintf(number, n, "%f", v);
    // snprintf returns the length the whole text needs without its zero, so only a result below n
    // means that nothing was cut.
    if (fixed > 0 && static_cast<uint32_t>(fixed) < n) return VL_OK;
    // Starting with the fewest digits makes the first match the shortest: 1e92 can already pass as
    // "1e+92". Seventeen significant digits are enough to tell any two doubles apart, so more
    // rounds would gain nothing.
    for (int digits = 1; digits <= 17; ++digits) {
        snprintf(number, n, "%.*g", digits, v);
        double back = 0;
        VlStringToDouble(number, &back);
        if (back == v) return VL_OK;
    }
    // Clears the last attempt, which does not read back as v.
    number[0] = '\0';
    return VL_ERR_PROPERTY_NO_TEXT_FORM;
}

}  // namespace

// Gives the text without allocating: ppText ends up at number, at the variant's own text or at a
// literal. The result is therefore valid only while number and the variant are, and number must
// have room for VL_PROPERTY_NUMBER_TEXT_SIZE characters.
int32_t VlPropertyValueText(const VlVariant* v, uint32_t form, char* number, const char** ppText)
{
    if (v == nullptr || number == nullptr || ppText == nullptr) return VL_ERR_ARGUMENT;
    *ppText = number;
    number[0] = '\0';
    const uint32_t n = VL_PROPERTY_NUMBER_TEXT_SIZE;
    const bool xml = form == VL_PROPERTY_TEXT_XML;
    switch (v->type) {
        case VL_VARIANT_TEXT:
            // A null text counts as an empty one, since ppText already points at the empty number.
            if (v->value.text == nullptr) return VL_OK;
            if (!VlPropertyTextIsWritable(v->value.text)) return VL_ERR_PROPERTY_NO_TEXT_FORM;
            *ppText = v->value.text;
            return VL_OK;
        case VL_VARIANT_U32:
            snprintf(number, n, "%" PRIu32, v->value.u32);
            return VL_OK;
        case VL_VARIANT_U16:
            snprintf(number, n, "%u", static_cast<unsigned>(v->value.u16));
            return VL_OK;
        case VL_VARIANT_U8:
            snprintf(number, n, "%d", static_cast<int>(v->value.u8));
            return VL_OK;
        case VL_VARIANT_S16:
            snprintf(number, n, "%d", static_cast<int>(v->value.s16));
            return VL_OK;
        case VL_VARIANT_S8:
            snprintf(number, n, "%d", static_cast<int>(v->value.s8));
            return VL_OK;
        case VL_VARIANT_S32:
            snprintf(number, n, "%" PRId32, v->value.s32);
            return VL_OK;
        case VL_VARIANT_FLOAT:
            return RealText(static_cast<double>(v->value.f32), number);
        case VL_VARIANT_DOUBLE:
            return RealText(v->value.f64, number);
        case VL_VARIANT_BOOL:
            *ppText = v->value.boolean != 0 ? "TRUE" : "FALSE";
            return VL_OK;
        case VL_VARIANT_GPS_TIME:
            // The XML writer leaves GPS times empty; the serialiser writes them.
            if (!xml) {
                // The nine digits keep the leading zeros of the fraction: week 2000, second 100
                // and 5 ns give "2000:100.000000005", where a plain "%d" would give ".5".
                snprintf(number, n, "%d:%d.%09d", static_cast<int>(v->value.time.week),
                         static_cast<int>(v->value.time.seconds), static_cast<int>(v->value.time.nanoseconds));
            }
            return VL_OK;
        case VL_VARIANT_TABLE:
            return VL_OK;
        default:
            // Context and 64-bit values: empty in the XML files, no form in the serialiser.
            return xml ? VL_OK : VL_ERR_PROPERTY_NO_TEXT_FORM;
    }
}

// ---- Serialisation ----

namespace {

// The text written so far. The length is kept in the caller's own variable, without the
// terminating zero, so it is up to date at whatever point the serialiser returns.
struct TextOut {
    char* buffer;
    uint32_t size;
    uint32_t* pLength;
};

// Appends literally, only when the text fits with its terminating zero.
int32_t SerializeText(TextOut* out, const char* text, uint32_t n)
{
    // The 1 is for the zero: with size 10 and length 6, three more characters fit and a fourth
    // does not. Callers recognise a full buffer by this code.
    if (*out->pLength + n + 1 > out->size) return VL_ERR_NO_MEMORY;
    memcpy(out->buffer + *out->pLength, text, n);
    *out->pLength += n;
    out->buffer[*out->pLength] = '\0';
    return VL_OK;
}

int32_t SerializeText(TextOut* out, const char* text)
{
    return SerializeText(out, text, VlStringLength(text));
}

int32_t SerializeIndent(TextOut* out, uint32_t depth)
{
    // The line break comes before the line, so the output begins with one and does not end with
    // one.
    int32_t result = SerializeText(out, "\n", 1);
    for (uint32_t i = 0; i < depth && result == VL_OK; ++i) result = SerializeText(out, "\t", 1);
    return result;
}

// One leaf at indentation depth. The leaf goes in whole or not at all, so a
// full buffer never leaves half a property behind.
int32_t SerializeEntry(TextOut* out, const VlPropertyEntry* row, uint32_t depth, void* context)
{
    if (row->getter == nullptr) return VL_ERR_PROP_NO_GETTER;
    VlVariant value;
    memset(&value, 0, sizeof value);
    const int32_t got = row->getter(context, nullptr, &value, row->child, row->user1, row->user2);
    if (got < 0) return got;
    char number[VL_PROPERTY_NUMBER_TEXT_SIZE];
    const char* text = nullptr;
    const int32_t textResult = VlPropertyValueText(&value, VL_PROPERTY_TEXT_SERIALIZE, number, &text);
    if (textResult < 0) return textResult;

    // Taken before the indent, so that the rollback also removes the line break and the tabs.
    const uint32_t start = *out->pLength;
    int32_t result = SerializeIndent(out, depth);
    if (result == VL_OK) result = SerializeText(out, "<PROPERTY NAME = \"");
    if (result == VL_OK) result = SerializeText(out, row->name);
    if (result == VL_OK) result = SerializeText(out, "\" VALUE = \"");
    if (result == VL_OK) result = SerializeText(out, text);
    if (result == VL_OK) result = SerializeText(out, "\"/>");
    if (result < 0) {
        *out->pLength = start;
        out->buffer[start] = '\0';
    }
    return result;
}

// Declared ahead because SerializeRow and SerializeTable call each other, one level down each
// time.
int32_t SerializeTable(TextOut* out, const char* name, const VlPropertyEntry* table, const char* path, uint32_t depth,
                       void* context);

// A row in a whole-table listing: its element, or its leaf. Leaves that cannot
// be read are left out; a full buffer ends the whole call.
int32_t SerializeRow(TextOut* out, const VlPropertyEntry* row, uint32_t depth, void* context, bool named)
{
    // A child table takes precedence: such a row is written as an element and its getter is not
    // called.
    if (row->child != nullptr) return SerializeTable(out, row->name, row->child, nullptr, depth, context);
    const int32_t result = SerializeEntry(out, row, depth, context);
    // named means the path asked for this very row. Its failure is then the answer, whereas in a
    // listing only a full buffer is passed on.
    if (result == VL_ERR_NO_MEMORY || (named && result < 0)) return result;
    return VL_OK;
}

int32_t SerializeTable(TextOut* out, const char* name, const VlPropertyEntry* table, const char* path, uint32_t depth,
                       void* context)
{
    int32_t result = SerializeIndent(out, depth);
    if (result == VL_OK) result = SerializeText(out, "<");
    if (result == VL_OK) result = SerializeText(out, name);
    if (result == VL_OK) result = SerializeText(out, ">");
    if (result < 0) return result;

    // No path, or nothing left of it, means the whole table.
    if (path == nullptr || path[0] == '\0') {
        for (const VlPropertyEntry* row = table; row->name != nullptr; ++row) {
            // Two tabs deeper than the element: leaves of the root at depth 0 get two tabs, and
            // those of a table listed among them get four.
            result = SerializeRow(out, row, depth + 2, context, false);
            if (result < 0) return result;
        }
    } else {
        const uint32_t n = ComponentLength(path);
        int32_t index = 0;
        if (FindTableIndex(table, path, n, &index) < 0) return VL_ERR_NOT_FOUND;
        const VlPropertyEntry* row = &table[index];
        if (path[n] != '\0') {
            if (row->child == nullptr) return VL_ERR_ARGUMENT;
            // A step along the path indents by only one: "a/b" writes the root with no tab, a with
            // one and leaf b with three. A trailing slash as in "a/" leaves an empty rest, which
            // lists the whole of a, although VlPropertySet and VlPropertyGet do not find such a
            // path.
            result = SerializeTable(out, row->name, row->child, path + n + 1, depth + 1, context);
        } else {
            result = SerializeRow(out, row, depth + 2, context, true);
        }
        if (result < 0) return result;
    }

    result = SerializeIndent(out, depth);
    if (result == VL_OK) result = SerializeText(out, "</");
    if (result == VL_OK) result = SerializeText(out, name);
    if (result == VL_OK) result = SerializeText(out, ">");
    return result;
}

}  // namespace

// Writes the table, or the branch the path names, inside one root element. An error can come after
// opening tags were written, so the buffer is a complete document only when the result is VL_OK.
int32_t VlPropertySerialize(const VlPropertyEntry* table, const char* path, uint32_t /*reserved*/, char* buffer,
                            uint32_t size, uint32_t* pLength, void* context)
{
    if (table == nullptr || buffer == nullptr || pLength == nullptr || context == nullptr) return VL_ERR_ARGUMENT;
    *pLength = 0;
    // Leaves an empty string even when the first append fails; a buffer of size 0 is not touched.
    if (size > 0) buffer[0] = '\0';
    TextOut out{.buffer = buffer, .size = size, .pLength = pLength};
    return SerializeTable(&out, "VORLANE", table, path, 0, context);
}

// ---- Save ----

int32_t VlPropertySave(const VlPropertyEntry* table, const char* path, uint32_t noFile, const char* filePath,
                       uint32_t bufferSize, void* context)
{
    if (table == nullptr || path == nullptr || filePath == nullptr || context == nullptr) return VL_ERR_ARGUMENT;
    char* buffer = nullptr;
    // bufferSize limits the whole text with its zero; the buffer does not grow, and a table that
    // needs more fails to save.
    int32_t result = VlMemoryAllocateEx(&buffer, bufferSize, "PropertySave", "temp", __FILE__, __LINE__);
    if (result < 0) return result;

    uint32_t length = 0;
    // The text is complete before a file is opened, so a serialising error never begins a save.
    // With noFile set this is the only step, and the result tells whether the text could be made
    // and fits.
    result = VlPropertySerialize(table, path, 0, buffer, bufferSize, &length, context);
    if (result < 0) {
        VlOsLogPrint(VL_OS_LOG_ERROR, "property save %s to %s: serialising failed (%d)", path, filePath, result);
    } else if (noFile == 0) {
        VlFileHandle file = nullptr;
        result = VlFileSaveBegin(filePath, &file, VLFILE_TYPE_TEXT);
        if (result == VL_OK) {
            // With an item size of 1 the returned count is in bytes, so a short write shows as a
            // difference from length. A save that was begun ends in either an abort or a commit.
            if (VlFileWrite(buffer, 1, length, file) != length) {
                VlFileSaveAbort(filePath, &file);
                result = VL_ERR_FAILED;
            } else {
                result = VlFileSaveCommit(filePath, &file);
            }
        }
        if (result < 0) VlOsLogPrint(VL_OS_LOG_ERROR, "property save %s to %s failed (%d)", path, filePath, result);
    }
    // Success and failure both come through here once the buffer is allocated, so an early return
    // added above would leak it.
    VlMemoryFreeEx(&buffer, __FILE__, __LINE__);
    return result;
}
