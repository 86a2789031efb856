/*
 * Reads RINEX 2 observation and GPS navigation text: fixed columns are cut out of lines, turned
 * into numbers and stored in the Navfix structures. NavfixReadObsHeader has to run first on an
 * observation stream, because NavfixReadObsEpoch takes the type count, column indexes and running
 * line number from the header it filled. NavfixReadNav consumes a whole navigation stream in one
 * call and turns its decimal values into the scaled integers of EphemerisData. NavfixPickEphemeris
 * then searches those records by satellite and time. Parse errors come back as text that carries a
 * line number.
 */
#include "bench/navfix/rinex.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr double kPi = 3.141592653589793;  // IS-GPS-200
// In seconds, so 14400; NavfixPickEphemeris still accepts a record of exactly this age.
constexpr double kMaxEphemerisAge = 4.0 * 3600.0;

// Returns false in every case, so a parser can report and leave in one statement;
// NavfixReadObsEpoch discards that value with a comma operator and returns -1 instead.
bool Fail(std::string* pError, int32_t line, const std::string& what)
{
    if (pError != nullptr) *pError = "line " + std::to_string(line) + ": " + what;
    return false;
}

std::string Field(const std::string& line, size_t column, size_t width)
{
    // substr throws when the start lies past the end. Lines often lack trailing blanks, so a
    // missing field becomes an empty string, which Number reads as 0.
    if (column >= line.size()) return std::string();
    return line.substr(column, width);
}

bool Blank(const std::string& s)
{
    return s.find_first_not_of(" \t\r") == std::string::npos;
}

// A number in FORTRAN or C notation; blanks give 0 and true.
bool Number(const std::string& text, double* pValue)
{
    std::string s = text;
    for (char& c : s) {
        // strtod does not know the FORTRAN exponent letter: "1.5D-09" has to become "1.5E-09" or
        // parsing would stop at the D.
        if (c == 'D' || c == 'd') c = 'E';
    }
    if (Blank(s)) {
        *pValue = 0.0;
        return true;
    }
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str() || errno == ERANGE || !std::isfinite(v)) return false;
    // Only blanks may follow the number, so "12 3" or "4.5x" fails instead of giving its first
    // part.
    if (!Blank(std::string(end))) return false;
    *pValue = v;
    return true;
}

// Goes through Number, so a blank field gives 0 here too. The 1e9 limit keeps the cast inside
// int32_t, and a value with a fraction is refused.
bool Integer(const std::string& text, int32_t* pValue)
{
    double v = 0.0;
    if (!Number(text, &v) || v != std::floor(v) || std::fabs(v) > 1e9) return false;
    *pValue = static_cast<int32_t>(v);
    return true;
}

bool LabelIs(const std::string& line, const char* label)
{
    // Header labels start at column 60. The size test comes first because compare throws if its
    // start is past the end; only the label's own length is compared, so trailing blanks do not
    // matter.
    return line.size() > 60 && line.compare(60, std::strlen(label), label) == 0;
}

// Days since 1970-01-01 in the Gregorian calendar. Years are counted from March, which puts the
// leap day last and lets one formula give the day of the year. For 1980-01-06, y becomes 1979, era
// 4, yoe 379 and doy 311, and the result is 3657.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d)
{
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
}

// Calendar GPS time into week and seconds; false outside 1980..2200.
bool ToGps(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, double second, AgpsTime* pTime,
           double* pSecondsOfWeek)
{
    // Two-digit years split at 80: 95 becomes 1995 and 24 becomes 2024, while a four-digit year
    // passes unchanged.
    if (year < 80)
        year += 2000;
    else if (year < 100)
        year += 1900;
    // Hour 24 and second 60 are let through and carried by the arithmetic below. The negated test
    // on second also rejects NaN.
    if (year < 1980 || year > 2200 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 24 ||
        minute < 0 || minute > 59 || !(second >= 0.0 && second < 61.0))
        return false;
    const int64_t days = DaysFromCivil(year, month, day) - DaysFromCivil(1980, 1, 6);
    if (days < 0) return false;
    const double sow = static_cast<double>(days % 7) * 86400.0 + hour * 3600.0 + minute * 60.0 + second;
    int64_t week = days / 7;
    double s = sow;
    // Hour 24 on a Saturday reaches 604800, which is second 0 of the next week.
    if (s >= 604800.0) {
        s -= 604800.0;
        ++week;
    }
    const double whole = std::floor(s);
    pTime->week = static_cast<uint16_t>(week);
    pTime->seconds = static_cast<uint32_t>(whole);
    uint32_t ns = static_cast<uint32_t>(std::llround((s - whole) * 1e9));
    // Rounding can turn a fraction such as 0.9999999999 into a full 1000000000 ns, which has to
    // move into the seconds.
    if (ns >= 1000000000u) {
        ns -= 1000000000u;
        pTime->seconds += 1;
    }
    pTime->nanoseconds = ns;
    if (pSecondsOfWeek != nullptr) *pSecondsOfWeek = s;
    return true;
}

