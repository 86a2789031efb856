// The NMEA protocol ("NMEA"): fixes and satellite reports out as NMEA 0183
// sentences at their rates, the engine's proprietary sentences both ways,
// and received bytes assembled, checked and parsed into incoming messages.
// Uses the communication manager's object heads, the runtime's time, locks,
// text and lookup helpers. Formats in the protocol's own buffers: never
// allocates per sentence, and no sentence ever holds CR, LF or NUL inside.
#pragma once

#include <cstdint>

#include "engine/comm/comm_mgr.h"
#include "engine/navigation/nav_fix_record.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/lock.h"

constexpr uint32_t VL_NMEA_BUFFER_SIZE = 1024;   // output, version and sentence buffers
constexpr uint32_t VL_NMEA_FIELDS_MAX = 50;      // fields of a received sentence
constexpr uint32_t VL_NMEA_RATE_SLOTS = 7;       // GGA, GSV, GSA, RMC, GLL, VTG, ZDA
constexpr uint8_t VL_NMEA_VERSION_PERIOD = 60;   // NAV-RESULTs between version sentences
constexpr uint8_t VL_NMEA_XLOG_KEY_START = 0x5;  // first key of the PVLXL scrambling

// Rate slots.
enum VlNmeaRateSlot : uint32_t {
    VL_NMEA_GGA = 0,
    VL_NMEA_GSV = 1,
    VL_NMEA_GSA = 2,
    VL_NMEA_RMC = 3,
    VL_NMEA_GLL = 4,
    VL_NMEA_VTG = 5,
    VL_NMEA_ZDA = 6,
};

// Mode states told by VlCommNmeaStartModeSet.
constexpr uint32_t VL_NMEA_MODE_IDLE_ON = 5;
constexpr uint32_t VL_NMEA_MODE_IDLE_OFF = 6;

// Assembler states.
constexpr uint32_t VL_NMEA_WAIT_DOLLAR = 0;
constexpr uint32_t VL_NMEA_IN_SENTENCE = 1;
constexpr uint32_t VL_NMEA_IN_CHECKSUM = 2;

struct VlNmeaRate {
    uint32_t rate;     // 0: never; n: every n-th output
    uint32_t counter;  // outputs since the last reset
};

struct VlCommNmeaProtocol {
    VlCommProtocol base;
    // Output side.
    double groundSpeedKnots;
    char timeText[16];  // hhmmss.hh of the last NAV-RESULT
    char output[VL_NMEA_BUFFER_SIZE + 1];
    VlSystemTime calendar;
    double longitude;  // degrees
    double latitude;   // degrees
    // Input side.
    char sentence[VL_NMEA_BUFFER_SIZE + 1];
    uint32_t length;
    char* fields[VL_NMEA_FIELDS_MAX];
    uint32_t fieldCount;
    uint32_t state;  // VL_NMEA_WAIT_DOLLAR ...
    uint8_t checksumDigits;
    VlLockHandle inputLock;  // "NmeaInput": the assembler, one source at a time
    VlCommSource source;     // of the bytes being assembled
    VlLockHandle sendLock;   // "NmeaSend"
    uint8_t drReport;        // 1: dead-reckoned fixes reported as such
    VlNmeaRate rates[VL_NMEA_RATE_SLOTS];
    uint8_t fixValid;  // fix-validity state
    uint8_t versionCounter;
    char version[VL_NMEA_BUFFER_SIZE];
    uint8_t gsvOrder[33];  // PRNs of the previous GPGSV group, 0-terminated
    uint8_t gsvCursor;
    uint16_t satCount;  // of the last SAT-INFO-RESULT
};

extern const VlCommClass VlCommProtocolNmeaObject;
extern const VlPropertyEntry gCommNmeaTable[];
extern const VlLookupRow gNmeaCmdType[];
extern const VlLookupRow gNmeaMsgParsers[];

// The software texts of the version sentence: a table with the rows
// VERSION, BUILD and DATE (the engine core's software table) and the context
// its getters take (the engine record). Null: empty texts. Set before the
// protocols start.
void VlCommNmeaSoftwareTableSet(const VlPropertyEntry* table, void* context);

// Class slots.
int32_t VlCommProtocolNmeaCreate(VlCommObject* pObject, void* context);
int32_t VlCommProtocolNmeaStart(VlCommObject* pObject);
int32_t VlCommProtocolNmeaStop(VlCommObject* pObject);
int32_t VlCommProtocolNmeaDestroy(VlCommObject** ppObject);
int32_t VlCommProtocolNmeaSend(VlCommObject* pProtocol, VlCommMessageBundle* pBundle);
// Every sentence of the bytes is taken on its own: a bad one is dropped and
// the next read. The first error is returned (-3 a NUL byte), 0 when none.
// Without a source the bytes are the engine's own (a control channel).
int32_t VlCommProtocolNmeaHandleIncoming(VlCommObject* pProtocol, const char* bytes, uint32_t length);
// Bytes of one source: a sentence begun by another source is dropped, and
// commands and property writes are refused (with a status answer) unless
// the source is a control channel.
int32_t VlCommProtocolNmeaHandleIncomingFrom(VlCommObject* pProtocol, const VlCommSource* pSource, const char* bytes,
                                             uint32_t length);

