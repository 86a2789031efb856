// XML reader and writer. Divisions: scanner helpers, the recursive scanner,
// file reading and configuration, writer.
// The scanner knows elements, double-quoted attributes and comments, nothing
// else; names and values are cut out of the text by writing zero bytes over
// the delimiters that end them.
#include "engine/runtime/xml.h"

#include <cstdio>
#include <cstring>

#include "engine/runtime/memory.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/status.h"

namespace {

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

const VlXmlTag* FindTag(const VlXmlTag* tags, const char* name)
{
    if (tags == nullptr) return nullptr;
    for (const VlXmlTag* tag = tags; tag->name != nullptr; ++tag) {
        if (strcmp(tag->name, name) == 0) return tag;
    }
    return nullptr;
}

// Line (1-based) and column of the cursor. The count goes on from where the
// last one stopped (the cursor only moves forward), so reporting every
// refused property of a long file stays linear.
void Position(VlXmlParserState* state, uint32_t* pColumn, uint32_t* pLine)
{
    if (state->counted == nullptr || state->counted > state->cursor) {
        state->counted = state->text;
        state->line = 1;
        state->column = 1;
    }
    for (const char* p = state->counted; p != nullptr && p < state->cursor; ++p) {
        ++state->countedBytes;
        if (*p == '\n') {
            ++state->line;
            state->column = 1;
        } else {
            ++state->column;
        }
    }
    state->counted = state->cursor;
    if (pLine != nullptr) *pLine = state->line;
    if (pColumn != nullptr) *pColumn = state->column;
}

// The element start that tag readers see through VlXmlCurrentPosition;
// line 0 while no read is in progress on the thread.
struct ReaderPosition {
    uint32_t line;
    uint32_t column;
};
thread_local ReaderPosition tReaderPosition = {.line = 0, .column = 0};

// Sets the readers' position to the element opened at start (behind the
// cursor's last count, so the count stays forward-only).
void SetReaderPosition(VlXmlParserState* state, char* start)
{
    char* const cursor = state->cursor;
    state->cursor = start;
    Position(state, &tReaderPosition.column, &tReaderPosition.line);
    state->cursor = cursor;
}

// Appends name and "/" to the path buffer; false when it would not fit.
bool PathAppend(VlXmlParserState* state, const char* name)
{
    const size_t used = strlen(state->path);
    const size_t n = strlen(name);
    if (used + n + 2 > sizeof state->path) return false;
    memcpy(state->path + used, name, n);
    state->path[used + n] = '/';
    state->path[used + n + 1] = '\0';
    return true;
}

// Attributes of a start tag whose name ended at a blank. Leaves the cursor
// behind the start tag. *pEmpty: the tag ended with "/". *pTooMany: a tenth
// attribute was read and the start tag left unread.
int32_t ReadAttributes(VlXmlParserState* state, VlXmlAttribute* attributes, bool* pEmpty, bool* pTooMany)
{
    uint32_t count = 0;
    char*& p = state->cursor;
    for (;;) {
        while (IsSpace(*p)) ++p;
        if (*p == '\0') return VL_ERR_XML_TRUNCATED;
        if (*p == '>') {
            ++p;
            return VL_OK;
        }
        if (*p == '/') {
            if (p[1] == '\0') return VL_ERR_XML_TRUNCATED;
            p += 2;
            *pEmpty = true;
            return VL_OK;
        }
        char* name = p;
        while (*p != '\0' && *p != ' ' && *p != '=' && *p != '\t' && *p != '>' && *p != '/' && *p != '\r' &&
               *p != '\n') {
            ++p;
        }
        if (*p == '\0') return VL_ERR_XML_TRUNCATED;
        char* value = nullptr;
        const char delimiter = *p;
        *p = '\0';
        if (delimiter == '>' || delimiter == '/') {
            // A name without a value closes the start tag right behind it.
            attributes[count++] = {name, nullptr};
            if (delimiter == '>') {
                ++p;
                return VL_OK;
            }
            if (p[1] == '\0') return VL_ERR_XML_TRUNCATED;
            p += 2;
            *pEmpty = true;
            return VL_OK;
        }
        bool hasValue = delimiter == '=';
        ++p;
        if (!hasValue) {
            while (IsSpace(*p)) ++p;
            hasValue = *p == '=';
            if (hasValue) ++p;
        }
        if (hasValue) {
            while (IsSpace(*p)) ++p;
            if (*p == '\0') return VL_ERR_XML_TRUNCATED;
            if (*p != '"') return VL_ERR_XML_SYNTAX;  // values are double-quoted, nothing else
            value = ++p;
            while (*p != '\0' && *p != '"') ++p;
            if (*p == '\0') return VL_ERR_XML_TRUNCATED;
            *p++ = '\0';
        }
        attributes[count++] = {name, value};
        if (count > VL_XML_ATTRIBUTES_MAX) {
            *pTooMany = true;
            return VL_OK;
        }
    }
}

// Skips an end tag "</...>" at the cursor.
int32_t SkipEndTag(VlXmlParserState* state, uint32_t* pColumn, uint32_t* pLine)
{
    SkipWhitespace(state, pColumn, pLine);
    char*& p = state->cursor;
    if (*p == '\0') return VL_ERR_XML_TRUNCATED;
    if (p[0] != '<' || p[1] != '/') return VL_ERR_XML_SYNTAX;
    // The end tag's name is not compared with the element's.
    char* close = strchr(p + 2, '>');
    if (close == nullptr) return VL_ERR_XML_TRUNCATED;
    p = close + 1;
    return VL_OK;
}

void LogPropertyRefused(VlXmlParserState* state, const char* path, const char* value, int32_t result)
{
    uint32_t line = 0;
    Position(state, nullptr, &line);
    VlOsLogPrint(VL_OS_LOG_WARN, "xml line %u: property %s = \"%s\" not applied (%d)", line, path,
                 value != nullptr ? value : "", result);
}

}  // namespace

