// The trajectory record of the tracking filters: position offsets from the
// local origin, velocity, acceleration (each north, east, up) and the clock
// terms, in the order every local vector of the navigation solution uses.
// A plain record; the filters map it onto their east-first state vector.
// Never allocates.
#pragma once

#include <cstdint>

constexpr uint32_t VL_TRAJECT_NORTH = 0;  // m
constexpr uint32_t VL_TRAJECT_EAST = 1;
constexpr uint32_t VL_TRAJECT_UP = 2;
constexpr uint32_t VL_TRAJECT_VEL_NORTH = 3;  // m/s
constexpr uint32_t VL_TRAJECT_VEL_EAST = 4;
constexpr uint32_t VL_TRAJECT_VEL_UP = 5;
constexpr uint32_t VL_TRAJECT_ACC_NORTH = 6;  // m/s^2
constexpr uint32_t VL_TRAJECT_ACC_EAST = 7;
constexpr uint32_t VL_TRAJECT_ACC_UP = 8;
constexpr uint32_t VL_TRAJECT_CLOCK_BIAS = 9;   // m
constexpr uint32_t VL_TRAJECT_DRIFT_RATE = 10;  // m/s^2
constexpr uint32_t VL_TRAJECT_DRIFT = 11;       // m/s
constexpr uint32_t VL_TRAJECT_ELEMENTS = 12;

struct VlUserPosTraject {
    double e[VL_TRAJECT_ELEMENTS];
};
static_assert(sizeof(VlUserPosTraject) == 96, "twelve doubles");
