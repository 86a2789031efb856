// Test helper: a small reader of RINEX 2 GPS navigation files (the broadcast
// ephemerides of IGS "brdc" files), so tests can check the engine's records
// against real broadcast values. Header-only and test code only: the engine
// itself reads no RINEX. Values stay in RINEX units (s, m, rad, rad/s).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

struct VlRinexNavHeader {
    double ionAlpha[4] = {};  // s, s/sc, s/sc^2, s/sc^3
    double ionBeta[4] = {};   // s, s/sc, s/sc^2, s/sc^3
    double utcA0 = 0.0;       // s
    double utcA1 = 0.0;       // s/s
    int32_t utcTot = 0;       // s of week
    int32_t utcWeek = 0;      // full week
    int32_t leapSeconds = 0;
    bool hasIon = false;
};

// One broadcast ephemeris, in the order of the file's eight lines.
struct VlRinexNavRecord {
    int32_t prn = 0;
    int32_t year = 0;  // full year
    int32_t month = 0;
    int32_t day = 0;
    int32_t hour = 0;
    int32_t minute = 0;
    double second = 0.0;
    double af0 = 0.0, af1 = 0.0, af2 = 0.0;                       // s, s/s, s/s^2
    double iode = 0.0, crs = 0.0, deltaN = 0.0, m0 = 0.0;         // -, m, rad/s, rad
    double cuc = 0.0, e = 0.0, cus = 0.0, sqrtA = 0.0;            // rad, -, rad, m^1/2
    double toe = 0.0, cic = 0.0, omega0 = 0.0, cis = 0.0;         // s of week, rad, rad, rad
    double i0 = 0.0, crc = 0.0, omega = 0.0, omegaDot = 0.0;      // rad, m, rad, rad/s
    double idot = 0.0, codesL2 = 0.0, week = 0.0, l2pFlag = 0.0;  // rad/s, -, full week, -
    double accuracy = 0.0, health = 0.0, tgd = 0.0, iodc = 0.0;   // m, -, s, -
    double transmissionTime = 0.0, fitInterval = 0.0;             // s of week, h

    // Seconds of the GPS week of the clock epoch (toc).
    double TocSecondsOfWeek() const
    {
        const int64_t days = VlRinexDaysFromCivil(year, month, day) - VlRinexDaysFromCivil(1980, 1, 6);
        return static_cast<double>(days % 7) * 86400.0 + hour * 3600.0 + minute * 60.0 + second;
    }

    static int64_t VlRinexDaysFromCivil(int64_t y, int64_t m, int64_t d)
    {
        y -= m <= 2 ? 1 : 0;
        const int64_t era = (y >= 0 ? y : y - 399) / 400;
        const int64_t yoe = y - era * 400;
        const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
        return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
    }
};

// A fixed-width number in FORTRAN notation ("0.1211D-07"); 0 for blanks.
inline double VlRinexNumber(const std::string& line, size_t column, size_t width)
{
    if (column >= line.size()) return 0.0;
    std::string field = line.substr(column, width);
    for (char& c : field) {
        if (c == 'D' || c == 'd') c = 'E';
    }
    return std::strtod(field.c_str(), nullptr);
}

inline bool VlRinexLabelIs(const std::string& line, const char* label)
{
    return line.size() > 60 && line.compare(60, std::string(label).size(), label) == 0;
}

