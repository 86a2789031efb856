// The camera test library both camera items load: its path, checked, and the
// three entry points.
// Never loads from a path the property could move out of the library folder.
#pragma once

using camera_init_fn = int (*)(int camera);   // 0 back, 1 front; 0: preview runs
using flashlight_ctrl_fn = int (*)(int mode);  // 2 on, 0 off; 0: done
using camera_close_fn = void (*)(void);

// Loads "/system/lib/hw/camera.<ro.hardware>.so" (all symbols at once); null when
// the property is unsafe or empty, the path does not fit, or loading fails.
void* camera_lib_open(void);
void* camera_lib_symbol(void* lib, const char* name);
// The common end: verdict text on row 3, 1 s, the verdict.
int camera_show_verdict(int verdict);