int32_t VlXmlCurrentPosition(uint32_t* pLine, uint32_t* pColumn)
{
    if (pLine != nullptr) *pLine = tReaderPosition.line;
    if (pColumn != nullptr) *pColumn = tReaderPosition.column;
    return tReaderPosition.line == 0 ? VL_ERR_NULL_HANDLE : VL_OK;
}

int32_t SkipWhitespace(VlXmlParserState* state, uint32_t* /*pColumn*/, uint32_t* /*pLine*/)
{
    if (state == nullptr || state->cursor == nullptr) return VL_ERR_ARGUMENT;
    while (IsSpace(*state->cursor)) ++state->cursor;
    return VL_OK;
}

int32_t VlXmlDefaultReader(const char*, VlXmlAttribute*, void**, const VlPropertyEntry**, const VlXmlTag**)
{
    return VL_OK;
}

int32_t VlXmlDefaultObject(void**, const char*, const void*)
{
    return VL_OK;
}

namespace {

int32_t ReadLevel(const VlXmlTag* tags, VlXmlParserState* state, uint32_t depth, uint32_t* pColumn, uint32_t* pLine,
                  void* object, const VlXmlTag* tagInForce, const VlPropertyEntry* table, char* propertyPath);

}  // namespace

// The outermost level puts back the readers' position it found, so a read
// nested in a reader leaves the outer reader's position as it was.
int32_t VlXmlParserDoRead(const VlXmlTag* tags, VlXmlParserState* state, uint32_t depth, uint32_t* pColumn,
                          uint32_t* pLine, void* object, const VlXmlTag* tagInForce, const VlPropertyEntry* table,
                          char* propertyPath)
{
    if (depth != 0) return ReadLevel(tags, state, depth, pColumn, pLine, object, tagInForce, table, propertyPath);
    const ReaderPosition outer = tReaderPosition;
    const int32_t result = ReadLevel(tags, state, depth, pColumn, pLine, object, tagInForce, table, propertyPath);
    tReaderPosition = outer;
    return result;
}

