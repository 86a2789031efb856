// navfix: RINEX 2 observation and navigation files in, one CSV line per
// epoch out (the engine's first fix of the epoch, or with --track the
// tracking manager's fix epoch by epoch), so that the navigation can be
// compared with other receivers on the same observations.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "bench/navfix/navfix_run.h"
#include "engine/navigation/wgs84.h"

namespace {

constexpr const char* kUsage =
    "usage: navfix <observation file> <navigation file> [-o out.csv] [--seed lat,lon,height]\n"
    "              [--iono on|off] [--tropo on|off] [--track] [--quiet]\n"
    "  --track: the tracking manager epoch by epoch instead of a first fix per epoch\n";

int Usage()
{
    std::fputs(kUsage, stderr);
    return 2;
}

// The result tells whether the word was recognised, not the setting itself. The comma expression
// stores the value first and then yields true; with any other word *pValue keeps what it had.
bool OnOff(const char* text, bool* pValue)
{
    if (std::strcmp(text, "on") == 0) return *pValue = true, true;
    if (std::strcmp(text, "off") == 0) return *pValue = false, true;
    return false;
}

}  // namespace

// Exit codes: 0 when at least one epoch gave a valid fix or help was asked for, 1 for file,
// session or solving trouble, 2 for a bad command line.
int main(int argc, char** argv)
{
    // Help is looked for before the argument count is tested, since "navfix --help" alone has too
    // few arguments.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    if (argc < 3) return Usage();
    NavfixOptions options;
    const char* outPath = nullptr;
    bool quiet = false;
    bool track = false;
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that lacks its value fails the i + 1 < argc test and drops through to the
        // usage text at the end of the chain.
        if (a == "-o" && i + 1 < argc) {
            outPath = argv[++i];
        } else if (a == "--seed" && i + 1 < argc) {
            double lla[3];
            // The count is tested first, so the limits are applied only once all three numbers
            // have been filled in.
            if (std::sscanf(argv[++i], "%lf,%lf,%lf", &lla[0], &lla[1], &lla[2]) != 3 || std::fabs(lla[0]) > 90.0 ||
                std::fabs(lla[1]) > 180.0 || std::fabs(lla[2]) > 100000.0) {
                std::fprintf(stderr, "navfix: bad --seed (degrees, degrees, metres)\n");
                return 2;
            }
            // Only the angles become radians, for example 90 degrees gives 1.5708; the height
            // stays in metres.
            const double rad[3] = {lla[0] * kWgsPi / 180.0, lla[1] * kWgsPi / 180.0, lla[2]};
            Lla2EcefC(rad, options.seedEcef);
            options.haveSeed = true;
        } else if (a == "--iono" && i + 1 < argc) {
            if (!OnOff(argv[++i], &options.ionosphere)) return Usage();
        } else if (a == "--tropo" && i + 1 < argc) {
            if (!OnOff(argv[++i], &options.troposphere)) return Usage();
        } else if (a == "--track") {
            track = true;
        } else if (a == "--quiet") {
            quiet = true;
        } else {
            return Usage();
        }
    }
    std::ifstream obs(argv[1]);
    std::ifstream navFile(argv[2]);
    if (!obs || !navFile) {
        std::fprintf(stderr, "navfix: cannot open %s\n", !obs ? argv[1] : argv[2]);
        return 1;
    }
    std::string error;
    // Navigation data and observation header are both read before the session opens, because it
    // takes both.
    NavfixNavData nav;
    if (!NavfixReadNav(navFile, &nav, &error)) {
        std::fprintf(stderr, "navfix: %s: %s\n", argv[2], error.c_str());
        return 1;
    }
    NavfixObsHeader header;
    if (!NavfixReadObsHeader(obs, &header, &error)) {
        std::fprintf(stderr, "navfix: %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    NavfixSession session;
    if (NavfixSessionOpen(&session, nav, header, options, &error) != 0) {
        std::fprintf(stderr, "navfix: %s\n", error.c_str());
        return 1;
    }
    std::FILE* out = stdout;
    // The output is opened only after both inputs have been accepted, so a bad input does not
    // empty an existing CSV. Without -o the first test fails and out stays stdout.
    if (outPath != nullptr && (out = std::fopen(outPath, "w")) == nullptr) {
        std::fprintf(stderr, "navfix: cannot write %s\n", outPath);
        NavfixSessionClose(&session);
        return 1;
    }
    std::fprintf(out, "%s\n", NavfixCsvHeader().c_str());
    NavfixObsEpoch epoch;
    int32_t rc;
    long epochs = 0, fixes = 0;
    // The header is passed along because it holds the type columns and the running line number. rc
    // keeps the last result, 0 for the end and -1 for an error, and is looked at only after the
    // files are closed.
    while ((rc = NavfixReadObsEpoch(obs, &header, &epoch, &error)) == 1) {
        NavfixEpochFix fix;
        const int32_t solved =
            track ? NavfixTrackEpoch(&session, epoch, &fix) : NavfixSolveEpoch(&session, epoch, &fix);
        // The CSV line is written whether or not there is a fix, so rows match epochs one to one;
        // only valid fixes are counted.
        if (solved >= 0 && fix.fix.status == NAV_FIX_STATUS_VALID) ++fixes;
        std::fprintf(out, "%s\n", NavfixCsvLine(fix).c_str());
        if (++epochs % 600 == 0 && !quiet) std::fprintf(stderr, "navfix: %ld epochs, %ld fixes\n", epochs, fixes);
    }
    if (out != stdout) std::fclose(out);
    NavfixSessionClose(&session);
    // Rows before the faulty line have already been written, yet the run still counts as failed.
    if (rc < 0) {
        std::fprintf(stderr, "navfix: %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    if (!quiet) std::fprintf(stderr, "navfix: %ld epochs, %ld fixes\n", epochs, fixes);
    // This also catches an observation file without a single epoch.
    if (fixes == 0) {
        std::fprintf(stderr, "navfix: no fix in %ld epochs (a seed or approximate position far off?)\n", epochs);
        return 1;
    }
    return 0;
}
