// What every stand-in HAL module has alike: opening its one device and the module
// record it exports as "HMI". The module keeps its device record (first member
// `common`) with its interface getter filled in; nothing here holds state.
#pragma once

#include <errno.h>
#include <string.h>

#include "platform/android/hardware.h"

namespace hal_module {

inline int CloseDevice(hw_device_t*) { return 0; }

// Hands out dev when id is device_id; 0, or -EINVAL for another id or no place to put it.
template <typename Device>
int OpenDevice(const hw_module_t* module, const char* id, const char* device_id, Device* dev,
               hw_device_t** device) {
  if (!id || strcmp(id, device_id) != 0 || !device) return -EINVAL;
  dev->common = {.tag = HARDWARE_DEVICE_TAG, .version = 0, .module = const_cast<hw_module_t*>(module),
                 .close = CloseDevice};
  *device = &dev->common;
  return 0;
}

constexpr hw_module_t Record(const char* id, const char* name, hw_module_methods_t* methods) {
  return {.tag = HARDWARE_MODULE_TAG,
          .module_api_version = 1,
          .hal_api_version = 0,
          .id = id,
          .name = name,
          .author = "linetest",
          .methods = methods,
          .dso = nullptr};
}

}  // namespace hal_module