bool GetLine(std::istream& in, std::string* pLine, int32_t* pCount)
{
    if (!std::getline(in, *pLine)) return false;
    // Files with CRLF line ends leave a carriage return behind, which would otherwise count as
    // part of the last field.
    if (!pLine->empty() && pLine->back() == '\r') pLine->pop_back();
    ++*pCount;
    return true;
}

// Satellite field of the epoch line: "G05", " 5" or "5"; 0 for other systems.
bool SatelliteId(const std::string& text, uint8_t* pPrn)
{
    if (text.size() != 3) return false;
    const char system = text[0];
    int32_t n = 0;
    if (!Integer(text.substr(1), &n) || n < 1 || n > 99) return false;
    *pPrn = (system == 'G' || system == ' ') && n <= 32 ? static_cast<uint8_t>(n) : 0;
    return true;
}

// Expresses a value as a whole number of broadcast steps, rounded to the nearest: a toe of 7200 s
// with a 16 s step gives 450.
int64_t Units(double value, double scale)
{
    return std::llround(value / scale);
}

bool InRange(int64_t v, int64_t low, int64_t high)
{
    return v >= low && v <= high;
}

}  // namespace

// Stops just after END OF HEADER, leaving the stream at the first epoch. Nothing in pHeader is
// reset, so on entry the column indexes must be negative and typeCount 0 for the checks at the end
// to notice absent types.
bool NavfixReadObsHeader(std::istream& in, NavfixObsHeader* pHeader, std::string* pError)
{
    std::string line;
    bool first = true;
    int32_t typesLeft = 0;
    while (GetLine(in, &line, &pHeader->line)) {
        if (first) {
            first = false;
            double version = 0.0;
            if (!LabelIs(line, "RINEX VERSION / TYPE") || !Number(Field(line, 0, 9), &version) || version < 2.0 ||
                version >= 3.0 || Field(line, 20, 1) != "O")
                return Fail(pError, pHeader->line, "not a RINEX 2 observation file");
            continue;
        }
        if (LabelIs(line, "END OF HEADER")) {
            // A remainder in typesLeft means that the declared count promised more types than the
            // lines listed.
            if (pHeader->typeCount == 0 || typesLeft > 0) return Fail(pError, pHeader->line, "no observation types");
            if (pHeader->c1 < 0 && pHeader->p1 < 0) return Fail(pError, pHeader->line, "no C1 or P1 observations");
            return true;
        }
        if (LabelIs(line, "APPROX POSITION XYZ")) {
            for (int i = 0; i < 3; ++i) {
                if (!Number(Field(line, 14 * i, 14), &pHeader->approxEcef[i]))
                    return Fail(pError, pHeader->line, "bad approximate position");
            }
            pHeader->hasApprox = true;
        } else if (LabelIs(line, "# / TYPES OF OBSERV")) {
            int32_t start = 0;
            // Only the first line of the list carries the count; while types are still owed, the
            // line is a continuation and the count stays as it is.
            if (typesLeft == 0) {
                // The limit of 30 matches the values array in NavfixReadObsEpoch, which is indexed
                // by type.
                if (!Integer(Field(line, 0, 6), &pHeader->typeCount) || pHeader->typeCount < 1 ||
                    pHeader->typeCount > 30)
                    return Fail(pError, pHeader->line, "bad observation type count");
                typesLeft = pHeader->typeCount;
            }
            // Fixed before the loop changes typesLeft. With 12 types the first line fills columns
            // 0 to 8 and leaves 3, so the second starts at 12 - 3 = 9.
            start = pHeader->typeCount - typesLeft;
            for (int32_t k = 0; k < 9 && typesLeft > 0; ++k, --typesLeft) {
                std::string t = Field(line, 10 + 6 * k, 2);
                const int32_t column = start + k;
                if (t == "C1") pHeader->c1 = column;
                if (t == "P1") pHeader->p1 = column;
                if (t == "D1") pHeader->d1 = column;
                if (t == "S1") pHeader->s1 = column;
            }
        }
    }
    return Fail(pError, pHeader->line, "header not ended");
}

