// acquire: runs the raw search on a capture file in the chip's format, as the
// engine would, and prints one line per satellite found and the CPU time.
//   acquire <capture> --bits 1|2 [--ms n] [--drift ppm] [--prn p:dopplerHz ...]
// Without --prn the autonomous sweep runs (32 PRNs, 25 windows); with it the
// aided search over the predictions (3000-Hz span, up to 10 satellites).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "engine/acquisition/raw_search_auto.h"

namespace {

int Usage()
{
    std::fprintf(stderr, "usage: acquire <capture> --bits 1|2 [--ms n] [--drift ppm] [--prn p:dopplerHz ...]\n");
    return 2;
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
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return Usage();
        const char* v = argv[++i];
        if (a == "--bits") {
            bits = std::atoi(v);
        } else if (a == "--ms") {
            ms = std::atoi(v);
        } else if (a == "--drift") {
            drift = std::strtof(v, nullptr);
        } else if (a == "--prn") {
            int prn = 0;
            float hz = 0.0f;
            if (std::sscanf(v, "%d:%f", &prn, &hz) != 2 || prn < 1 || prn > 32 || aiding.count >= 10) return Usage();
            aiding.entries[aiding.count].prn = static_cast<uint8_t>(prn);
            aiding.entries[aiding.count++].doppler = hz;
        } else {
            return Usage();
        }
    }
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
    const int available = static_cast<int>(raw.size() / bytesPerMs);
    if (ms == 0) ms = available;
    ms = (std::min(ms, available) / 16) * 16;
    if (ms < 16) {
        std::fprintf(stderr, "acquire: %s holds less than 16 ms of %d-bit samples\n", path, bits);
        return 1;
    }
    NcfixProfile profile;
    VlDefaultsThresholds(&profile);
    NcfixRequest req{};
    req.snapLength = static_cast<uint32_t>(ms);
    req.integrationMs = static_cast<uint16_t>(ms);
    req.clockDrift = drift;
    req.sampleBits = static_cast<uint8_t>(bits);
    req.samples = raw.data();
    std::vector<uint8_t> pad(AutonomousNCFIX_MemSize(&profile));
    uint8_t* cursor = pad.data();
    uint16_t count = 0;
    SVDataCoarse results[32] = {};
    uint8_t found = 0;
    float offset = 0.0f;
    uint8_t abortByte = 0;
    int32_t status = 0;
    const std::clock_t start = std::clock();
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
        if (ms > 256) ms = 256;  // the sweep's one-pass engine holds 256 ms
        req.snapLength = static_cast<uint32_t>(ms);
        req.integrationMs = static_cast<uint16_t>(ms);
        NcfixCandidateTable table{};
        table.count = 32;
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
    const double cpu = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    if (status < 0) {
        std::fprintf(stderr, "acquire: search failed (%d)\n", status);
        return 1;
    }
    std::printf("# prn code_chips doppler_hz snr_db status (%d ms, %d-bit)\n", ms, bits);
    for (int i = 0; i < count; ++i)
        std::printf("%2d %9.3f %9.1f %6.2f %d\n", results[i].prn, results[i].codePhase, results[i].doppler,
                    results[i].snr, results[i].status);
    std::printf("# cpu %.3f s\n", cpu);
    return 0;
}
