// The SUPL bridge ("SUPL"): starts one SET-initiated session in the outside
// SUPL client for time and position requests, and turns what the client
// delivers (by the four exported functions or by tagged records in the FIFO
// read by the thread "libsupl") into DATA messages to the engine's handlers.
// Uses the communication manager, the runtime's threads, locks, files and
// time, and the ephemeris collection's save. The client is reached through
// weak references: without it every call reports -2.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/comm/comm_mgr.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/lock.h"
#include "engine/runtime/thread.h"

constexpr uint32_t VL_SUPL_ADDRESS_MAX = 255;  // characters
constexpr uint32_t VL_SUPL_TIME_BODY = 14;     // bytes of a "T" body
constexpr uint32_t VL_SUPL_POSITION_BODY = 24;
constexpr uint32_t VL_SUPL_EPHEMERIS_BODY = 2019;
constexpr uint16_t VL_SUPL_PENDING_EPHEMERIS = 0x100;
constexpr uint16_t VL_SUPL_PENDING_TIME = 0x20;
constexpr uint16_t VL_SUPL_PENDING_POSITION = 0x10;
constexpr uint16_t VL_SUPL_PENDING_ALL = 0x130;
constexpr uint16_t VL_SUPL_SESSION_FLAGS = 304;
constexpr uint32_t VL_SUPL_PENDING_LIFE_MS = 2000;
constexpr uint32_t VL_SUPL_XML_VALUE_SIZE = 32;

constexpr const char* VL_SUPL_XML_PATH = "/data/vl/supl/supl.xml";
constexpr const char* VL_SUPL_FIFO_PATH = "/data/vl/supl/s2efifo";
constexpr const char* VL_SUPL_EPHEMERIS_PATH = "/data/vl/online/Ephemeris.vl";

struct TVlAgpsPosition {
    double latitude;
    double longitude;
    double altitude;
};

// TIME (3) payload record.
struct VlSuplTimeData {
    AgpsTime time;
    double uncertainty;  // s
    uint32_t marker;     // bytes 10-13 of the record; the handler puts its time marker here
};

// POSITION (4) payload record.
struct VlSuplPositionData {
    double latitude;
    double longitude;
    double altitude;
    AgpsTime time;
};

// One FIFO record: tag and body.
struct VlSuplFifoRecord {
    uint8_t tag;  // 'E', 'L', 'M', 'T'
    uint32_t length;
    uint8_t body[VL_SUPL_EPHEMERIS_BODY];
};

struct VlCommQbSuplProtocol {
    VlCommProtocol base;
    VlThreadRecord* thread;  // "libsupl"
    char serverAddress[VL_SUPL_ADDRESS_MAX + 1];
    uint16_t serverPort;
    uint16_t mcc, mnc, lac, ci;
    VlLockHandle lock;  // "qbSUPLSend"
    uint8_t enable;
};

// What the bridge asks of the engine core; slots may be null (false, no-op).
struct VlSuplEngineServices {
    bool (*idleStandby)(void* engine);         // VlAgpsIsIdleOnAndModeStandby
    bool (*ephemerisRequested)(void* engine);  // VlAgpsIsEphemerisRequested
    int32_t (*sendStatus)(void* engine, const char* text);
    int32_t (*sendSuplFlag)(void* engine, uint32_t flag);  // VlAgpsSendSuplFlag
    const char* (*buildText)(void* engine);                // engine build identification
};
void VlSuplEngineServicesSet(const VlSuplEngineServices* services);

extern const VlCommClass VlCommProtocolQbSUPLObject;
extern const VlPropertyEntry VlSUPLPropertiesTable[];

// Exported to the client.
extern "C" {
int32_t VL_deliverAssistData_RefTime(const uint8_t* pTimeRecord);
int32_t VL_deliverAssistData_NavMdl(uint8_t* pEphemerisCollection);
int32_t VL_deliverAssistData_RefLoc(const TVlAgpsPosition* pPosition, const uint8_t* pTimeRecord);
int32_t VL_deliverAssistData_End(void);
}

// 1 when supl.xml says KVRA-MODE "TRUE"; 0 otherwise or without the file.
int32_t VlAgpsGetKVRAmode();
// supl.xml's value of key into value (32 bytes): 0 found, 255 no file, 1 absent.
int32_t get_xml_value(const char* key, char* value);
// The same on a text (the file's contents).
int32_t VlSuplXmlValue(const char* text, uint32_t length, const char* key, char* value);
// Decimal port text: empty 0, any other character 1.
uint16_t VlSuplPortFromText(const char* text);

// FIFO records from a byte stream: feed bytes as they come; each whole
// record is dispatched to the delivery functions. Unknown tags are skipped.
struct VlSuplFifoReader {
    VlSuplFifoRecord record;
    uint32_t have;  // body bytes so far
    uint8_t inRecord;
    uint8_t lastTime[VL_SUPL_TIME_BODY];
};
int32_t VlSuplFifoFeed(VlSuplFifoReader* pReader, const uint8_t* bytes, uint32_t length);

// The bridge's pending mask (tests and diagnostics).
uint16_t VlSuplPendingMask();
// Bridge-wide state back to its start (tests).
void VlSuplBridgeReset();
