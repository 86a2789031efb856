// Stand-ins of the acceleration sensor "/dev/lis3dh_acc" and the FM radio
// "/dev/Tarvo_FM" off the phone: the OS layer hands their requests here. The
// device nodes are plain files under the root (no node: the open fails); the
// answers come from "<root>/.host/lis3dh_acc.conf" and "<root>/.host/tarvo_fm.conf",
// read afresh at each request, and every request is recorded in the matching
// ".log" there. Never touches anything outside the root.
#pragma once

constexpr int kStandinNone = 0;
constexpr int kStandinAccel = 1;
constexpr int kStandinFm = 2;

// Which stand-in answers the requests of a device path (phone form).
int lt_standin_kind(const char* path);
// Same results as ioctl(); errno set on failure.
int lt_standin_ioctl(int kind, unsigned long request, void* arg);