// Output helpers (under "NmeaSend").
int32_t SendNavResultNmeaMessages(VlCommNmeaProtocol* p, const NavFixRecord* pFix);
int32_t SendSatInfoResultNmeaMessages(VlCommNmeaProtocol* p, const SatInfoResult* pInfo);
// Checksums the sentence of length bytes in the output buffer, appends
// "*XX\r\n" and writes it to every started interface. scramble: PVLXL.
int32_t CalcChecksumAndSend(VlCommNmeaProtocol* p, uint32_t length, uint8_t scramble);
bool TimeToSendNmeaMessage(uint32_t rate, uint32_t* pCounter);
uint32_t TypeOfSolution(int32_t used, uint32_t status);
double CalculateVelocity(double east, double north);  // knots
// Position fields into buffer (room bytes); the characters written.
int32_t FormatLatitude(double degrees, char* buffer, uint32_t room, uint32_t status);
int32_t FormatLongitude(double degrees, char* buffer, uint32_t room, uint32_t status);
// The version sentence to every attached interface, started or not.
int32_t SendVersionMessage(VlCommNmeaProtocol* p);

// Proprietary sentences out (the message's payload by id).
int32_t VlNmeaSendProprietary(VlCommNmeaProtocol* p, uint16_t id, const void* payload);
// Longest refusal text, terminator included.
constexpr uint32_t VL_NMEA_REFUSAL_SIZE = 128;
// Answers a refused request with the status sentence "<what> <subject>
// refused: <reason>" (the subject cut to 32 characters) to the protocol's
// interfaces, and logs it; returns result. Not under "NmeaSend".
int32_t VlNmeaRefuse(VlCommNmeaProtocol* p, const char* what, const char* subject, const char* reason, int32_t result);

// Input.
int32_t NmeaProcessCmdChar(VlCommNmeaProtocol* p, char c);
int32_t NmeaMsgHandler(VlCommNmeaProtocol* p);

// PVLXL payload scrambling, in place over text[0..length). Bytes outside
// printable ASCII and the framing characters "$" and "*" are first made
// blanks, so the result never holds "$", "*", 0x7F or a control byte and
// can always be read back.
void VlNmeaXLogScramble(char* text, uint32_t length);
// The reverse, for tools that read chunks; in place.
void VlNmeaXLogDescramble(char* text, uint32_t length);

// Services of the command handler.
int32_t VlCommProtocolNmeaPeriodSet(uint32_t periodMs);
int32_t VlCommNmeaStartModeSet(uint32_t modeState);

// Property accessors of gCommNmeaTable (user1: the rate slot).
int32_t SetNmeaMessagesRate(void* context, const char* name, VlVariant* value, const VlPropertyEntry* child,
                            uint32_t user1, uint32_t user2);
int32_t GetNmeaMessagesRate(void* context, const char* name, VlVariant* value, const VlPropertyEntry* child,
                            uint32_t user1, uint32_t user2);
int32_t SetDeadReckoningReport(void* context, const char* name, VlVariant* value, const VlPropertyEntry* child,
                               uint32_t user1, uint32_t user2);
int32_t GetDeadReckoningReport(void* context, const char* name, VlVariant* value, const VlPropertyEntry* child,
                               uint32_t user1, uint32_t user2);

// Process-wide hold state back to its start (engine start, tests).
void VlCommNmeaHoldStateReset();

// Incoming NMEA (13) records. Latitudes and longitudes in whole degrees,
// whole minutes and the minute fraction in thousandths of a second.
struct VlNmeaAngle {
    uint8_t degrees;
    uint8_t minutes;
    uint32_t fraction;  // minute fraction x 60000
};
struct VlNmeaGgaRecord {
    char name[7];
    const char* sentence;
    uint32_t utcTime;  // hhmmss as a number
    VlNmeaAngle latitude;
    char northSouth;
    VlNmeaAngle longitude;
    char eastWest;
    uint8_t quality;
    uint8_t satellites;
    float hdop;
    int32_t altitudeDm;
};
struct VlNmeaGllRecord {
    char name[7];
    const char* sentence;
    uint32_t utcTime;
    uint8_t status;  // 1: "A"
    VlNmeaAngle latitude;
    char northSouth;
    VlNmeaAngle longitude;
    char eastWest;
};
struct VlNmeaRmcRecord {
    char name[7];
    const char* sentence;
    uint32_t utcTime;
    uint8_t status;
    VlNmeaAngle latitude;
    char northSouth;
    VlNmeaAngle longitude;
    char eastWest;
    float speedKnots;
    double course;
};
struct VlNmeaGsaRecord {
    char name[7];
    const char* sentence;
    uint8_t automatic;  // field 1 holds "A"
    uint8_t fixType;
    uint8_t prnCount;
    uint8_t prns[13];
};
struct VlNmeaGsvRecord {
    char name[7];
    const char* sentence;
    uint32_t inView;
    uint8_t first;
    uint8_t last;
    SatInfoEntry satellites[4];
};
struct VlNmeaVtgRecord {
    char name[7];
    float course;
    float speedKnots;
    float speedKmh;
};
struct VlNmeaZdaRecord {
    char name[7];
    uint32_t utcTime;
    uint8_t day;
    uint8_t month;
    uint16_t year;
};
// Payload of an incoming XLOG (31): the sentence pointer in the third word.
struct VlNmeaXLogRecord {
    char name[7];
    const char* sentence;
};

// A parser: fills payload (zero-filled, VL_NMEA_PAYLOAD_SIZE bytes) from the
// protocol's fields; *pMessageId 0 delivers nothing.
constexpr uint32_t VL_NMEA_PAYLOAD_SIZE = 2 * VL_NMEA_BUFFER_SIZE + 512;
using VlNmeaParser = int32_t (*)(VlCommNmeaProtocol* p, void* payload, uint16_t* pMessageId);