namespace {

int32_t ReadLevel(const VlXmlTag* tags, VlXmlParserState* state, uint32_t depth, uint32_t* pColumn, uint32_t* pLine,
                  void* object, const VlXmlTag* tagInForce, const VlPropertyEntry* table, char* propertyPath)
{
    if (state == nullptr || state->cursor == nullptr) return VL_ERR_ARGUMENT;
    const size_t entryLength = strlen(state->path);
    int32_t result = VL_OK;
    char*& p = state->cursor;

    for (;;) {
        if (*p == '\0') return result;
        state->path[entryLength] = '\0';
        SkipWhitespace(state, pColumn, pLine);
        if (*p == '\0') return depth == 0 ? VL_OK : VL_ERR_XML_TRUNCATED;
        if (*p != '<') return VL_ERR_XML_SYNTAX;  // no text content anywhere
        if (p[1] == '\0') return VL_ERR_XML_TRUNCATED;
        if (p[1] == '/') return result;  // the end tag belongs to the caller's level
        if (p[1] == '!') {
            char* end = strstr(p + 2, "-->");
            if (end == nullptr) return VL_ERR_XML_TRUNCATED;
            p = end + 3;
            continue;
        }

        // Element name.
        char* const elementOpen = p;
        char* name = p + 1;
        char* nameEnd = name;
        while (*nameEnd != '\0' && *nameEnd != ' ' && *nameEnd != '\t' && *nameEnd != '>' && *nameEnd != '/') ++nameEnd;
        if (*nameEnd == '\0') return VL_ERR_XML_NAME;
        // "<>" names nothing; refusing it also keeps every level at two bytes of
        // path or more.
        if (nameEnd == name) return VL_ERR_XML_SYNTAX;
        const char delimiter = *nameEnd;
        *nameEnd = '\0';
        char* elementStart = state->path + strlen(state->path);
        if (!PathAppend(state, name)) return VL_ERR_XML_SYNTAX;

        const VlXmlTag* tag = FindTag(tags, name);
        const VlXmlTag* inForce = tag != nullptr ? tag : tagInForce;
        char* path = propertyPath;
        if (tag == nullptr && path == nullptr) path = elementStart;
        if (inForce == nullptr || inForce->reader == nullptr) return VL_ERR_XML_NO_TAG;

        VlXmlAttribute attributes[VL_XML_ATTRIBUTE_SLOTS] = {};
        bool empty = false;
        bool tooMany = false;
        p = nameEnd + 1;
        if (delimiter == ' ' || delimiter == '\t') {
            const int32_t read = ReadAttributes(state, attributes, &empty, &tooMany);
            if (read < 0) return read;
        } else if (delimiter == '/') {
            if (*p == '\0') return VL_ERR_XML_TRUNCATED;
            ++p;
            empty = true;
        }

        // The enclosing tag may pick another object for this element.
        void* elementObject = object;
        int32_t resolved = VL_OK;
        if (tagInForce != nullptr && tagInForce->resolver != nullptr && !state->checkOnly) {
            resolved = tagInForce->resolver(&elementObject, name, tag);
        }

        const VlXmlTag* children = tagInForce != nullptr ? tagInForce->children : nullptr;
        const VlPropertyEntry* contentTable = table;
        char* contentPath = path;
        if (tag != nullptr) {
            contentTable = tag->properties;
            children = tag->children;
            contentPath = nullptr;
            if (!state->checkOnly) {
                SetReaderPosition(state, elementOpen);
                const int32_t r = tag->reader(name, attributes, &elementObject, &contentTable, &children);
                if (r < 0) return r;
            }
        } else if (strcmp(name, "PROPERTY") == 0) {
            const char* propertyName = nullptr;
            const char* value = nullptr;
            for (const VlXmlAttribute& a : attributes) {
                if (a.name == nullptr) continue;
                if (strcmp(a.name, "NAME") == 0) propertyName = a.value;
                if (strcmp(a.name, "VALUE") == 0) value = a.value;
            }
            if (propertyName != nullptr) {
                // A cut name could be another property's: too long a name is
                // refused like too long a path.
                const size_t n = strnlen(propertyName, VL_XML_PROPERTY_NAME_MAX + 1);
                const size_t room = state->path + sizeof state->path - 1 - elementStart;
                if (n > VL_XML_PROPERTY_NAME_MAX || n > room) {
                    LogPropertyRefused(state, "(NAME too long)", value, VL_ERR_XML_SYNTAX);
                    return VL_ERR_XML_SYNTAX;
                }
                memmove(elementStart, propertyName, n);
                elementStart[n] = '\0';
                if (!state->checkOnly) {
                    VlVariant text;
                    memset(&text, 0, sizeof text);
                    text.type = VL_VARIANT_TEXT;
                    text.value.text = value;
                    const int32_t set = VlPropertySet(table, path, &text, elementObject);
                    if (set != VL_OK) LogPropertyRefused(state, path, value, set);
                }
            } else if (!state->checkOnly) {
                LogPropertyRefused(state, "(no NAME)", value, VL_ERR_ARGUMENT);
            }
        } else if (resolved < 0) {
            return resolved;
        }
        if (tooMany) return VL_ERR_XML_SYNTAX;

        if (!empty) {
            const int32_t r = ReadLevel(children, state, depth + 1, pColumn, pLine, elementObject, inForce,
                                        contentTable, contentPath);
            if (r < 0) return r;
            const int32_t closed = SkipEndTag(state, pColumn, pLine);
            if (closed < 0) return closed;
            result = r;
        }
    }
}

}  // namespace

