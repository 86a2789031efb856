// A small property tree and XML grammar for the property and XML tests: a
// configuration record reached through generic accessors (user word 1 = the
// field's offset) and a separate hardware record picked by the root resolver.
#pragma once

#include <cstddef>
#include <cstring>

#include "engine/runtime/gps_time.h"
#include "engine/runtime/property.h"
#include "engine/runtime/status.h"
#include "engine/runtime/xml.h"

// Describes a record in memory to the property and XML code through tables alone. A row carries a
// field's offset and variant type as its two user words, and TestGet and TestSet add the offset to
// the context pointer and copy the bytes. Property tests can start from gTestRoot, while XML tests
// start from gTestRootTags, whose resolver switches to the hardware record for HARDWARE elements.
// The context must therefore be the record type whose offsets the rows hold. Setters on the
// configuration rows also count their calls, except for the row that cannot be read.
struct TestHardware {
    uint32_t tcxoFrequency = 0;  // Hz
    int32_t writes = 0;
};

// Field widths must agree with the variant types in the tables, since the accessors copy by
// variant type: period takes 4 bytes as S32, version 2 bytes as U16.
struct TestConfig {
    uint8_t logLevel = 0;
    uint32_t platform = 0;
    // TestSet keeps at most 31 characters plus the terminator, so a text field needs all 32 bytes.
    char name[32] = {};
    uint8_t enabled = 0;
    int32_t period = 0;  // s
    double drift = 0;    // ppm
    double driftLimit = 0;
    AgpsTime time = {};
    uint16_t version = 0;
    // Reached only through the SECRET row, which has a setter but no getter.
    uint8_t resets = 0;
    int32_t writes = 0;  // setter calls
    // Not owned. It stays null until a test sets it, and TestRootObject hands it on as it is.
    TestHardware* hardware = nullptr;
};

// Compares settings only: version, resets, writes and hardware are left out, so a record loaded
// through setters can equal one filled by hand. Doubles must match exactly, and name is compared
// up to its terminator, whatever bytes follow it.
inline bool operator==(const TestConfig& a, const TestConfig& b)
{
    return a.logLevel == b.logLevel && a.platform == b.platform && strcmp(a.name, b.name) == 0 &&
           a.enabled == b.enabled && a.period == b.period && a.drift == b.drift && a.driftLimit == b.driftLimit &&
           a.time.week == b.time.week && a.time.seconds == b.time.seconds && a.time.nanoseconds == b.time.nanoseconds;
}

inline int32_t TestGet(void* context, const char*, VlVariant* value, const VlPropertyEntry*, uint32_t offset,
                       uint32_t type)
{
    char* field = static_cast<char*>(context) + offset;
    // Set before the switch, so the type is filled in even when VL_ERR_NOT_SUPPORTED is returned.
    value->type = type;
    switch (type) {
        case VL_VARIANT_TEXT:
            // Text is handed out as a pointer into the record, not a copy: it lives as long as the
            // record and shows later writes to the field.
            value->value.text = field;
            break;
        case VL_VARIANT_U8:
        case VL_VARIANT_BOOL:
            memcpy(&value->value.u8, field, 1);
            break;
        case VL_VARIANT_U16:
            memcpy(&value->value.u16, field, 2);
            break;
        case VL_VARIANT_U32:
        case VL_VARIANT_S32:
            // Signed values travel as raw bits in the unsigned member, so -1 passes through as
            // 0xFFFFFFFF and comes back unchanged.
            memcpy(&value->value.u32, field, 4);
            break;
        case VL_VARIANT_DOUBLE:
            memcpy(&value->value.f64, field, 8);
            break;
        case VL_VARIANT_GPS_TIME:
            memcpy(&value->value.time, field, sizeof(AgpsTime));
            break;
        default:
            return VL_ERR_NOT_SUPPORTED;
    }
    return VL_OK;
}

