// NMEA protocol, input side and proprietary sentences. Divisions: tables,
// scrambling, outgoing proprietary sentences, field readers, parsers,
// assembler.
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "engine/comm/protocols/nmea_protocol.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/property.h"
#include "engine/runtime/status.h"
#include "engine/runtime/system.h"
#include "engine/runtime/text.h"

namespace {

// Turns incoming bytes into NMEA sentences and parsed messages, and builds the proprietary
// sentences that go out. Bytes enter through VlCommProtocolNmeaHandleIncomingFrom and pass one by
// one through the state machine in NmeaProcessCmdChar; the second checksum character hands the
// buffer to ProcessSentence, which splits it in place, and NmeaMsgHandler picks a parser by
// sentence name. The parser fills a zeroed stack payload that goes on to VlCommProtocolHandleMsg.
// The sentence, its fields and its source are worked on under inputLock, while the output buffer
// belongs to sendLock. The two sides meet in VlNmeaRefuse, which answers a rejected command with a
// status sentence.
constexpr uint32_t kCmdBiasInc = 18;
// These codes repeat values from gNmeaCmdType (BIASINC 18, BIASDEC 21, CLE 19, SETMODE 38). The
// sender and VlCmdParser choose the extra fields of a command by them, so table and constants have
// to change together.
constexpr uint32_t kCmdBiasDec = 21;
constexpr uint32_t kCmdCle = 19;
constexpr uint32_t kCmdSetMode = 38;

// The cast is unchecked: the pointer must address the very start of a VlCommNmeaProtocol.
VlCommNmeaProtocol* Self(void* p)
{
    return reinterpret_cast<VlCommNmeaProtocol*>(p);
}

}  // namespace

// ------------------------------------------------------------------ tables

const VlLookupRow gNmeaCmdType[] = {
    {.name = "OLD_FAC", .value = 27},
    {.name = "OLD_CS", .value = 28},
    {.name = "ACS", .value = 31},
    {.name = "AIDEDCOLDSTART", .value = 31},
    {.name = "OLD_WS", .value = 29},
    {.name = "OLD_HS", .value = 30},
    {.name = "ADT", .value = 5},
    {.name = "AIDEDTRACKING", .value = 5},
    {.name = "ATT", .value = 6},
    {.name = "AUTOTRACKING", .value = 6},
    {.name = "STANDBY", .value = 7},
    {.name = "CM", .value = 8},
    {.name = "CHECKMEM", .value = 8},
    {.name = "HST", .value = 10},
    {.name = "UHS", .value = 11},
    {.name = "BIASINC", .value = 18},
    {.name = "LTECOLDSTART", .value = 32},
    {.name = "LTEC", .value = 32},
    {.name = "SIM", .value = 9},
    {.name = "CLE", .value = 19},
    {.name = "GO", .value = 20},
    {.name = "BIASDEC", .value = 21},
    {.name = "RUGH", .value = 14},
    {.name = "SPD", .value = 15},
    {.name = "RSUM", .value = 16},
    {.name = "SHUTDOWN", .value = 17},
    {.name = "ST", .value = 22},
    {.name = "REC", .value = 23},
    {.name = "IDLEON", .value = 24},
    {.name = "IDLEOFF", .value = 25},
    {.name = "SETMODE", .value = 38},
    {.name = "XL", .value = 26},
    {.name = "FAC", .value = 1},
    {.name = "CS", .value = 2},
    {.name = "WS", .value = 3},
    {.name = "HS", .value = 4},
    {.name = "CS_SUPL", .value = 33},
    {.name = "TXCO", .value = 34},
    {.name = "FRE0", .value = 35},
    {.name = "FRE1", .value = 36},
    {.name = "FRE2", .value = 37},
    {.name = nullptr, .value = 0},
};

// ------------------------------------------------------------- scrambling

namespace {

// Tells which bytes scrambled text must not contain: a "$" would restart the receiving assembler
// and a "*" would end the sentence early.
bool Framing(unsigned char c)
{
    return c == '$' || c == '*' || c == 0x7F;
}

}  // namespace

// Scrambles in place, byte for byte, so the length stays the same. Each key is the low four bits
// of the byte just written, which the receiver also sees. With key 5, "A" (0x41) becomes "D"
// (0x44) and the next key is 4.
void VlNmeaXLogScramble(char* text, uint32_t length)
{
    if (text == nullptr) return;
    uint8_t key = VL_NMEA_XLOG_KEY_START;
    for (uint32_t i = 0; i < length; ++i) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        // This replacement cannot be undone: control bytes, bytes from 0x7F up and the framing
        // characters come back as blanks. It also guarantees that a plain byte is never a framing
        // one, which the descrambler relies on.
        if (b < 0x20 || b >= 0x7F || b == '$' || b == '*') b = ' ';
        unsigned char w = b;
        // A byte equal to the key would XOR to NUL, so it is sent unchanged.
        if (b != key) {
            w = static_cast<unsigned char>((b ^ key) & 0x7F);
            // A result that would be a framing character is dropped and the plain byte sent
            // instead. With key 4, "." (0x2E) would become "*" (0x2A), so "." itself goes out.
            if (Framing(w)) w = b & 0x7F;
        }
        text[i] = static_cast<char>(w);
        key = w & 0x0F;
    }
}

