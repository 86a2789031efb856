// libFuzzer target (navfix_rinex_fuzz, built when SKYTRACE_FUZZ is on and the
// bench folder is part of the build): the RINEX 2 observation and navigation readers of
// navfix on any text (both readers see every input).
// fuzz-seeds: bench/navfix/testdata/*
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "bench/navfix/rinex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    {
        std::istringstream in(text);
        NavfixObsHeader header;
        std::string error;
        if (NavfixReadObsHeader(in, &header, &error)) {
            NavfixObsEpoch epoch;
            for (int i = 0; i < 1000 && NavfixReadObsEpoch(in, &header, &epoch, &error) == 1; ++i) {}
        }
    }
    {
        std::istringstream in(text);
        NavfixNavData nav;
        std::string error;
        if (NavfixReadNav(in, &nav, &error) && !nav.records.empty()) {
            const AgpsTime t = {nav.records[0].week, 0, 0};
            NavfixPickEphemeris(nav, nav.records[0].packed.prn, t);
        }
    }
    return 0;
}