// Returns 1 with an epoch filled in, 0 at the end of the stream and -1 on an error. Event and
// cycle-slip records are consumed inside the loop, so the caller does not see them.
int32_t NavfixReadObsEpoch(std::istream& in, NavfixObsHeader* pHeader, NavfixObsEpoch* pEpoch, std::string* pError)
{
    std::string line;
    for (;;) {
        if (!GetLine(in, &line, &pHeader->line)) return 0;
        if (Blank(line)) continue;
        int32_t y = 0, mo = 0, d = 0, h = 0, mi = 0, flag = 0, n = 0;
        double s = 0.0;
        // The flag and count are read before the time because an event record is skipped without
        // its time being parsed. A blank flag counts as 0.
        if (!Integer(Field(line, 28, 1), &flag) || !Integer(Field(line, 29, 3), &n) || n < 0 || n > 999)
            return Fail(pError, pHeader->line, "bad epoch line"), -1;
        if (flag >= 2 && flag <= 5) {
            // Event: n header lines follow.
            for (int32_t i = 0; i < n; ++i) {
                if (!GetLine(in, &line, &pHeader->line)) return 0;
            }
            continue;
        }
        if (flag > 6 || !Integer(Field(line, 1, 2), &y) || !Integer(Field(line, 4, 2), &mo) ||
            !Integer(Field(line, 7, 2), &d) || !Integer(Field(line, 10, 2), &h) || !Integer(Field(line, 13, 2), &mi) ||
            !Number(Field(line, 15, 11), &s) || !ToGps(y, mo, d, h, mi, s, &pEpoch->time, nullptr))
            return Fail(pError, pHeader->line, "bad epoch time"), -1;
        // Sized for the largest n accepted above.
        uint8_t prns[999];
        for (int32_t i = 0; i < n; ++i) {
            // A line holds 12 satellites. With n = 14, entries 12 and 13 come from a second line,
            // again starting at column 32.
            if (i > 0 && i % 12 == 0 && !GetLine(in, &line, &pHeader->line))
                return Fail(pError, pHeader->line, "satellite list cut short"), -1;
            if (!SatelliteId(Field(line, 32 + 3 * (i % 12), 3), &prns[i]))
                return Fail(pError, pHeader->line, "bad satellite"), -1;
        }
        pEpoch->count = 0;
        // Five observations fit on a line, rounded up: 7 types take (7 + 4) / 5 = 2 lines.
        const int32_t linesPerSat = (pHeader->typeCount + 4) / 5;
        for (int32_t i = 0; i < n; ++i) {
            // Zero stands for a missing observation, the same value that Number gives for a blank
            // field.
            double values[30] = {};
            for (int32_t l = 0; l < linesPerSat; ++l) {
                if (!GetLine(in, &line, &pHeader->line))
                    return Fail(pError, pHeader->line, "observations cut short"), -1;
                for (int32_t k = 0; k < 5 && l * 5 + k < pHeader->typeCount; ++k) {
                    // Values are 16 columns apart but only 14 wide; the two columns after the
                    // number hold separate flag digits and must not be parsed with it.
                    if (!Number(Field(line, 16 * k, 14), &values[l * 5 + k]))
                        return Fail(pError, pHeader->line, "bad observation"), -1;
                }
            }
            // This test has to follow the reading of the lines: skipping earlier would leave them
            // in the stream to be taken for the next satellite. Satellites beyond kNavfixMaxSats
            // are dropped silently.
            if (prns[i] == 0 || flag > 1 || pEpoch->count >= kNavfixMaxSats) continue;
            const int32_t at = pEpoch->count++;
            pEpoch->prn[at] = prns[i];
            double pr = pHeader->c1 >= 0 ? values[pHeader->c1] : 0.0;
            // C1 is preferred; P1 steps in when the file has no C1 or this satellite's C1 is blank
            // or zero.
            if (pr == 0.0 && pHeader->p1 >= 0) pr = values[pHeader->p1];
            pEpoch->pseudoRange[at] = pr;
            pEpoch->doppler[at] = pHeader->d1 >= 0 ? values[pHeader->d1] : 0.0;
            pEpoch->snr[at] = pHeader->s1 >= 0 ? values[pHeader->s1] : 0.0;
        }
        if (flag > 1) continue;  // cycle-slip records repeat observations already given
        return 1;
    }
}

