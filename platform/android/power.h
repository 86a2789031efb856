// Wake locks, stand-in: acquire_wake_lock and release_wake_lock as the phone's
// libhardware_legacy offers them. Off the phone each call is appended to
// "<root>/.host/wake_lock.log" ("acquire <id>" / "release <id>"), root being
// the device root (device_root.h). Never follows a link; never blocks.
#pragma once

constexpr int PARTIAL_WAKE_LOCK = 1;
constexpr int FULL_WAKE_LOCK = 2;

// 0, or -1 (bad lock kind or id, record not written).
int acquire_wake_lock(int lock, const char* id);
int release_wake_lock(const char* id);
