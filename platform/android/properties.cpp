/*
 * Looks a key up in the device root's build.prop, scanning from the top so that the first matching
 * line wins. A missing file or key leads to the default. Both outcomes pass through CopyValue,
 * which terminates the text and cuts it to 91 characters.
 */
#include "platform/android/properties.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/android/device_root.h"

namespace {

int CopyValue(char* value, const char* text, size_t n) {
  if (n > PROPERTY_VALUE_MAX - 1) n = PROPERTY_VALUE_MAX - 1;
  std::memcpy(value, text, n);
  value[n] = '\0';
  return static_cast<int>(n);
}

// "" without a root: no file, every key has its default.
std::string PropertyFile() {
  char path[PATH_MAX];
  return device_root_path("/system/build.prop", path, sizeof path) == 0 ? path : "";
}

}  // namespace

int property_get(const char* key, char* value, const char* default_value) {
  FILE* f = key ? std::fopen(PropertyFile().c_str(), "r") : nullptr;
  if (f) {
    char line[512];
    size_t key_len = std::strlen(key);
    while (std::fgets(line, sizeof line, f)) {
      line[std::strcspn(line, "\r\n")] = '\0';
      if (line[0] == '#') continue;
      // The '=' check stops ro.hardware from matching "ro.hardware.x=no". It runs only once
      // key_len characters have matched, so the index stays within the string.
      if (std::strncmp(line, key, key_len) == 0 && line[key_len] == '=') {
        std::fclose(f);
        const char* v = line + key_len + 1;
        return CopyValue(value, v, std::strlen(v));
      }
    }
    std::fclose(f);
  }
  const char* d = default_value ? default_value : "";
  return CopyValue(value, d, std::strlen(d));
}