namespace {

int32_t ScanText(char* text, const VlXmlTag* tags, void* object, bool checkOnly, uint32_t* pLine, uint32_t* pColumn)
{
    if (text == nullptr || tags == nullptr) return VL_ERR_ARGUMENT;
    VlXmlParserState state;
    state.checkOnly = checkOnly;
    state.path[0] = '\0';
    state.cursor = text;
    state.text = text;
    state.counted = text;
    state.line = 1;
    state.column = 1;
    state.countedBytes = 0;
    uint32_t column = 0;
    uint32_t line = 0;
    int32_t result = VlXmlParserDoRead(tags, &state, 0, &column, &line, object, nullptr, nullptr, nullptr);
    // The scanner stops quietly at an end tag on the top level; what follows is
    // never read.
    if (result >= 0) {
        SkipWhitespace(&state, &column, &line);
        if (*state.cursor != '\0') result = VL_ERR_XML_SYNTAX;
    }
    Position(&state, &column, &line);
    if (pLine != nullptr) *pLine = line;
    if (pColumn != nullptr) *pColumn = column;
    return result;
}

}  // namespace

int32_t VlXmlReadText(char* text, const VlXmlTag* tags, void* object, uint32_t* pLine, uint32_t* pColumn)
{
    return ScanText(text, tags, object, false, pLine, pColumn);
}

int32_t VlXmlCheckText(const char* text, const VlXmlTag* tags, uint32_t* pLine, uint32_t* pColumn)
{
    if (text == nullptr || tags == nullptr) return VL_ERR_ARGUMENT;
    // The scanner cuts names in place: it works on a copy.
    const size_t length = strlen(text);
    char* copy = nullptr;
    int32_t result = VlMemoryAllocateEx(&copy, static_cast<uint32_t>(length + 1), "XmlParser", "check", __FILE__,
                                        __LINE__);
    if (result < 0) return result;
    memcpy(copy, text, length + 1);
    result = ScanText(copy, tags, nullptr, true, pLine, pColumn);
    VlMemoryFreeEx(&copy, __FILE__, __LINE__);
    return result;
}

