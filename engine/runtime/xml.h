// The engine's own reader and writer of its XML configuration and state files
// (root element VORLANE, PROPERTY leaves with NAME and VALUE attributes, no
// declaration, no entities). Driven by trees of VlXmlTag descriptors; PROPERTY
// elements reach the property engine (property.h) through the nearest tag.
// A hand-written scanner over a text in memory, cut in place; it never reads
// or writes past the text or its 1024-byte path buffer. Uses files.h.
#pragma once

#include <cstdint>

#include "engine/runtime/files.h"
#include "engine/runtime/property.h"

constexpr uint32_t VL_XML_PATH_SIZE = 1024;         // element path buffer, terminator included
constexpr uint32_t VL_XML_ATTRIBUTE_SLOTS = 11;     // 10 attributes and an empty pair behind them
constexpr uint32_t VL_XML_ATTRIBUTES_MAX = 9;       // a start tag with a tenth ends the read
constexpr uint32_t VL_XML_PROPERTY_NAME_MAX = 127;  // characters of a NAME attribute; longer ends the read (-18)

// Codes of the scanner.
constexpr int32_t VL_ERR_XML_NAME = -3;        // an element name runs to the end of the text
constexpr int32_t VL_ERR_XML_NO_TAG = -11;     // no tag in force, or it has no reader
constexpr int32_t VL_ERR_XML_TRUNCATED = -17;  // the text ends inside markup or before an end tag
constexpr int32_t VL_ERR_XML_SYNTAX = -18;     // text content, misplaced end tag, too many attributes, path too long
constexpr int32_t VL_ERR_XML_NOT_APPLIED = -38;  // a file that does not read whole: nothing of it applied

struct VlXmlAttribute {
    char* name;
    char* value;  // null when the attribute had none
};

struct VlXmlTag;

// Writes the element of tag at depth (tabs) with the object and table.
using VlXmlWriter = int32_t (*)(const VlXmlTag* tag, VlFileHandle file, uint32_t depth, void** ppObject,
                                const VlPropertyEntry** ppTable);
// Called when the element is read; may replace object, table and children for
// the element's content. A negative result ends the read.
using VlXmlReader = int32_t (*)(const char* name, VlXmlAttribute* attributes, void** ppObject,
                                const VlPropertyEntry** ppTable, const VlXmlTag** ppChildren);
// Called for every element read inside the tag and every child tag written;
// may replace the object for that child. extra: the child's tag when reading
// (null for an untagged element), the object when writing.
using VlXmlObjectResolver = int32_t (*)(void** ppObject, const char* childName, const void* extra);

// One tag; an array of tags ends with an entry whose name is null.
struct VlXmlTag {
    const char* name = nullptr;  // element name, exact and case-sensitive
    VlXmlWriter writer = nullptr;
    VlXmlReader reader = nullptr;
    VlXmlObjectResolver resolver = nullptr;       // null: the object stays
    const VlXmlTag* children = nullptr;           // tags that may appear inside, or null
    const VlPropertyEntry* properties = nullptr;  // table that PROPERTY elements inside set, or null
};

struct VlXmlParserState {
    char path[VL_XML_PATH_SIZE];  // element names read so far, each followed by "/"
    char* cursor;                 // into the text
    char* text;                   // start of the text (for line counts in diagnostics)
    // Line count of the diagnostics, carried forward: line and column of
    // counted. counted null (or past the cursor): count from text.
    const char* counted;
    uint32_t line;
    uint32_t column;
    uint64_t countedBytes;  // characters the line count has looked at in all
    // Only the text's shape is read: no reader, resolver or property set runs.
    bool checkOnly;
};

// Where the start tag of the element being read begins (1-based line and
// column), for a tag reader that reports what it refuses: the scanner sets it
// for the calling thread before each reader call. -11 (and 0, 0) when no read
// is in progress on this thread. A nested read restores the outer position.
int32_t VlXmlCurrentPosition(uint32_t* pLine, uint32_t* pColumn);

int32_t VlXmlDefaultReader(const char* name, VlXmlAttribute* attributes, void** ppObject,
                           const VlPropertyEntry** ppTable, const VlXmlTag** ppChildren);
int32_t VlXmlDefaultObject(void** ppObject, const char* childName, const void* extra);
int32_t VlXmlDefaultWriter(const VlXmlTag* tag, VlFileHandle file, uint32_t depth, void** ppObject,
                           const VlPropertyEntry** ppTable);

// Reads and applies a whole file. -1 null path or tags; the size or open code
// when the file cannot be read; -38 when its text does not read whole with
// these tags (cut short, malformed, an element no tag knows): then nothing of
// it is applied, so the old values hold, and the fault goes to the platform
// log with its line. 0 otherwise.
int32_t VlXmlRead(const char* path, const VlXmlTag* tags, void* object);
// Reads a text already in memory (cut in place; text must end with a zero
// byte). The scanner's result (0 or a negative code), and -18 when it stopped
// at an end tag on the top level with text left unread.
int32_t VlXmlReadText(char* text, const VlXmlTag* tags, void* object, uint32_t* pLine, uint32_t* pColumn);
// What VlXmlReadText would return for text with tags, without applying
// anything (the text is not changed).
int32_t VlXmlCheckText(const char* text, const VlXmlTag* tags, uint32_t* pLine, uint32_t* pColumn);
// The recursive scanner. table: the property table in force (the tag's, or as
// its reader replaced it); propertyPath: where the property path begun so far
// starts in the path buffer (null: not begun).
int32_t VlXmlParserDoRead(const VlXmlTag* tags, VlXmlParserState* state, uint32_t depth, uint32_t* pColumn,
                          uint32_t* pLine, void* object, const VlXmlTag* tagInForce, const VlPropertyEntry* table,
                          char* propertyPath);
int32_t SkipWhitespace(VlXmlParserState* state, uint32_t* pColumn, uint32_t* pLine);

// Writes the file (beside it, then renamed over it, so a failed or interrupted
// save leaves the old file). -1 null argument, the open's code, -3 when the
// root tag has no writer, else the writer's result (the old file is kept when
// it is negative).
int32_t VlXmlWrite(const char* path, const VlXmlTag* rootTag, void* object);
// Leaves out leaves without getter, whose getter fails, or whose value has
// no text that the file could carry back (VlPropertyValueText).
int32_t VlXmlWriteProperties(const VlPropertyEntry* table, VlFileHandle file, uint32_t depth, void** ppObject,
                             uint32_t reserved);
int32_t VlXmlIndent(VlFileHandle file, uint32_t count);

// "<directory><name>.xml" (directory ends with "/"; null: "<name>.xml"); -31
// when it does not exist, else VlXmlRead's result.
int32_t VlConfigure(void* object, const char* directory, const char* name, const VlXmlTag* tags);
int32_t VlConfigureFromXML(void* object, const char* directory, const char* name, const VlXmlTag* tags);