// Mirrors VlNmeaXLogScramble and must change with it. Since the key comes from the received byte
// and not from the decoded one, a damaged byte spoils only itself and the one after it.
void VlNmeaXLogDescramble(char* text, uint32_t length)
{
    if (text == nullptr) return;
    uint8_t key = VL_NMEA_XLOG_KEY_START;
    for (uint32_t i = 0; i < length; ++i) {
        const unsigned char w = static_cast<unsigned char>(text[i]);
        unsigned char b = w;
        if (w != key) {
            const unsigned char c = static_cast<unsigned char>((w ^ key) & 0x7F);
            // Plain text holds no framing characters, so decoding to one means the byte was sent
            // unchanged. With key 4, a received "." gives "*" and is therefore kept as ".".
            b = Framing(c) ? w : c;
        }
        text[i] = static_cast<char>(b);
        key = w & 0x0F;
    }
}

// ---------------------------------------------- outgoing proprietary sentences

namespace {

// Copies text behind the sentence so far; control characters (a status text's
// line ends) become blanks so that no sentence holds CR, LF or NUL.
bool AppendText(VlCommNmeaProtocol* p, uint32_t* pLength, const char* text)
{
    if (text == nullptr) text = "";
    uint32_t n = *pLength;
    for (const char* c = text; *c != '\0'; ++c) {
        // The last six bytes of the output stay free for what follows the text. On failure the
        // caller's length is left as it was, although some bytes behind it have been overwritten.
        if (n >= VL_NMEA_BUFFER_SIZE - 6) return false;
        const unsigned char u = static_cast<unsigned char>(*c);
        p->output[n++] = u < 0x20 || u == 0x7F ? ' ' : *c;
    }
    p->output[n] = '\0';
    *pLength = n;
    return true;
}

// The attribute lets the compiler check the arguments against the format string, which is
// parameter 3.
bool AppendFormat(VlCommNmeaProtocol* p, uint32_t* pLength, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
bool AppendFormat(VlCommNmeaProtocol* p, uint32_t* pLength, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int32_t n = VlStringFormatV(p->output + *pLength, VL_NMEA_BUFFER_SIZE - 6 - *pLength, format, args);
    va_end(args);
    // A result that reaches the limit counts as a failure, so a cut sentence is never sent; the
    // length moves only on success.
    if (n < 0 || *pLength + static_cast<uint32_t>(n) >= VL_NMEA_BUFFER_SIZE - 6) return false;
    *pLength += static_cast<uint32_t>(n);
    return true;
}

// Trailing blanks of a status text (its stripped line end) are dropped.
void TrimBlanks(VlCommNmeaProtocol* p, uint32_t start, uint32_t* pLength)
{
    while (*pLength > start && p->output[*pLength - 1] == ' ') --*pLength;
    p->output[*pLength] = '\0';
}

// Builds "$PVLDP,keyword,path,value" for SET, GET and VAL alike. A sentence that does not fit is
// not sent and gives VL_ERR_RANGE.
int32_t PropertySentence(VlCommNmeaProtocol* p, const char* keyword, const VlCommPropertyMsg* m)
{
    if (m == nullptr) return VL_ERR_ARGUMENT;
    const char* value = "";
    char number[VL_PROPERTY_NUMBER_TEXT_SIZE];
    // An explicit pValue wins; without one the text variant inside the message is used.
    const VlVariant* v = m->pValue != nullptr ? m->pValue : &m->text;
    // Text is used where it lies. Other types are converted, with number as scratch space that has
    // to outlive the AppendText call below.
    if (v->type == VL_VARIANT_TEXT) {
        value = v->value.text != nullptr ? v->value.text : "";
    } else if (VlPropertyValueText(v, VL_PROPERTY_TEXT_SERIALIZE, number, &value) < 0) {
        // A value that cannot be written as text is sent as an empty field; the sentence still
        // goes out.
        value = "";
    }
    uint32_t n = 0;
    const bool ok = AppendFormat(p, &n, "$%s,%s,", "PVLDP", keyword) && AppendText(p, &n, m->path) &&
                    AppendText(p, &n, ",") && AppendText(p, &n, value);
    return ok ? CalcChecksumAndSend(p, n, 0) : VL_ERR_RANGE;
}

}  // namespace

// Logs the refusal, reports it to the peer as a status sentence and hands back the result it was
// given, so that parsers can refuse and return in one statement. The outcome of the send is
// ignored, and the caller sees the original error.
int32_t VlNmeaRefuse(VlCommNmeaProtocol* p, const char* what, const char* subject, const char* reason, int32_t result)
{
    if (p == nullptr) return result;
    char text[VL_NMEA_REFUSAL_SIZE];
    // The subject comes from the received sentence, so only its first 32 characters are repeated.
    // It must still be a split field, ended by a NUL; once Rejoin has run it would reach into the
    // following fields.
    VlStringFormat(text, sizeof text, "%s %.32s refused: %s", what, subject != nullptr ? subject : "", reason);
    VlOsLogPrint(VL_OS_LOG_WARN, "comm: %s", text);
    // VlNmeaSendProprietary writes to the shared output buffer without taking a lock, so the lock
    // is taken here and held until the sentence is sent.
    VlLockGuardable sendLock{p->sendLock};
    std::lock_guard<VlLockGuardable> guard(sendLock);
    VlNmeaSendProprietary(p, VL_MSG_STATUS, text);
    return result;
}

// Writes one message as a proprietary sentence into p->output. The caller holds sendLock, as
// VlNmeaRefuse does. The type behind payload follows from id and cannot be checked; an id without
// a sentence form returns VL_OK and sends nothing.
int32_t VlNmeaSendProprietary(VlCommNmeaProtocol* p, uint16_t id, const void* payload)
{
    if (p == nullptr) return VL_ERR_ARGUMENT;
    uint32_t n = 0;
    switch (id) {
        case VL_MSG_PROPERTY:
            return PropertySentence(p, "VAL", static_cast<const VlCommPropertyMsg*>(payload));
        case VL_MSG_PROP_SET:
            return PropertySentence(p, "SET", static_cast<const VlCommPropertyMsg*>(payload));
        case VL_MSG_PROP_GET:
        // The plain id and its request form give the same "GET" sentence; VlPropertyParser turns
        // it back into the request form.
        case VlMsgRequestId(VL_MSG_PROP_GET):
            return PropertySentence(p, "GET", static_cast<const VlCommPropertyMsg*>(payload));
        case VL_MSG_STATUS: {
            const char* text = static_cast<const char*>(payload);
            if (!AppendFormat(p, &n, "$%s,", "PVLDS") || !AppendText(p, &n, text)) return VL_ERR_RANGE;
            // 7 is the length of "$PVLDS,", so trimming an all-blank text stops behind the comma
            // and leaves the header whole.
            TrimBlanks(p, 7, &n);
            return CalcChecksumAndSend(p, n, 0);
        }
        case VL_MSG_COMMAND: {
            const VlCommandMessage* c = static_cast<const VlCommandMessage*>(payload);
            if (c == nullptr) return VL_ERR_ARGUMENT;
            const char* keyword = nullptr;
            // A code without a keyword cannot be expressed in a sentence, so it is skipped without
            // an error.
            if (VlLookupGetKey(gNmeaCmdType, c->code, &keyword) < 0 || keyword == nullptr) return VL_OK;
            bool ok = AppendFormat(p, &n, "$%s,%s,%d,", "PVLDC", keyword, static_cast<int>(c->value));
            // The bias commands carry a time as text in the third field, where VlCmdParser expects
            // it; the others carry a number there.
            if (c->code == kCmdBiasInc || c->code == kCmdBiasDec) {
                ok = ok && AppendText(p, &n, c->text);
            } else {
                ok = ok && AppendFormat(p, &n, "%d", static_cast<int>(c->argument));
            }
            return ok ? CalcChecksumAndSend(p, n, 0) : VL_ERR_RANGE;
        }
        case VL_MSG_XLOG: {
            const char* chunk = static_cast<const char*>(payload);
            if (!AppendFormat(p, &n, "$%s,", "PVLXL") || !AppendText(p, &n, chunk)) return VL_ERR_RANGE;
            // Log chunks are the one sentence kind here that passes 1 as the last argument.
            return CalcChecksumAndSend(p, n, 1);
        }
        default:
            return VL_OK;
    }
}

// ----------------------------------------------------------- field readers

namespace {

// Missing fields read as empty text, never as null. That is why the parsers can ask for any index
// and look at the first character without a check, even in a short sentence.
const char* Field(const VlCommNmeaProtocol* p, uint32_t i)
{
    return i < p->fieldCount && p->fields[i] != nullptr ? p->fields[i] : "";
}

// Reads leading digits and stops at the first other character, so the time "123519.50" gives
// 123519 and an empty field gives 0.
uint32_t U32(const char* text)
{
    uint32_t v = 0;
    for (; *text >= '0' && *text <= '9'; ++text) v = v * 10 + static_cast<uint32_t>(*text - '0');
    return v;
}

// A decimal number with an optional sign and fraction; 0 when absent.
double Number(const char* text)
{
    double sign = 1;
    if (*text == '-') {
        sign = -1;
        ++text;
    } else if (*text == '+') {
        ++text;
    }
    double v = 0;
    for (; *text >= '0' && *text <= '9'; ++text) v = v * 10 + (*text - '0');
    if (*text == '.') {
        double scale = 0.1;
        // Each further digit weighs a tenth of the one before: "12.25" adds 2 * 0.1 and then 5 *
        // 0.01 to 12.
        for (++text; *text >= '0' && *text <= '9'; ++text, scale /= 10) v += (*text - '0') * scale;
    }
    return sign * v;
}

// A whole number from a parsed one, held at the ends of the 32-bit range:
// a field of many digits must not wrap into another value.
int32_t SaturatedS32(double v)
{
    // Only NaN differs from itself. It has to be caught first, because it would pass both range
    // tests and converting it to an integer is undefined.
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// "ddmm.mmmm" or "dddmm.mmmm".
VlNmeaAngle Angle(const char* text)
{
    const double v = Number(text);
    VlNmeaAngle a{};
    // Empty, negative and out-of-range input gives an all-zero angle.
    if (v <= 0 || v >= 36000) return a;
    const uint32_t whole = static_cast<uint32_t>(v);
    a.degrees = static_cast<uint8_t>(whole / 100);
    a.minutes = static_cast<uint8_t>(whole % 100);
    // The fraction counts 1/60000 of a minute, rounded to the nearest. "4807.038" gives 48
    // degrees, 7 minutes and 0.038 * 60000 = 2280.
    a.fraction = static_cast<uint32_t>((v - whole) * 60000.0 + 0.5);
    return a;
}

// The target needs at least seven bytes. strncpy adds no NUL when the source has six or more
// characters, so the end is set by hand.
void Name(char* name, const VlCommNmeaProtocol* p)
{
    strncpy(name, Field(p, 0), 6);
    name[6] = '\0';
}

// Text storage behind a parser's record inside the payload buffer.
char* Store(void* payload, size_t offset, const char* text, size_t room)
{
    char* out = static_cast<char*>(payload) + offset;
    const size_t n = strnlen(text, room - 1);
    memcpy(out, text, n);
    out[n] = '\0';
    return out;
}

// ---------------------------------------------------------------- parsers

int32_t GpggaParser(VlCommNmeaProtocol* p, void* payload, uint16_t* pId)
{
    auto* r = static_cast<VlNmeaGgaRecord*>(payload);
    Name(r->name, p);
    // The record points at the protocol's own buffer. The text is whole again only after
    // NmeaMsgHandler has called Rejoin, and the next "$" starts overwriting it.
    r->sentence = p->sentence;
    r->utcTime = U32(Field(p, 1));
    r->latitude = Angle(Field(p, 2));
    r->northSouth = Field(p, 3)[0];
    r->longitude = Angle(Field(p, 4));
    r->eastWest = Field(p, 5)[0];
    r->quality = static_cast<uint8_t>(U32(Field(p, 6)));
    r->satellites = static_cast<uint8_t>(U32(Field(p, 7)));
    r->hdop = static_cast<float>(Number(Field(p, 8)));
    // Altitude is kept in tenths of the field's unit, so "545.5" becomes 5455; further decimals
    // are cut off.
    r->altitudeDm = SaturatedS32(Number(Field(p, 9)) * 10);
    *pId = VL_MSG_NMEA;
    return VL_OK;
}

int32_t GpgllParser(VlCommNmeaProtocol* p, void* payload, uint16_t* pId)
{
    auto* r = static_cast<VlNmeaGllRecord*>(payload);
    Name(r->name, p);
    r->sentence = p->sentence;
    r->latitude = Angle(Field(p, 1));
    r->northSouth = Field(p, 2)[0];
    r->longitude = Angle(Field(p, 3));
    r->eastWest = Field(p, 4)[0];
    r->utcTime = U32(Field(p, 5));
    // Only "A" sets the status; an empty or any other field leaves it at 0.
    r->status = strcmp(Field(p, 6), "A") == 0 ? 1 : 0;
    *pId = VL_MSG_NMEA;
    return VL_OK;
}

int32_t GprmcParser(VlCommNmeaProtocol* p, void* payload, uint16_t* pId)
{
    auto* r = static_cast<VlNmeaRmcRecord*>(payload);
    Name(r->name, p);
    r->sentence = p->sentence;
    r->utcTime = U32(Field(p, 1));
    r->status = strcmp(Field(p, 2), "A") == 0 ? 1 : 0;
    r->latitude = Angle(Field(p, 3));
    r->northSouth = Field(p, 4)[0];
    r->longitude = Angle(Field(p, 5));
    r->eastWest = Field(p, 6)[0];
    r->speedKnots = static_cast<float>(Number(Field(p, 7)));
    r->course = Number(Field(p, 8));
    *pId = VL_MSG_NMEA;
    return VL_OK;
}

int32_t GpgsaParser(VlCommNmeaProtocol* p, void* payload, uint16_t* pId)
{
    auto* r = static_cast<VlNmeaGsaRecord*>(payload);
    Name(r->name, p);
    r->sentence = p->sentence;
    r->automatic = strcmp(Field(p, 1), "A") == 0 ? 1 : 0;
    r->fixType = static_cast<uint8_t>(U32(Field(p, 2)));
    // Satellite numbers start at field 3. prnCount is never set here: it starts at 0 because
    // NmeaMsgHandler clears the payload.
    for (uint32_t i = 3; i < p->fieldCount && r->prnCount < sizeof r->prns; ++i) {
        const char* f = Field(p, i);
        if (*f < '0' || *f > '9') break;
        const uint32_t prn = U32(f);
        if (prn < 1 || prn > 32) break;
        r->prns[r->prnCount++] = static_cast<uint8_t>(prn);
    }
    *pId = VL_MSG_NMEA;
    return VL_OK;
}

int32_t GpgsvParser(VlCommNmeaProtocol* p, void* payload, uint16_t* pId)
{
    auto* r = static_cast<VlNmeaGsvRecord*>(payload);
    Name(r->name, p);
    r->sentence = p->sentence;
    const uint32_t total = U32(Field(p, 1));
    const uint32_t number = U32(Field(p, 2));
    r->inView = U32(Field(p, 3));
    // Satellites in view are spread over several sentences. The first and last marks let a
    // receiver tell where such a group begins and ends.
    r->first = number == 1 ? 1 : 0;
    r->last = number == total ? 1 : 0;
    for (uint32_t i = 0; i < 4; ++i) {
        // Each satellite takes four fields, of which the first and the fourth are read: satellite
        // 0 uses fields 4 and 7, satellite 1 uses 8 and 11. An empty or zero number ends the list.
        const uint32_t prn = U32(Field(p, 4 + 4 * i));
        if (prn == 0) break;
        // A number too large for the byte is stored as 0 instead of being cut down to a different
        // satellite's number.
        r->satellites[i].prn = static_cast<uint8_t>(prn > 255 ? 0 : prn);
        r->satellites[i].snr = static_cast<float>(Number(Field(p, 7 + 4 * i)));
    }
    *pId = VL_MSG_NMEA;
    return VL_OK;
}

int32_t GpgtgParser(VlCommNmeaProtocol* p, void* payload, uint16_t* pId)
{
    auto* r = static_cast<VlNmeaVtgRecord*>(payload);
    Name(r->name, p);
    r->course = static_cast<float>(Number(Field(p, 1)));
    r->speedKnots = static_cast<float>(Number(Field(p, 5)));
    r->speedKmh = static_cast<float>(Number(Field(p, 7)));
    *pId = VL_MSG_NMEA;
    return VL_OK;
}

int32_t GpgdaParser(VlCommNmeaProtocol* p, void* payload, uint16_t* pId)
{
    auto* r = static_cast<VlNmeaZdaRecord*>(payload);
    Name(r->name, p);
    r->utcTime = U32(Field(p, 1));
    r->day = static_cast<uint8_t>(U32(Field(p, 2)));
    r->month = static_cast<uint8_t>(U32(Field(p, 3)));
    r->year = static_cast<uint16_t>(U32(Field(p, 4)));
    *pId = VL_MSG_NMEA;
    return VL_OK;
}

// Texts live behind the record: the sentence buffer gets its commas back
// before delivery, so a field pointer into it would run to the end.
constexpr size_t kTextOffset = 256;
// A field is always shorter than the sentence that holds it, so copies of this size are not cut.
constexpr size_t kTextRoom = VL_NMEA_BUFFER_SIZE + 1;

int32_t VlStatusParser(VlCommNmeaProtocol* p, void* payload, uint16_t* pId)
{
    auto* m = static_cast<VlCommTextMsg*>(payload);
    const char* text = Field(p, 1);
    // A leading "@" asks for a beep and is not part of the stored text; m->sentence still shows
    // it.
    if (text[0] == '@') {
        ++text;
        VlSystemBeep(1);
    }
    m->text = Store(payload, kTextOffset, text, kTextRoom);
    m->sentence = p->sentence;
    *pId = VL_MSG_STATUS;
    return VL_OK;
}

// A number field: empty is 0; any other text must read as a number.
bool NumberField(const char* text, uint32_t* pValue)
{
    *pValue = 0;
    // The value is cleared first, so an empty field counts as a valid 0.
    return *text == '\0' || VlStringToU32(text, pValue) >= 0;
}
bool SignedField(const char* text, int32_t* pValue)
{
    *pValue = 0;
    return *text == '\0' || VlStringToS32(text, pValue) >= 0;
}

// Reads "PVLDC,keyword,value" and then whatever extra fields the command code calls for. Errors
// are collected in ok, so a bad argument gives a single refusal and the command is not delivered.
int32_t VlCmdParser(VlCommNmeaProtocol* p, void* payload, uint16_t* pId)
{
    auto* m = static_cast<VlCommandMessage*>(payload);
    const char* keyword = Field(p, 1);
    VlLookupValue code = 0;
    const int32_t found = VlLookupGet(gNmeaCmdType, keyword, nullptr, &code, nullptr);
    // A refusal returns a negative result, which makes NmeaMsgHandler stop before it rejoins or
    // delivers anything.
    if (found < 0) return VlNmeaRefuse(p, "Command", keyword, "unknown command", found);
    m->code = static_cast<uint32_t>(code);
    m->sentence = p->sentence;
    bool ok = NumberField(Field(p, 2), &m->value);
    // CLE and SETMODE take a signed argument in field 3, and SETMODE a second one in field 4. For
    // other commands these numbers stay 0 from the cleared payload.
    if (m->code == kCmdCle || m->code == kCmdSetMode) ok = ok && SignedField(Field(p, 3), &m->argument);
    if (m->code == kCmdSetMode) ok = ok && NumberField(Field(p, 4), &m->argument2);
    if (m->code == kCmdBiasInc || m->code == kCmdBiasDec) {
        m->text = Store(payload, kTextOffset, Field(p, 3), kTextRoom);
        // The copied text is kept beside the converted time, so the receiver gets both. Text that
        // does not convert refuses the command.
        ok = ok && VlStringToGpsTime(m->text, &m->time) >= 0;
    }
    if (!ok) return VlNmeaRefuse(p, "Command", keyword, "bad argument", VL_ERR_BAD_NUMBER);
    VlOsLogPrint(VL_OS_LOG_DEBUG, "%d,%d", static_cast<int>(m->code), static_cast<int>(m->value));
    if (m->code == kCmdSetMode) VlOsLogPrint(VL_OS_LOG_DEBUG, "vl_cmd_mode_set commond received");
    *pId = VL_MSG_COMMAND;
    return VL_OK;
}

// Maps SET, GET and VAL to their message ids and copies path and value into the payload.
int32_t VlPropertyParser(VlCommNmeaProtocol* p, void* payload, uint16_t* pId)
{
    auto* m = static_cast<VlCommPropertyMsg*>(payload);
    const char* keyword = Field(p, 1);
    uint16_t id = 0;
    if (strcmp(keyword, "SET") == 0) {
        id = VL_MSG_PROP_SET;
    } else if (strcmp(keyword, "GET") == 0) {
        id = VlMsgRequestId(VL_MSG_PROP_GET);
    } else if (strcmp(keyword, "VAL") == 0) {
        id = VL_MSG_PROPERTY;
    } else {
        // An unknown keyword leaves the id at 0, which NmeaMsgHandler takes as nothing to deliver;
        // it is not an error.
        return VL_OK;
    }
    m->path = Store(payload, kTextOffset, Field(p, 2), kTextRoom);
    m->text.type = VL_VARIANT_TEXT;
    // The second text starts right behind the room of the first, at 256 + kTextRoom, so neither
    // can run into the other.
    m->text.value.text = Store(payload, kTextOffset + kTextRoom, Field(p, 3), kTextRoom);
    m->pValue = &m->text;
    *pId = id;
    return VL_OK;
}

// The log text is not copied; the receiver reads it from the rejoined sentence.
int32_t VlXLogParser(VlCommNmeaProtocol* p, void* payload, uint16_t* pId)
{
    auto* r = static_cast<VlNmeaXLogRecord*>(payload);
    Name(r->name, p);
    r->sentence = p->sentence;
    *pId = VL_MSG_XLOG;
    return VL_OK;
}

static_assert(kTextOffset >= sizeof(VlCommPropertyMsg) && kTextOffset >= sizeof(VlCommandMessage) &&
                  kTextOffset >= sizeof(VlNmeaGsvRecord) && kTextOffset >= sizeof(VlNmeaRmcRecord),
              "records fit before their texts");
// VlPropertyParser is the parser that needs both texts. A third one would need a larger payload
// buffer and a changed check.
static_assert(kTextOffset + 2 * kTextRoom <= VL_NMEA_PAYLOAD_SIZE, "payload buffer holds two texts");

}  // namespace

// Maps a sentence name to its parser. The table holds untyped values, so each function must have
// exactly the signature that NmeaMsgHandler casts back to; the compiler cannot notice a mismatch.
// PVLDS and PVLDV share one parser.
const VlLookupRow gNmeaMsgParsers[] = {
    {.name = "GPGGA", .value = VlLookupFromPointer(&GpggaParser)},
    {.name = "GPGSV", .value = VlLookupFromPointer(&GpgsvParser)},
    {.name = "GPRMC", .value = VlLookupFromPointer(&GprmcParser)},
    {.name = "GPGSA", .value = VlLookupFromPointer(&GpgsaParser)},
    {.name = "GPGLL", .value = VlLookupFromPointer(&GpgllParser)},
    {.name = "GPVTG", .value = VlLookupFromPointer(&GpgtgParser)},
    {.name = "GPZDA", .value = VlLookupFromPointer(&GpgdaParser)},
    {.name = "PVLDS", .value = VlLookupFromPointer(&VlStatusParser)},
    {.name = "PVLDC", .value = VlLookupFromPointer(&VlCmdParser)},
    {.name = "PVLDP", .value = VlLookupFromPointer(&VlPropertyParser)},
    {.name = "PVLXL", .value = VlLookupFromPointer(&VlXLogParser)},
    {.name = "PVLDV", .value = VlLookupFromPointer(&VlStatusParser)},
    {.name = nullptr, .value = 0},
};

// --------------------------------------------------------------- assembler

namespace {

// Returns -1 for anything but a hex digit; both letter cases count.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Discards whatever was collected and begins again with the "$" already stored, so the length is
// 1.
void Restart(VlCommNmeaProtocol* p)
{
    p->sentence[0] = '$';
    p->length = 1;
    p->state = VL_NMEA_IN_SENTENCE;
    p->checksumDigits = 0;
}

// Splits the sentence in place; the checksum of the text between "$" and
// "*". -8 when it holds more fields than the table.
int32_t Split(VlCommNmeaProtocol* p, uint8_t* pSum)
{
    uint8_t sum = 0;
    p->fieldCount = 0;
    p->fields[p->fieldCount++] = p->sentence + 1;
    for (uint32_t i = 1; i < p->length; ++i) {
        char& c = p->sentence[i];
        if (c == '*') {
            c = '\0';
            break;
        }
        // The character is added to the sum before a comma is overwritten, because commas count
        // too. "$A,B*" gives 0x41 ^ 0x2C ^ 0x42 = 0x2F and the fields "A" and "B".
        sum ^= static_cast<uint8_t>(c);
        if (c == ',') {
            if (p->fieldCount >= VL_NMEA_FIELDS_MAX) return VL_ERR_RANGE;
            c = '\0';
            p->fields[p->fieldCount++] = &c + 1;
        }
    }
    *pSum = sum;
    return VL_OK;
}

// Puts the commas and the "*" back so the sentence reads whole again.
void Rejoin(VlCommNmeaProtocol* p)
{
    // Field 0 follows the "$" and has no comma before it, so the loop starts at 1.
    for (uint32_t i = 1; i < p->fieldCount; ++i) p->fields[i][-1] = ',';
    // The commas have to be back by now. The only NUL left inside the sentence is then the one
    // that replaced the "*", and strlen finds it.
    const size_t star = strlen(p->sentence);
    if (star < p->length) p->sentence[star] = '*';
}

int32_t ProcessSentence(VlCommNmeaProtocol* p)
{
    // The length can be as large as VL_NMEA_BUFFER_SIZE here, so sentence needs one byte more than
    // that. It is at least 4 ("$", "*" and two checksum characters), which keeps the two reads
    // below in range.
    p->sentence[p->length] = '\0';
    const char high = p->sentence[p->length - 2];
    const char low = p->sentence[p->length - 1];
    uint8_t sum = 0;
    const int32_t split = Split(p, &sum);
    if (split < 0) return split;
    const char* name = p->fields[0];
    // PVLDC and PVLDP go on without a checksum comparison. Two characters must still follow the
    // "*", since it is the second one that completes the sentence.
    if (strcmp(name, "PVLDC") != 0 && strcmp(name, "PVLDP") != 0) {
        if (HexDigit(high) < 0 || HexDigit(low) < 0) return VL_ERR_BELOW_WEEK_ZERO;
        // The first digit is the high half: "2" and "F" give (2 << 4) | 15 = 0x2F.
        if (((HexDigit(high) << 4) | HexDigit(low)) != sum) return VL_ERR_FAILED;
    }
    return NmeaMsgHandler(p);
}

}  // namespace

// Needs the sentence split, with its name in fields[0]. Unknown names return the lookup's error,
// and a failed parser stops delivery.
int32_t NmeaMsgHandler(VlCommNmeaProtocol* p)
{
    if (p == nullptr || p->fieldCount == 0) return VL_ERR_ARGUMENT;
    VlLookupValue value = 0;
    const int32_t found = VlLookupGet(gNmeaMsgParsers, p->fields[0], nullptr, &value, nullptr);
    if (found < 0) return found;
    // This comes before the parser runs, so a refused sentence has no effect beyond the log line
    // and the status answer. Property GET and VAL pass from any source.
    if (!VlCommSourceIsControl(&p->source)) {
        // Only a control channel commands the engine or changes its settings.
        constexpr const char* kReason = "not a control channel";
        if (strcmp(p->fields[0], "PVLDC") == 0) return VlNmeaRefuse(p, "Command", Field(p, 1), kReason, VL_ERR_ACCESS);
        if (strcmp(p->fields[0], "PVLDP") == 0 && strcmp(Field(p, 1), "SET") == 0)
            return VlNmeaRefuse(p, "SET", Field(p, 2), kReason, VL_ERR_ACCESS);
    }
    // Parsers set only what they find and count on the rest being zero. The buffer lives on the
    // stack, so pointers into it end with this call.
    alignas(8) unsigned char payload[VL_NMEA_PAYLOAD_SIZE] = {};
    uint16_t id = 0;
    const int32_t parsed = VlLookupToPointer<int32_t(VlCommNmeaProtocol*, void*, uint16_t*)>(value)(p, payload, &id);
    if (parsed < 0) return parsed;
    // The parsers of these messages hand on a pointer to the sentence, so it must read whole
    // before delivery. Property messages hold only copies and do without.
    if (id == VL_MSG_NMEA || id == VL_MSG_STATUS || id == VL_MSG_COMMAND || id == VL_MSG_XLOG) Rejoin(p);
    if (id == 0) return parsed;
    return VlCommProtocolHandleMsg(&p->base.head, id, payload);
}

// Takes one byte and returns VL_OK while a sentence is still incomplete; the byte that completes
// it returns the result of parsing and delivery.
int32_t NmeaProcessCmdChar(VlCommNmeaProtocol* p, char c)
{
    if (p == nullptr) return VL_ERR_ARGUMENT;
    // A "$" always starts a sentence: a broken one is dropped, not joined.
    if (c == '$') {
        Restart(p);
        return VL_OK;
    }
    switch (p->state) {
        case VL_NMEA_IN_SENTENCE:
            if (p->length >= VL_NMEA_BUFFER_SIZE) {
                // No "*" within the buffer: drop it and wait for the next "$".
                p->state = VL_NMEA_WAIT_DOLLAR;
                p->length = 0;
                return VL_ERR_RANGE;
            }
            p->sentence[p->length++] = c;
            if (c == '*') p->state = VL_NMEA_IN_CHECKSUM;
            return VL_OK;
        case VL_NMEA_IN_CHECKSUM:
            // The "*" may have taken the last free place, so the limit is checked again for the
            // checksum characters.
            if (p->length >= VL_NMEA_BUFFER_SIZE) {
                p->state = VL_NMEA_WAIT_DOLLAR;
                p->length = 0;
                return VL_ERR_RANGE;
            }
            p->sentence[p->length++] = c;
            if (++p->checksumDigits < 2) return VL_OK;
            // The state is reset before processing, so a failing sentence leaves the assembler
            // ready too. Line ends after the checksum are ignored while it waits for the next "$".
            p->state = VL_NMEA_WAIT_DOLLAR;
            return ProcessSentence(p);
        default:
            return VL_OK;
    }
}

int32_t VlCommProtocolNmeaHandleIncoming(VlCommObject* pProtocol, const char* bytes, uint32_t length)
{
    // Without a given source the bytes count as coming from a default VlCommSource, and that is
    // what the control channel check then sees.
    return VlCommProtocolNmeaHandleIncomingFrom(pProtocol, nullptr, bytes, length);
}

// Accepts pieces of any size; a sentence may be spread over several calls from the same source.
// Sentences completed here are parsed and delivered before the call returns, with inputLock held.
int32_t VlCommProtocolNmeaHandleIncomingFrom(VlCommObject* pProtocol, const VlCommSource* pSource, const char* bytes,
                                             uint32_t length)
{
    if (pProtocol == nullptr || bytes == nullptr) return VL_ERR_ARGUMENT;
    VlCommNmeaProtocol* p = Self(pProtocol);
    const VlCommSource source = pSource != nullptr ? *pSource : VlCommSource{};
    VlLockGuardable inputLock{p->inputLock};
    std::lock_guard<VlLockGuardable> guard(inputLock);
    // The stored source is also what NmeaMsgHandler checks for control rights, so it has to be
    // current before the first byte is processed.
    if (source.pInterface != p->source.pInterface || source.peer != p->source.peer) {
        // Another source's half sentence is never completed by these bytes.
        p->state = VL_NMEA_WAIT_DOLLAR;
        p->length = 0;
        p->source = source;
    }
    int32_t first = VL_OK;
    for (uint32_t i = 0; i < length; ++i) {
        int32_t r = VL_OK;
        if (bytes[i] == '\0') {
            // A NUL breaks the sentence it falls in; the next "$" starts anew.
            p->state = VL_NMEA_WAIT_DOLLAR;
            p->length = 0;
            r = VL_ERR_FAILED;
        } else {
            r = NmeaProcessCmdChar(p, bytes[i]);
        }
        // Only the first error is reported. The loop goes on, so one bad sentence does not cost
        // the good ones behind it in the same block.
        if (r < 0 && first == VL_OK) first = r;
    }
    return first;
}