inline int32_t TestSet(void* context, const char*, VlVariant* value, const VlPropertyEntry*, uint32_t offset,
                       uint32_t type)
{
    char* field = static_cast<char*>(context) + offset;
    // A value of another type is refused before anything is written, so the field keeps its old
    // content. Limits and allowed values are not tested here; they are only stated in the rows.
    if (value->type != type) return VL_ERR_RANGE;
    switch (type) {
        case VL_VARIANT_TEXT:
            if (value->value.text == nullptr) return VL_ERR_ARGUMENT;
            strncpy(field, value->value.text, 31);
            // strncpy adds no terminator when the source has 31 or more characters; a 40-character
            // name is kept as its first 31.
            field[31] = '\0';
            break;
        case VL_VARIANT_U8:
        case VL_VARIANT_BOOL:
            memcpy(field, &value->value.u8, 1);
            break;
        case VL_VARIANT_U16:
            memcpy(field, &value->value.u16, 2);
            break;
        case VL_VARIANT_U32:
        case VL_VARIANT_S32:
            memcpy(field, &value->value.u32, 4);
            break;
        case VL_VARIANT_DOUBLE:
            memcpy(field, &value->value.f64, 8);
            break;
        case VL_VARIANT_GPS_TIME:
            memcpy(field, &value->value.time, sizeof(AgpsTime));
            break;
        default:
            return VL_ERR_NOT_SUPPORTED;
    }
    return VL_OK;
}

// A setter that counts its calls (in TestConfig::writes) and applies.
inline int32_t TestSetCounted(void* context, const char* name, VlVariant* value, const VlPropertyEntry* child,
                              uint32_t offset, uint32_t type)
{
    // Counted before TestSet runs, so refused values count as well. The cast requires a TestConfig
    // context.
    static_cast<TestConfig*>(context)->writes++;
    return TestSet(context, name, value, child, offset, type);
}

// Serves the BROKEN row, which has a getter that reports failure, unlike SECRET, which has none.
inline int32_t TestGetFails(void*, const char*, VlVariant*, const VlPropertyEntry*, uint32_t, uint32_t)
{
    return VL_ERR_FAILED;
}

// offsetof yields a size_t, while the accessors take the offset as uint32_t.
#define TEST_FIELD(record, field) static_cast<uint32_t>(offsetof(record, field))

// Ten names for the ten values 0 to 9 that LEVEL's range admits, from VLLOG_NONE at position 0 to
// VLLOG_DEBUG5 at 9. Keep the list and the row's max in step; nullptr ends it.
inline constexpr const char* kTestLevelNames[] = {"VLLOG_NONE",   "VLLOG_FATAL",  "VLLOG_ERROR",  "VLLOG_WARNING",
                                                  "VLLOG_INFO",   "VLLOG_DEBUG1", "VLLOG_DEBUG2", "VLLOG_DEBUG3",
                                                  "VLLOG_DEBUG4", "VLLOG_DEBUG5", nullptr};
// True words sit at even positions and false words at odd ones.
inline constexpr const char* kTestBoolWords[] = {"TRUE", "FALSE", "ON", "OFF", nullptr};

// The type appears twice in a row, as .type and as .user2. TestSet checks against the second, so
// the two must agree. The empty entry ends the table.
inline const VlPropertyEntry gTestLog[] = {
    {.flags = VL_PROPERTY_RANGE | VL_PROPERTY_ALLOWED_VALUES,
     .name = "LEVEL",
     .type = VL_VARIANT_U8,
     .getter = TestGet,
     .setter = TestSetCounted,
     .user1 = TEST_FIELD(TestConfig, logLevel),
     .user2 = VL_VARIANT_U8,
     .min = "0",
     .max = "9",
     .allowedValues = kTestLevelNames},
    {},
};

// DRIFT-LIMIT has a negative and fractional range, which a check limited to whole or unsigned
// numbers would get wrong.
inline const VlPropertyEntry gTestNav[] = {
    {.flags = VL_PROPERTY_READ_WRITE,
     .name = "STATIC-NAV-PLATFORM-TYPE",
     .type = VL_VARIANT_U32,
     .getter = TestGet,
     .setter = TestSetCounted,
     .user1 = TEST_FIELD(TestConfig, platform),
     .user2 = VL_VARIANT_U32},
    {.flags = VL_PROPERTY_RANGE,
     .name = "DRIFT-LIMIT",
     .type = VL_VARIANT_DOUBLE,
     .getter = TestGet,
     .setter = TestSetCounted,
     .user1 = TEST_FIELD(TestConfig, driftLimit),
     .user2 = VL_VARIANT_DOUBLE,
     .min = "-1.5",
     .max = "1.5"},
    {},
};

// Rows nothing can read: written as an empty element.
inline const VlPropertyEntry gTestHidden[] = {
    {.name = "SECRET",
     .type = VL_VARIANT_U8,
     .setter = TestSet,
     .user1 = TEST_FIELD(TestConfig, resets),
     .user2 = VL_VARIANT_U8},
    {.name = "BROKEN", .type = VL_VARIANT_U8, .getter = TestGetFails},
    {},
};

