/*
 * Turns a HAL module id into the module record exported by a shared library under the device root.
 * hw_get_module looks in g_loader's table first; on a miss it picks a library path with
 * ModulePath, and Load opens and checks that library. The whole lookup holds g_loader's mutex, so
 * two threads asking for one id cannot both load it.
 */
#include "platform/android/hardware.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <mutex>

#include "platform/android/device_root.h"
#include "platform/android/properties.h"

namespace {

constexpr int kMaxModules = 8;

struct LoadedModule {
  char id[32];
  const hw_module_t* module;
};

struct LoaderState {
  std::mutex lock;
  LoadedModule loaded[kMaxModules];
  int count = 0;
};
LoaderState g_loader;

// A regular file (links resolved) below the root's module folder; the id is a plain name.
bool ModulePath(const char* id, const char* variant, char* out, size_t n) {
  char phone[256];
  int len = snprintf(phone, sizeof phone, "/system/lib/hw/%s.%s.so", id, variant);
  // A cut-off path could name a different file, so a name that does not fit counts as not found.
  if (len < 0 || static_cast<size_t>(len) >= sizeof phone || device_root_path(phone, out, n) != 0) return false;
  struct stat st;
  return stat(out, &st) == 0 && S_ISREG(st.st_mode);
}

int Load(const char* id, const char* path, const hw_module_t** module) {
  void* dso = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!dso) return -EINVAL;
  auto* hmi = static_cast<hw_module_t*>(dlsym(dso, HAL_MODULE_INFO_SYM_AS_STR));
  // The record's own id must match too, so a library filed under another module's name is turned
  // away and its handle closed.
  if (!hmi || hmi->tag != HARDWARE_MODULE_TAG || !hmi->id || strcmp(hmi->id, id) != 0 || !hmi->methods) {
    dlclose(dso);
    return -EINVAL;
  }
  hmi->dso = dso;
  *module = hmi;
  return 0;
}

}  // namespace

int hw_get_module(const char* id, const hw_module_t** module) {
  // At most 31 characters, so the id fits LoadedModule::id with its terminator and the strcmp
  // below compares whole ids. Refusing '/' keeps the path inside the module folder.
  if (!id || !module || !*id || strlen(id) >= sizeof(LoadedModule{}.id) || strchr(id, '/')) return -EINVAL;
  std::lock_guard<std::mutex> l(g_loader.lock);
  for (int i = 0; i < g_loader.count; ++i) {
    if (strcmp(g_loader.loaded[i].id, id) == 0) {
      *module = g_loader.loaded[i].module;
      return 0;
    }
  }
  char variant[PROPERTY_VALUE_MAX];
  char path[1024];
  property_get("ro.hardware", variant, "");
  // The fallback depends on the file existing, not on it loading: a variant library that Load
  // rejects gives -EINVAL and the default is not tried.
  bool found = (variant[0] && !strchr(variant, '/') && ModulePath(id, variant, path, sizeof path)) ||
               ModulePath(id, "default", path, sizeof path);
  if (!found) return -ENOENT;
  int rc = Load(id, path, module);
  // With the table full the module is still handed out but not remembered, so the next call for it
  // goes through Load again.
  if (rc == 0 && g_loader.count < kMaxModules) {
    snprintf(g_loader.loaded[g_loader.count].id, sizeof g_loader.loaded[0].id, "%s", id);
    g_loader.loaded[g_loader.count++].module = *module;
  }
  return rc;
}
