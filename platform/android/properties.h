// Android system properties, stand-in: property_get as the phone's C library offers it.
// Values come from a "key=value" file, "<root>/system/build.prop", where root is
// the device root (device_root.h); "#" lines are comments. Read-only.
// Never writes, never blocks; reads the file afresh on each call.
#pragma once

constexpr int PROPERTY_KEY_MAX = 32;
constexpr int PROPERTY_VALUE_MAX = 92;

// Copies the value of key (or default_value, or "") into value (PROPERTY_VALUE_MAX
// bytes, cut to fit); returns its length.
int property_get(const char* key, char* value, const char* default_value);