int32_t VlXmlRead(const char* path, const VlXmlTag* tags, void* object)
{
    if (path == nullptr || tags == nullptr) return VL_ERR_ARGUMENT;
    uint32_t size = 0;
    int32_t result = VlFileSize(path, &size);
    if (result < 0) return result;
    if (size > UINT32_MAX - 8) return VL_ERR_NO_MEMORY;
    VlFileHandle file = nullptr;
    result = VlFileOpen(path, &file, VLFILE_TYPE_TEXT, VLFILE_ACCESS_READ);
    if (result < 0) return result;
    char* text = nullptr;
    result = VlMemoryAllocateEx(&text, size + 2, "XmlParser", "buffer", __FILE__, __LINE__);
    if (result < 0) {
        VlFileClose(&file);
        return result;
    }
    // The file may have shrunk since it was measured: the text ends where the
    // read did.
    const uint32_t got = VlFileRead(text, 1, size, file);
    text[got] = '\0';
    VlFileClose(&file);

    // A file cut short by a crash or a full disk is applied whole or not at
    // all: a part of a state (a time without its date) is worse than none.
    uint32_t line = 0;
    uint32_t column = 0;
    const int32_t checked = VlXmlCheckText(text, tags, &line, &column);
    if (checked < 0) {
        VlOsLogPrint(VL_OS_LOG_ERROR, "xml %s: malformed at line %u column %u (%d), not applied", path, line, column,
                     checked);
        VlMemoryFreeEx(&text, __FILE__, __LINE__);
        return VL_ERR_XML_NOT_APPLIED;
    }
    const int32_t scanned = VlXmlReadText(text, tags, object, &line, &column);
    if (scanned < 0) {
        // A tag reader refused what the check could not see; the rest is ignored.
        VlOsLogPrint(VL_OS_LOG_ERROR, "xml %s: refused at line %u column %u (%d), rest ignored", path, line, column,
                     scanned);
    }
    VlMemoryFreeEx(&text, __FILE__, __LINE__);
    return VL_OK;
}

int32_t VlConfigure(void* object, const char* directory, const char* name, const VlXmlTag* tags)
{
    if (name == nullptr || tags == nullptr) return VL_ERR_ARGUMENT;
    char path[VLFILE_PATH_SIZE];
    const int n = directory != nullptr ? snprintf(path, sizeof path, "%s%s.%s", directory, name, "xml")
                                       : snprintf(path, sizeof path, "%s.%s", name, "xml");
    if (n < 0 || static_cast<uint32_t>(n) >= sizeof path) return VL_ERR_ARGUMENT;  // a cut name is another file
    if (VlFileIsExists(path) == 0) return VL_ERR_FILE_NOT_FOUND;
    return VlXmlRead(path, tags, object);
}

int32_t VlConfigureFromXML(void* object, const char* directory, const char* name, const VlXmlTag* tags)
{
    return VlConfigure(object, directory, name, tags);
}

// ---- Writer ----

namespace {

int32_t WriteText(VlFileHandle file, const char* text)
{
    const uint32_t n = static_cast<uint32_t>(strlen(text));
    if (n == 0) return VL_OK;
    return VlFileWrite(text, 1, n, file) == n ? VL_OK : VL_ERR_FAILED;
}

}  // namespace

int32_t VlXmlIndent(VlFileHandle file, uint32_t count)
{
    if (file == nullptr) return VL_ERR_ARGUMENT;
    for (uint32_t i = 0; i < count; ++i) {
        if (VlFileWrite("\t", 1, 1, file) != 1) return VL_ERR_FAILED;
    }
    return VL_OK;
}

