// Payload records of the engine's message bus: what a message's payload
// pointer points at for each message type, and the signature of the engine
// handlers that protocols deliver incoming messages to. The ids, classes and
// bundles themselves are in engine/runtime/message_types.h. Plain data over
// the runtime's time and variant records; no functions, no state.
#pragma once

#include <cstdint>

#include "engine/runtime/gps_time.h"
#include "engine/runtime/message_types.h"
#include "engine/runtime/variant.h"

// An engine handler of incoming messages: context as stored with it, the
// message id, its class (VL_MSG_CLASS_DATA / _REQUEST) and the payload.
using VlCommMsgHandler = int32_t (*)(void* context, uint32_t messageId, uint32_t messageClass, const void* payload);

// Kinds of aiding DATA payloads: what pData points at.
constexpr uint8_t VL_COMM_DATA_KIND_COLLECTION = 1;  // a whole collection of the type
constexpr uint8_t VL_COMM_DATA_KIND_RECORD = 2;      // one record

// Payload of aiding DATA messages (types 1 to 7, 9, 15, 16, 24 to 29, 32).
// The FILE protocol saves only complete data sets (position: always) and
// answers a request it cannot serve with complete 0 and pData null.
struct VlCommDataMsg {
    uint8_t complete;   // 1: the whole data set of the type
    uint8_t kind;       // VL_COMM_DATA_KIND_*
    const void* pData;  // collection or record of the type (null: none)
};

// Payload of PROPERTY (8), PROP-SET (18) and PROP-GET (19).
struct VlCommPropertyMsg {
    const char* path;         // property path text
    const VlVariant* pValue;  // the value (points at text when a protocol built the message)
    VlVariant text;           // the value field of the sentence, as a text variant
};

// Payload of an incoming STATUS message.
struct VlCommTextMsg {
    const char* text;      // the status text
    const char* sentence;  // the whole received sentence
};

// Payload of COMMAND (20).
struct VlCommandMessage {
    uint32_t code;       // command code
    int32_t argument;    // third sentence field (CLE, SETMODE)
    uint32_t value;      // second sentence field
    uint32_t argument2;  // fourth sentence field of SETMODE: minimum interval (ms)
    const char* text;    // echoed by BIASINC / BIASDEC (null: none)
    AgpsTime time;       // third sentence field of BIASINC / BIASDEC
    const char* sentence;
};

constexpr uint32_t VL_SAT_INFO_MAX = 16;

struct SatInfoEntry {
    uint8_t prn;
    float snr;          // dB-Hz
    int32_t elevation;  // degrees, 0 to 90
    int32_t azimuth;    // degrees, -180 to 180
};

// Payload of SAT-INFO-RESULT (23) and its GEO kinds (34, 36).
struct SatInfoResult {
    uint16_t count;  // at most VL_SAT_INFO_MAX
    SatInfoEntry satellites[VL_SAT_INFO_MAX];
};
