// Scenario data for the SUPL client stand-in from the simulated sky: the
// scenario's start time (as a 10-bit week, as the client sends it), its
// receiver position moved by an error, and the broadcast ephemerides of its
// satellites packed into the collection image the engine reads. Uses sim/;
// includes no engine header.
#pragma once

#include <cstdint>

#include "platform/supl/supl_client.h"

// Fills *pOut from the scenario file; false (with nothing filled) when the
// scenario cannot be read.
bool SuplStandinScenarioFromSky(const char* scenarioPath, uint32_t delivery, double errorNorthM,
                                SuplStandinScenario* pOut);