// Reads the whole file; false when it cannot be opened or is not RINEX 2
// navigation data. Records cut short at the end of the file are dropped.
inline bool VlRinexNavRead(const std::string& path, VlRinexNavHeader* pHeader, std::vector<VlRinexNavRecord>* pRecords)
{
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    if (!std::getline(in, line) || !VlRinexLabelIs(line, "RINEX VERSION / TYPE") ||
        line.find('N') == std::string::npos) {
        return false;
    }
    VlRinexNavHeader header;
    while (std::getline(in, line)) {
        if (VlRinexLabelIs(line, "END OF HEADER")) break;
        if (VlRinexLabelIs(line, "ION ALPHA") || VlRinexLabelIs(line, "ION BETA")) {
            double* p = VlRinexLabelIs(line, "ION ALPHA") ? header.ionAlpha : header.ionBeta;
            for (size_t k = 0; k < 4; ++k) p[k] = VlRinexNumber(line, 2 + 12 * k, 12);
            header.hasIon = true;
        } else if (VlRinexLabelIs(line, "DELTA-UTC: A0,A1,T,W")) {
            header.utcA0 = VlRinexNumber(line, 3, 19);
            header.utcA1 = VlRinexNumber(line, 22, 19);
            header.utcTot = static_cast<int32_t>(VlRinexNumber(line, 41, 9));
            header.utcWeek = static_cast<int32_t>(VlRinexNumber(line, 50, 9));
        } else if (VlRinexLabelIs(line, "LEAP SECONDS")) {
            header.leapSeconds = static_cast<int32_t>(VlRinexNumber(line, 0, 6));
        }
    }
    std::vector<VlRinexNavRecord> records;
    while (std::getline(in, line)) {
        if (line.size() < 22) continue;
        VlRinexNavRecord r;
        r.prn = static_cast<int32_t>(VlRinexNumber(line, 0, 2));
        const int32_t yy = static_cast<int32_t>(VlRinexNumber(line, 3, 2));
        r.year = yy < 80 ? 2000 + yy : 1900 + yy;
        r.month = static_cast<int32_t>(VlRinexNumber(line, 6, 2));
        r.day = static_cast<int32_t>(VlRinexNumber(line, 9, 2));
        r.hour = static_cast<int32_t>(VlRinexNumber(line, 12, 2));
        r.minute = static_cast<int32_t>(VlRinexNumber(line, 15, 2));
        r.second = VlRinexNumber(line, 17, 5);
        r.af0 = VlRinexNumber(line, 22, 19);
        r.af1 = VlRinexNumber(line, 41, 19);
        r.af2 = VlRinexNumber(line, 60, 19);
        double* orbit[7][4] = {
            {&r.iode, &r.crs, &r.deltaN, &r.m0},
            {&r.cuc, &r.e, &r.cus, &r.sqrtA},
            {&r.toe, &r.cic, &r.omega0, &r.cis},
            {&r.i0, &r.crc, &r.omega, &r.omegaDot},
            {&r.idot, &r.codesL2, &r.week, &r.l2pFlag},
            {&r.accuracy, &r.health, &r.tgd, &r.iodc},
            {&r.transmissionTime, &r.fitInterval, nullptr, nullptr},
        };
        bool complete = true;
        for (auto& fields : orbit) {
            if (!std::getline(in, line)) {
                complete = false;
                break;
            }
            for (size_t k = 0; k < 4; ++k) {
                if (fields[k] != nullptr) *fields[k] = VlRinexNumber(line, 3 + 19 * k, 19);
            }
        }
        if (!complete) break;
        records.push_back(r);
    }
    if (pHeader != nullptr) *pHeader = header;
    if (pRecords != nullptr) *pRecords = std::move(records);
    return true;
}

// The 192-byte engineering-unit ephemeris (little-endian) the engine's
// public aiding update takes, filled from a RINEX record: week modulo 1024,
// IODE and the IODC low byte, angles in radians, toc and toe in seconds.
inline void VlRinexToEngineeringRecord(const VlRinexNavRecord& r, uint8_t out[192])
{
    memset(out, 0, 192);
    auto putU = [&](size_t offset, uint64_t v, size_t bytes) {
        for (size_t i = 0; i < bytes; ++i) out[offset + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    auto putD = [&](size_t offset, double v) {
        uint64_t bits = 0;
        memcpy(&bits, &v, sizeof bits);
        putU(offset, bits, 8);
    };
    putU(0, static_cast<uint16_t>(r.prn), 2);
    putU(2, static_cast<uint64_t>(std::llround(r.week)) % 1024, 2);
    putU(6, static_cast<uint64_t>(std::llround(r.iode)) & 0xFF, 1);
    putU(7, static_cast<uint64_t>(std::llround(r.iodc)) & 0xFF, 1);
    putD(8, r.m0);
    putD(16, r.deltaN);
    putD(24, r.e);
    putD(40, r.sqrtA);
    putD(48, r.omega0);
    putD(56, r.i0);
    putD(64, r.omega);
    putD(72, r.omegaDot);
    putD(80, r.idot);
    putD(88, r.cuc);
    putD(96, r.cus);
    putD(104, r.crc);
    putD(112, r.crs);
    putD(120, r.cic);
    putD(128, r.cis);
    putD(136, r.tgd);
    putD(144, r.af0);
    putD(152, r.af1);
    putD(160, r.af2);
    putU(172, static_cast<uint64_t>(std::llround(r.health)), 4);
    putU(176, static_cast<uint64_t>(std::llround(r.TocSecondsOfWeek())), 4);
    putU(180, static_cast<uint64_t>(std::llround(r.toe)), 4);
}
