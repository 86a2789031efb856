// acquire: runs the raw search on a capture file in the chip's format, as the
// engine would, and prints one line per satellite found and the CPU time.
//   acquire <capture> --bits 1|2 [--ms n] [--drift ppm] [--prn p:dopplerHz ...]
//   acquire <capture> --bits 1|2 --coherent --tow s --navbits bits.csv --truth truth.csv [--ms 512]
// Without --prn the autonomous sweep runs (32 PRNs, 25 windows); with it the
// aided search over the predictions (3000-Hz span, up to 10 satellites).
// --coherent runs the coherent fix: the capture starts at GPS time of week s;
// the data bits come from `skysim navbits` (CSV), the predictions (Doppler
// without the receiver drift, pseudo-range, the drift) from `skysim truth`
// (CSV, the rows of the capture start).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "engine/acquisition/cfix.h"
#include "engine/acquisition/raw_search_auto.h"
#include "engine/runtime/work_pad.h"

namespace {

// Returns the exit code 2, so that callers can write "return Usage()".
int Usage()
{
    std::fprintf(
        stderr,
        "usage: acquire <capture> --bits 1|2 [--ms n] [--drift ppm] [--prn p:dopplerHz ...]\n"
        "       acquire <capture> --bits 1|2 --coherent --tow s --navbits bits.csv --truth truth.csv [--ms n]\n");
    return 2;
}

// Rows of a CSV file with a header line, as columns by name.
struct Csv {
    // Names come from the first non-empty line. ReadCsv keeps only rows with as many fields as
    // there are names, so an index from Column is valid in each row it stored.
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> rows;
    // -1 when the name is absent; the caller must test it before using it as an index.
    int Column(const char* name) const
    {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return static_cast<int>(i);
        return -1;
    }
};

// Keeps empty fields, the last one included: "a,,b," gives four. ReadCsv needs that, because it
// compares the number of fields with the header's.
std::vector<std::string> SplitComma(const std::string& line)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t comma = line.find(',', start);
        out.push_back(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// False when the file cannot be opened or has no non-empty line; a header without rows is
// accepted.
bool ReadCsv(const char* path, Csv& csv)
{
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return false;
    char line[4096];
    bool first = true;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        if (l.empty()) continue;
        if (first) {
            csv.names = SplitComma(l);
            first = false;
        } else {
            csv.rows.push_back(SplitComma(l));
            // A row of another width, such as a last line cut off in writing, is dropped, so the
            // columns can be indexed later without a further check.
            if (csv.rows.back().size() != csv.names.size()) csv.rows.pop_back();
        }
    }
    std::fclose(f);
    return !csv.names.empty();
}

// The coherent fix on the capture: bits and predictions from the sky's files.
int Coherent(const std::vector<uint8_t>& raw, int bits, int ms, double tow, const char* bitsPath, const char* truthPath)
{
    Csv nav, truth;
    if (!ReadCsv(bitsPath, nav) || !ReadCsv(truthPath, truth)) {
        std::fprintf(stderr, "acquire: cannot read %s or %s\n", bitsPath, truthPath);
        return 1;
    }
    const int cTow = nav.Column("tow_s"), cBit = nav.Column("bit"), cWeek = nav.Column("gps_week");
    const int cT = truth.Column("t_rx_s"), cPrn = truth.Column("prn"), cDop = truth.Column("doppler_hz"),
              cPr = truth.Column("pseudorange_m"), cDrift = truth.Column("rx_drift");
    // The week column is left out of this test because it is optional; without it req.time.week
    // stays 0.
    if (cTow < 0 || cBit < 0 || cT < 0 || cPrn < 0 || cDop < 0 || cPr < 0 || cDrift < 0) {
        std::fprintf(stderr, "acquire: the CSV files lack a column\n");
        return 1;
    }
    CFixRequest req{};
    req.coherentMs = static_cast<int16_t>(ms);
    req.sampleBits = static_cast<uint8_t>(bits);
    // Bit 0 is the one sent 80 ms before the capture start.
    int nBits = 0;
    // Bits are taken in file order, so the rows must run forward in time.
    for (const auto& r : nav.rows) {
        const double t = std::strtod(r[cTow].c_str(), nullptr);
        // For a start at 522000 s the first bit taken is the one at 521999.92, four 20-ms bits
        // earlier. The microsecond absorbs the rounding of the decimal times.
        if (t + 1e-6 < tow - 0.08 || nBits >= VL_CFIX_EXPECTED_BITS) continue;
        req.expectedBits[nBits++] = r[cBit] == "1" ? 1 : 255;
        if (cWeek >= 0) req.time.week = static_cast<uint16_t>(std::atoi(r[cWeek].c_str()));
    }
    // A shorter list cannot fill the request, so the search is not started.
    if (nBits < VL_CFIX_EXPECTED_BITS) {
        std::fprintf(stderr, "acquire: %s has %d bits from the capture start, 22 needed\n", bitsPath, nBits);
        return 1;
    }
    req.time.seconds = static_cast<uint32_t>(tow);
    // Rounded to the nearest nanosecond, since a decimal fraction is seldom exact in binary:
    // 522000.25 s gives 522000 and 250000000.
    req.time.nanoseconds = static_cast<uint32_t>((tow - std::floor(tow)) * 1e9 + 0.5);
    // The time is kept as text and compared as text below, which picks the rows of the first
    // instant without any tolerance.
    const std::string first = truth.rows.empty() ? "" : truth.rows.front()[cT];
    for (const auto& r : truth.rows) {
        // Rows of later instants and those beyond the size of the aiding table are left out.
        if (r[cT] != first || req.aiding.count >= AGPS_AIDING_MAX_COUNT) continue;
        // The file gives the drift as a plain ratio: 5e-7 becomes 0.5 ppm.
        const double drift = std::strtod(r[cDrift].c_str(), nullptr) * 1e6;  // ppm
        req.clockDrift = static_cast<float>(drift);
        AgpsAidingEntry& e = req.aiding.entries[req.aiding.count++];
        e.prn = static_cast<uint8_t>(std::atoi(r[cPrn].c_str()));
        // 1 ppm of the L1 carrier at 1575.42 MHz is 1575.42 Hz, so a drift of 0.5 ppm adds 787.71
        // Hz to the Doppler the receiver sees.
        e.doppler = static_cast<float>(std::strtod(r[cDop].c_str(), nullptr) + 1575.42 * drift);
        e.pseudoRange = static_cast<float>(std::strtod(r[cPr].c_str(), nullptr));
    }
    NcfixProfile profile;
    VlDefaultsThresholds(&profile);
    std::vector<uint8_t> pad(static_cast<size_t>(CFixMemSize()) + 8);
    uint8_t* cursor = pad.data();
    uint32_t left = static_cast<uint32_t>(pad.size());
    CFixContext* ctx = nullptr;
    // The context is placed in the pad, so pad has to outlive ctx, which is still read for the
    // last lines printed.
    if (VlWorkPadAllocate(&ctx, sizeof(CFixContext), &cursor, &left) != 0) return 1;
    RawResults results{};
    int16_t codes[VL_RAW_RESULTS_MAX] = {};
    uint8_t abortByte = 0;
    // std::clock counts processor time, not elapsed time. The two init calls are inside the
    // measured span, reading the files is not.
    const std::clock_t start = std::clock();
    CFixInit(ctx, 0);
    // The order is context, then snapshot, then search; the same request and results objects go to
    // the last two calls.
    CFixInitSnap(ctx, 0, &req, &results);
    const int32_t status = CFix(0, ctx, 0, reinterpret_cast<const uint16_t*>(raw.data()), &req, ms, &results, &profile,
                                codes, 0, &abortByte);
    const double cpu = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    if (status < 0) {
        std::fprintf(stderr, "acquire: coherent search failed (%d)\n", status);
        return 1;
    }
    std::printf("# prn code_chips doppler_hz snr_db status (coherent %d ms, %d-bit)\n", ms, bits);
    for (int i = 0; i < results.count; ++i) {
        const SVDataCoarse& m = results.measurements[i];
        std::printf("%2d %9.3f %9.2f %6.2f %d\n", m.prn, m.codePhase, m.doppler, m.snr, m.status);
    }
    // Lines starting with # carry everything that is not a satellite, so a script can drop them
    // and read plain columns.
    std::printf("# drift %.4f ppm, %d reliable\n", results.clockDrift, ctx->reliable);
    std::printf("# cpu %.3f s\n", cpu);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return Usage();
    const char* path = argv[1];
    int bits = 0;
    int ms = 0;
    float drift = 0.0f;
    AgpsAiding aiding{};
    bool coherent = false;
    // Negative means not given, because 0 is a valid time of week.
    double tow = -1;
    const char* bitsPath = nullptr;
    const char* truthPath = nullptr;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // The one option without a value, so it is handled before the next argument is demanded.
        if (a == "--coherent") {
            coherent = true;
            continue;
        }
        if (i + 1 >= argc) return Usage();
        const char* v = argv[++i];
        if (a == "--bits") {
            bits = std::atoi(v);
        } else if (a == "--ms") {
            ms = std::atoi(v);
        } else if (a == "--tow") {
            tow = std::strtod(v, nullptr);
        } else if (a == "--navbits") {
            bitsPath = v;
        } else if (a == "--truth") {
            truthPath = v;
        } else if (a == "--drift") {
            drift = std::strtof(v, nullptr);
        } else if (a == "--prn") {
            int prn = 0;
            float hz = 0.0f;
            // "7:-1250.5" predicts satellite 7 at -1250.5 Hz. The test on the count comes before
            // the entry is written, so an eleventh prediction ends in the usage text.
            if (std::sscanf(v, "%d:%f", &prn, &hz) != 2 || prn < 1 || prn > 32 || aiding.count >= 10) return Usage();
            aiding.entries[aiding.count].prn = static_cast<uint8_t>(prn);
            aiding.entries[aiding.count++].doppler = hz;
        } else {
            return Usage();
        }
    }
    // bits starts at 0, which makes --bits mandatory; the size of a millisecond depends on it.
    if (bits != 1 && bits != 2) return Usage();
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "acquire: cannot open %s\n", path);
        return 1;
    }
    std::vector<uint8_t> raw;
    uint8_t chunk[65536];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) raw.insert(raw.end(), chunk, chunk + n);
    std::fclose(f);
    const int bytesPerMs = bits == 1 ? 256 : 512;
    // Only whole milliseconds count: 10300 bytes of 1-bit samples are 40 ms, and the remaining 60
    // bytes are ignored.
    const int available = static_cast<int>(raw.size() / bytesPerMs);
    if (coherent) {
        if (ms == 0) ms = 512;
        if (tow < 0 || bitsPath == nullptr || truthPath == nullptr) return Usage();
        // The coherent fix insists on the full length, while the searches below shorten a request
        // that is longer than the capture.
        if (ms > available) {
            std::fprintf(stderr, "acquire: %s holds %d ms, %d needed\n", path, available, ms);
            return 1;
        }
        return Coherent(raw, bits, ms, tow, bitsPath, truthPath);
    }
    // Comes after the coherent branch, which takes its drift from the truth file and does not use
    // --drift.
    if (!VlRawSearchDriftUsable(drift)) {
        std::fprintf(stderr, "acquire: a drift of %g ppm is outside the receiver's +-%.1f ppm\n", drift,
                     kNcfixMaxDriftPpm);
        return 1;
    }
    // The aided search integrates at most 8192 ms (the sweep 256 ms, below).
    constexpr int kMaxAidedMs = 8192;
    // An aided search that would run too long is refused with a hint; the sweep is shortened to
    // its limit instead. The length tested is the one that would really be used, the smaller of
    // request and capture.
    if (aiding.count != 0 && std::min(ms == 0 ? available : ms, available) > kMaxAidedMs) {
        std::fprintf(stderr, "acquire: %s holds %d ms; the search integrates at most %d ms: give --ms %d or less\n",
                     path, available, kMaxAidedMs, kMaxAidedMs);
        return 1;
    }
    if (ms == 0) ms = available;
    // Rounded down to whole blocks of 16 ms: 100 becomes 96.
    ms = (std::min(ms, available) / 16) * 16;
    if (ms < 16) {
        std::fprintf(stderr, "acquire: %s holds less than 16 ms of %d-bit samples\n", path, bits);
        return 1;
    }
    NcfixProfile profile;
    VlDefaultsThresholds(&profile);
    NcfixRequest req{};
    // Right for the aided search, where ms is at most 8192 and fits 16 bits. The sweep sets both
    // lengths again after its own limit.
    req.snapLength = static_cast<uint32_t>(ms);
    req.integrationMs = static_cast<uint16_t>(ms);
    req.clockDrift = drift;
    req.sampleBits = static_cast<uint8_t>(bits);
    req.samples = raw.data();
    // One pad serves either search; its size is asked for with the profile, so the thresholds have
    // to be set first.
    std::vector<uint8_t> pad(AutonomousNCFIX_MemSize(&profile));
    uint8_t* cursor = pad.data();
    uint16_t count = 0;
    SVDataCoarse results[32] = {};
    uint8_t found = 0;
    float offset = 0.0f;
    uint8_t abortByte = 0;
    int32_t status = 0;
    const std::clock_t start = std::clock();
    // The first --prn switches from the sweep to the aided search. Both branches write to the same
    // count, results and status, so the printing below is shared.
    if (aiding.count != 0) {
        req.aiding = aiding;
        req.dopplerWidthHz = 3000;
        NcfixParams p{.remaining = static_cast<int32_t>(pad.size()),
                      .profile = &profile,
                      .pCount = &count,
                      .list = results,
                      .pFound = &found,
                      .pOffset = &offset,
                      .mergeMode = 1,
                      .neverEarly = 1,
                      .abortByte = &abortByte};
        status = NCFIX_Mngr(nullptr, &req, raw.data(), &cursor, &p);
    } else {
        // ms itself is lowered, and not just the request, so that the result heading shows the
        // length really searched.
        if (ms > 256) ms = 256;  // the sweep's one-pass engine holds 256 ms
        req.snapLength = static_cast<uint32_t>(ms);
        req.integrationMs = static_cast<uint16_t>(ms);
        NcfixCandidateTable table{};
        table.count = 32;
        // The sweep's candidates are all satellites, PRN 1 to 32, at indices 0 to 31.
        for (int i = 0; i < 32; ++i) table.prns[i] = static_cast<int16_t>(i + 1);
        uint8_t wanted = 32;
        NcfixAutoParams p{.ppCursor = &cursor,
                          .remaining = static_cast<int32_t>(pad.size()),
                          .profile = &profile,
                          .driftLimitPpm = 4.3f,
                          .pCount = &count,
                          .results = results,
                          .pFound = &found,
                          .pOffset = &offset,
                          .pWanted = &wanted,
                          .aiding = &aiding,
                          .candidates = &table,
                          .abortByte = &abortByte,
                          .windowCount = 0,
                          .mergeMode = 0,
                          .selection = 0};
        status = AutonomousNCFix_Mngr(nullptr, &req, raw.data(), &p);
    }
    // Only the search is timed: the capture was read and the pad allocated before the clock was
    // started.
    const double cpu = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    if (status < 0) {
        std::fprintf(stderr, "acquire: search failed (%d)\n", status);
        return 1;
    }
    std::printf("# prn code_chips doppler_hz snr_db status (%d ms, %d-bit)\n", ms, bits);
    // count was filled by the search through pCount. With no satellite found just the # lines
    // appear, and the exit code is still 0.
    for (int i = 0; i < count; ++i)
        std::printf("%2d %9.3f %9.1f %6.2f %d\n", results[i].prn, results[i].codePhase, results[i].doppler,
                    results[i].snr, results[i].status);
    std::printf("# cpu %.3f s\n", cpu);
    return 0;
}