// Together with its LOG and NAV children this table uses each variant type TestGet handles.
// Offsets in child tables still count from the start of TestConfig, so one context pointer serves
// all levels. VERSION has no setter.
inline const VlPropertyEntry gTestConfig[] = {
    {.name = "LOG", .type = VL_VARIANT_TABLE, .child = gTestLog},
    {.name = "NAV", .type = VL_VARIANT_TABLE, .child = gTestNav},
    {.name = "NAME",
     .type = VL_VARIANT_TEXT,
     .getter = TestGet,
     .setter = TestSetCounted,
     .user1 = TEST_FIELD(TestConfig, name),
     .user2 = VL_VARIANT_TEXT},
    {.flags = VL_PROPERTY_ALLOWED_VALUES,
     .name = "ENABLED",
     .type = VL_VARIANT_BOOL,
     .getter = TestGet,
     .setter = TestSetCounted,
     .user1 = TEST_FIELD(TestConfig, enabled),
     .user2 = VL_VARIANT_BOOL,
     .allowedValues = kTestBoolWords},
    {.name = "PERIOD",
     .type = VL_VARIANT_S32,
     .getter = TestGet,
     .setter = TestSetCounted,
     .user1 = TEST_FIELD(TestConfig, period),
     .user2 = VL_VARIANT_S32},
    {.name = "DRIFT",
     .type = VL_VARIANT_DOUBLE,
     .getter = TestGet,
     .setter = TestSetCounted,
     .user1 = TEST_FIELD(TestConfig, drift),
     .user2 = VL_VARIANT_DOUBLE},
    {.name = "TIME",
     .type = VL_VARIANT_GPS_TIME,
     .getter = TestGet,
     .setter = TestSetCounted,
     .user1 = TEST_FIELD(TestConfig, time),
     .user2 = VL_VARIANT_GPS_TIME},
    {.flags = VL_PROPERTY_READ_ONLY,
     .name = "VERSION",
     .type = VL_VARIANT_U16,
     .getter = TestGet,
     .user1 = TEST_FIELD(TestConfig, version),
     .user2 = VL_VARIANT_U16},
    {.name = "HIDDEN", .type = VL_VARIANT_TABLE, .child = gTestHidden},
    {},
};

// These rows use TestSet, not TestSetCounted: the context is a TestHardware, and the counting
// setter would treat it as a TestConfig and write outside it.
inline const VlPropertyEntry gTestTcxo[] = {
    {.name = "FREQ",
     .type = VL_VARIANT_U32,
     .getter = TestGet,
     .setter = TestSet,
     .user1 = TEST_FIELD(TestHardware, tcxoFrequency),
     .user2 = VL_VARIANT_U32},
    {},
};

inline const VlPropertyEntry gTestHardwareTable[] = {
    {.name = "TCXO", .type = VL_VARIANT_TABLE, .child = gTestTcxo},
    {},
};

// Holds CONFIG only; the hardware table is attached through the XML tags instead.
inline const VlPropertyEntry gTestRoot[] = {
    {.name = "CONFIG", .type = VL_VARIANT_TABLE, .child = gTestConfig},
    {},
};

// The root resolver: HARDWARE elements work on the hardware record.
inline int32_t TestRootObject(void** ppObject, const char* childName, const void*)
{
    // *ppObject must point to a TestConfig on entry. For other child names it stays as it was, so
    // CONFIG rows keep working on the configuration record.
    if (strcmp(childName, "HARDWARE") == 0) *ppObject = static_cast<TestConfig*>(*ppObject)->hardware;
    return VL_OK;
}

// CONFIG and HARDWARE bind a property table each. SYSTEM has neither properties nor children,
// which gives the tests a known but empty element.
inline const VlXmlTag gTestTopTags[] = {
    {.name = "CONFIG",
     .writer = VlXmlDefaultWriter,
     .reader = VlXmlDefaultReader,
     .resolver = VlXmlDefaultObject,
     .properties = gTestConfig},
    {.name = "HARDWARE",
     .writer = VlXmlDefaultWriter,
     .reader = VlXmlDefaultReader,
     .resolver = VlXmlDefaultObject,
     .properties = gTestHardwareTable},
    {.name = "SYSTEM", .writer = VlXmlDefaultWriter, .reader = VlXmlDefaultReader, .resolver = VlXmlDefaultObject},
    {},
};

// The resolver here chooses the record for the elements in gTestTopTags, which then use the
// default resolver.
inline const VlXmlTag gTestRootTags[] = {
    {.name = "VORLANE",
     .writer = VlXmlDefaultWriter,
     .reader = VlXmlDefaultReader,
     .resolver = TestRootObject,
     .children = gTestTopTags},
    {},
};
