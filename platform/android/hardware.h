// HAL loader, stand-in: hw_get_module as the phone's libhardware offers it, and the
// module and device records every HAL module starts with.
// A module is a shared library "<root>/system/lib/hw/<id>.<ro.hardware>.so" (else
// "<id>.default.so"), root being the device root (device_root.h), whose symbol
// "HMI" is its hw_module_t. Loaded once per id and never unloaded, as on the phone.
// Never writes; looks for modules only under the root.
#pragma once

#include <stdint.h>

constexpr uint32_t HARDWARE_MODULE_TAG = 0x48574d54;  // "HWMT"
constexpr uint32_t HARDWARE_DEVICE_TAG = 0x48574454;  // "HWDT"
#define HAL_MODULE_INFO_SYM HMI
#define HAL_MODULE_INFO_SYM_AS_STR "HMI"

struct hw_module_t;
struct hw_device_t;

struct hw_module_methods_t {
  // Opens the module's device named id; 0, or a negative errno.
  int (*open)(const hw_module_t* module, const char* id, hw_device_t** device);
};

struct hw_module_t {
  uint32_t tag;  // HARDWARE_MODULE_TAG
  uint16_t module_api_version;
  uint16_t hal_api_version;
  const char* id;
  const char* name;
  const char* author;
  hw_module_methods_t* methods;
  void* dso;  // set by the loader
};

struct hw_device_t {
  uint32_t tag;  // HARDWARE_DEVICE_TAG
  uint32_t version;
  hw_module_t* module;
  int (*close)(hw_device_t* device);
};

// 0 and *module set, or a negative errno (-ENOENT: no library, -EINVAL: not a module of id).
int hw_get_module(const char* id, const hw_module_t** module);