// Appends records to pData until the stream ends, which counts as success. On a failure, records
// already appended stay in place.
bool NavfixReadNav(std::istream& in, NavfixNavData* pData, std::string* pError)
{
    std::string line;
    int32_t count = 0;
    if (!GetLine(in, &line, &count) || !LabelIs(line, "RINEX VERSION / TYPE") || Field(line, 20, 1) != "N")
        return Fail(pError, count, "not a RINEX 2 GPS navigation file");
    double alpha[4] = {}, beta[4] = {};
    bool hasAlpha = false, hasBeta = false;
    for (;;) {
        if (!GetLine(in, &line, &count)) return Fail(pError, count, "header not ended");
        if (LabelIs(line, "END OF HEADER")) break;
        if (LabelIs(line, "ION ALPHA") || LabelIs(line, "ION BETA")) {
            double* v = LabelIs(line, "ION ALPHA") ? alpha : beta;
            for (int i = 0; i < 4; ++i) {
                if (!Number(Field(line, 2 + 12 * i, 12), &v[i])) return Fail(pError, count, "bad ionosphere line");
            }
            (v == alpha ? hasAlpha : hasBeta) = true;
        }
    }
    // The ionosphere model is stored only when both coefficient lines were present; one alone is
    // ignored.
    if (hasAlpha && hasBeta) {
        // Step sizes of the broadcast coefficients. An alpha0 of 1.1176E-08 divided by 2^-30 gives
        // 12.
        const double scaleA[4] = {std::ldexp(1.0, -30), std::ldexp(1.0, -27), std::ldexp(1.0, -24),
                                  std::ldexp(1.0, -24)};
        const double scaleB[4] = {std::ldexp(1.0, 11), std::ldexp(1.0, 14), std::ldexp(1.0, 16), std::ldexp(1.0, 16)};
        int8_t a[4], b[4];
        bool ok = true;
        for (int i = 0; i < 4; ++i) {
            const int64_t ua = Units(alpha[i], scaleA[i]), ub = Units(beta[i], scaleB[i]);
            ok = ok && InRange(ua, -128, 127) && InRange(ub, -128, 127);
            a[i] = static_cast<int8_t>(ua);
            b[i] = static_cast<int8_t>(ub);
        }
        if (!ok) return Fail(pError, count, "ionosphere coefficient out of the broadcast range");
        pData->iono.alpha0 = a[0];
        pData->iono.alpha1 = a[1];
        pData->iono.alpha2 = a[2];
        pData->iono.alpha3 = a[3];
        pData->iono.beta0 = b[0];
        pData->iono.beta1 = b[1];
        pData->iono.beta2 = b[2];
        pData->iono.beta3 = b[3];
        pData->hasIono = true;
    }
    for (;;) {
        std::string lines[8];
        if (!GetLine(in, &lines[0], &count)) return true;
        if (Blank(lines[0])) continue;
        for (int i = 1; i < 8; ++i) {
            if (!GetLine(in, &lines[i], &count)) return true;  // a record cut short at the end is dropped
        }
        double v[8][4] = {};
        int32_t prn = 0, y = 0, mo = 0, d = 0, h = 0, mi = 0;
        double s = 0.0;
        // All eight lines have been read by now, so count - 7 is the number of the record's first
        // line in the messages below.
        if (!Integer(Field(lines[0], 0, 2), &prn) || prn < 1 || !Integer(Field(lines[0], 3, 2), &y) ||
            !Integer(Field(lines[0], 6, 2), &mo) || !Integer(Field(lines[0], 9, 2), &d) ||
            !Integer(Field(lines[0], 12, 2), &h) || !Integer(Field(lines[0], 15, 2), &mi) ||
            !Number(Field(lines[0], 17, 5), &s))
            return Fail(pError, count - 7, "bad ephemeris epoch");
        for (int i = 0; i < 3; ++i) {
            // The first line holds the epoch and three clock terms, which go to v[0][1] to
            // v[0][3]; v[0][0] stays unused. In the later lines, v[l][i] is term i of line l.
            if (!Number(Field(lines[0], 22 + 19 * i, 19), &v[0][i + 1]))
                return Fail(pError, count - 7, "bad clock term");
        }
        for (int l = 1; l < 8; ++l) {
            for (int i = 0; i < 4; ++i) {
                if (!Number(Field(lines[l], 3 + 19 * i, 19), &v[l][i]))
                    return Fail(pError, count - 7 + l, "bad orbit term");
            }
        }
        AgpsTime toc = {};
        double tocSow = 0.0;
        if (!ToGps(y, mo, d, h, mi, s, &toc, &tocSow)) return Fail(pError, count - 7, "bad clock epoch");
        // Comes after parsing, so a malformed record is an error even for a PRN that would be
        // dropped.
        if (prn > 32) continue;
        // The file gives angles in radians while the packed fields count in semicircles, hence the
        // division by pi.
        const double sc = kPi;
        NavfixNavRecord r;
        EphemerisData& e = r.packed;
        // The position in this array is the key: the range checks and the casts below use the same
        // indexes, so an entry moved here must be moved in both.
        const int64_t units[] = {
            Units(v[3][0], 16.0),                       // toe
            Units(v[5][2], 1.0),                        // week
            Units(v[4][1], std::ldexp(1.0, -5)),        // crc
            Units(v[1][1], std::ldexp(1.0, -5)),        // crs
            Units(v[3][1], std::ldexp(1.0, -29)),       // cic
            Units(v[3][3], std::ldexp(1.0, -29)),       // cis
            Units(v[2][0], std::ldexp(1.0, -29)),       // cuc
            Units(v[2][2], std::ldexp(1.0, -29)),       // cus
            Units(v[2][1], std::ldexp(1.0, -33)),       // e
            Units(v[1][3] / sc, std::ldexp(1.0, -31)),  // m0
            Units(v[2][3], std::ldexp(1.0, -19)),       // sqrtA
            Units(v[1][2] / sc, std::ldexp(1.0, -43)),  // deltaN
            Units(v[3][2] / sc, std::ldexp(1.0, -31)),  // omega0
            Units(v[4][3] / sc, std::ldexp(1.0, -43)),  // omegaDot
            Units(v[4][0] / sc, std::ldexp(1.0, -31)),  // i0
            Units(v[5][0] / sc, std::ldexp(1.0, -43)),  // idot
            Units(v[4][2] / sc, std::ldexp(1.0, -31)),  // omega
            Units(v[6][2], std::ldexp(1.0, -31)),       // tgd
            Units(tocSow, 16.0),                        // toc
            Units(v[0][1], std::ldexp(1.0, -31)),       // af0
            Units(v[0][2], std::ldexp(1.0, -43)),       // af1
            Units(v[0][3], std::ldexp(1.0, -55)),       // af2
        };
        // Checked in 64 bits before narrowing, since a cast would wrap silently. A limit of 37799
        // steps of 16 s is 604784 s, the last step inside a week. A sqrtA of 5153.6 gives
        // 2701970637, which needs the unsigned range.
        const bool fits = InRange(units[0], 0, 37799) && InRange(units[1], 1, 65535) &&
                          InRange(units[2], -32768, 32767) && InRange(units[3], -32768, 32767) &&
                          InRange(units[4], -32768, 32767) && InRange(units[5], -32768, 32767) &&
                          InRange(units[6], -32768, 32767) && InRange(units[7], -32768, 32767) &&
                          InRange(units[8], 0, 4294967295LL) && InRange(units[9], INT32_MIN, INT32_MAX) &&
                          InRange(units[10], 0, 4294967295LL) && InRange(units[11], -32768, 32767) &&
                          InRange(units[12], INT32_MIN, INT32_MAX) && InRange(units[13], INT32_MIN, INT32_MAX) &&
                          InRange(units[14], INT32_MIN, 4294967295LL) && InRange(units[15], -32768, 32767) &&
                          InRange(units[16], INT32_MIN, INT32_MAX) && InRange(units[17], -128, 127) &&
                          InRange(units[18], 0, 37799) && InRange(units[19], INT32_MIN, INT32_MAX) &&
                          InRange(units[20], -32768, 32767) && InRange(units[21], -128, 127);
        if (!fits) return Fail(pError, count - 7, "ephemeris term out of the broadcast range");
        e.prn = static_cast<uint8_t>(prn);
        const double health = v[6][1];
        // Collapses the health value to a flag; NavfixPickEphemeris skips records where it is not
        // 0.
        e.health = health == 0.0 ? 0 : 1;
        // Reduced modulo 256 to fit the 8-bit field.
        e.iode = static_cast<uint8_t>(std::llround(std::fmod(std::fabs(v[1][0]), 256.0)));
        e.toe = static_cast<uint16_t>(units[0]);
        e.week = static_cast<uint16_t>(units[1]);
        e.crc = static_cast<int16_t>(units[2]);
        e.crs = static_cast<int16_t>(units[3]);
        e.cic = static_cast<int16_t>(units[4]);
        e.cis = static_cast<int16_t>(units[5]);
        e.cuc = static_cast<int16_t>(units[6]);
        e.cus = static_cast<int16_t>(units[7]);
        e.e = static_cast<uint32_t>(units[8]);
        e.m0 = static_cast<int32_t>(units[9]);
        e.sqrtA = static_cast<uint32_t>(units[10]);
        e.deltaN = static_cast<int16_t>(units[11]);
        e.omega0 = static_cast<int32_t>(units[12]);
        e.omegaDot = static_cast<int32_t>(units[13]);
        // The field is unsigned, so a negative inclination wraps modulo 2^32 and keeps its two's
        // complement bits.
        e.i0 = static_cast<uint32_t>(units[14]);
        e.idot = static_cast<int16_t>(units[15]);
        e.omega = static_cast<int32_t>(units[16]);
        e.tgd = static_cast<int8_t>(units[17]);
        e.toc = static_cast<uint16_t>(units[18]);
        e.af0 = static_cast<int32_t>(units[19]);
        e.af1 = static_cast<int16_t>(units[20]);
        e.af2 = static_cast<int8_t>(units[21]);
        // Keeps toe as the file gave it, not rounded to 16 s, for the age calculation.
        r.toeSeconds = v[3][0];
        r.week = e.week;
        // With ionosphere data the first record sets a week that is still 0, and later ones leave
        // it alone because accepted weeks are at least 1. Without that data each record overwrites
        // it.
        if (!pData->hasIono || pData->iono.week == 0) pData->iono.week = e.week;
        pData->records.push_back(r);
    }
}

// Finds the healthy record of this satellite whose toe is nearest to the time, before or after it,
// or returns null if none is within kMaxEphemerisAge. The pointer refers into data.records, so it
// must not be used after those records are gone.
const NavfixNavRecord* NavfixPickEphemeris(const NavfixNavData& data, uint8_t prn, const AgpsTime& time)
{
    const NavfixNavRecord* best = nullptr;
    double bestAge = kMaxEphemerisAge;
    // Weeks are folded into one count of seconds so that ages are right across a week change:
    // second 100 of week 2000 against toe 597600 of week 1999 gives 7300 s.
    const double t = time.week * 604800.0 + time.seconds + time.nanoseconds * 1e-9;
    for (const NavfixNavRecord& r : data.records) {
        if (r.packed.prn != prn || r.packed.health != 0) continue;
        const double age = std::fabs(t - (r.week * 604800.0 + r.toeSeconds));
        // With equal ages the later record in the list wins.
        if (age <= bestAge) {
            bestAge = age;
            best = &r;
        }
    }
    return best;
}