int32_t VlXmlWriteProperties(const VlPropertyEntry* table, VlFileHandle file, uint32_t depth, void** ppObject,
                             uint32_t reserved)
{
    if (table == nullptr || file == nullptr || ppObject == nullptr) return VL_ERR_ARGUMENT;
    int32_t result = VL_OK;
    for (const VlPropertyEntry* row = table; row->name != nullptr && result == VL_OK; ++row) {
        if (row->child != nullptr) {
            result = VlXmlIndent(file, depth);
            if (result == VL_OK && VlFprintf(file, "<%s>\n", row->name) <= 0) result = VL_ERR_FAILED;
            if (result == VL_OK) result = VlXmlWriteProperties(row->child, file, depth + 1, ppObject, reserved);
            if (result == VL_OK) result = VlXmlIndent(file, depth);
            if (result == VL_OK && VlFprintf(file, "</%s>\n", row->name) <= 0) result = VL_ERR_FAILED;
            continue;
        }
        if (row->getter == nullptr) continue;
        VlVariant value;
        memset(&value, 0, sizeof value);
        if (row->getter(*ppObject, nullptr, &value, row->child, row->user1, row->user2) < 0) continue;
        char number[VL_PROPERTY_NUMBER_TEXT_SIZE];
        const char* text = nullptr;
        // A value with no text that reads back (or that would break its attribute)
        // is left out.
        if (VlPropertyValueText(&value, VL_PROPERTY_TEXT_XML, number, &text) < 0) continue;
        // Names and values are written literally, never used as a format.
        result = VlXmlIndent(file, depth);
        if (result == VL_OK) result = WriteText(file, "<PROPERTY NAME=\"");
        if (result == VL_OK) result = WriteText(file, row->name);
        if (result == VL_OK) result = WriteText(file, "\" VALUE=\"");
        if (result == VL_OK) result = WriteText(file, text);
        if (result == VL_OK) result = WriteText(file, "\"/>\n");
    }
    return result;
}

int32_t VlXmlDefaultWriter(const VlXmlTag* tag, VlFileHandle file, uint32_t depth, void** ppObject,
                           const VlPropertyEntry** ppTable)
{
    if (tag == nullptr || file == nullptr || ppObject == nullptr) return VL_ERR_ARGUMENT;
    const VlPropertyEntry* properties = ppTable != nullptr && *ppTable != nullptr ? *ppTable : tag->properties;
    int32_t result = VlXmlIndent(file, depth);
    if (result < 0) return result;
    if (tag->children == nullptr && properties == nullptr) {
        return VlFprintf(file, "<%s/>\n", tag->name) > 0 ? VL_OK : VL_ERR_FAILED;
    }
    if (VlFprintf(file, "<%s>\n", tag->name) <= 0) return VL_ERR_FAILED;
    if (properties != nullptr) {
        result = VlXmlWriteProperties(properties, file, depth + 1, ppObject, 0);
        if (result < 0) return result;
    }
    for (const VlXmlTag* child = tag->children; child != nullptr && child->name != nullptr; ++child) {
        if (child->writer == nullptr) {
            result = VL_ERR_NOT_SUPPORTED;
            break;
        }
        void* childObject = *ppObject;
        if (tag->resolver != nullptr) tag->resolver(&childObject, child->name, *ppObject);
        const VlPropertyEntry* childTable = child->properties;
        result = child->writer(child, file, depth + 1, &childObject, &childTable);
        if (result < 0) break;
    }
    if (VlXmlIndent(file, depth) < 0 || VlFprintf(file, "</%s>\n", tag->name) <= 0) return VL_ERR_FAILED;
    return result;
}

int32_t VlXmlWrite(const char* path, const VlXmlTag* rootTag, void* object)
{
    if (path == nullptr || rootTag == nullptr) return VL_ERR_ARGUMENT;
    if (rootTag->writer == nullptr) return VL_ERR_FAILED;
    VlFileHandle file = nullptr;
    int32_t result = VlFileSaveBegin(path, &file, VLFILE_TYPE_TEXT);
    if (result < 0) return result;
    void* current = object;
    const VlPropertyEntry* table = rootTag->properties;
    result = rootTag->writer(rootTag, file, 0, &current, &table);
    if (result < 0) {
        VlFileSaveAbort(path, &file);
        VlOsLogPrint(VL_OS_LOG_ERROR, "xml %s: writing failed (%d), old file kept", path, result);
        return result;
    }
    const int32_t committed = VlFileSaveCommit(path, &file);
    if (committed < 0) {
        VlOsLogPrint(VL_OS_LOG_ERROR, "xml %s: saving failed (%d)", path, committed);
        return committed;
    }
    return result;
}
