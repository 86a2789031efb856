// Bluetooth HAL interface (module "bluetooth"): the records the test tool and a
// Bluetooth module share. Only the calls and callback slots the tool uses; the
// callback record keeps all fourteen words (56 bytes on the 32-bit phone).
// Plain records, no behaviour; never allocates.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/android/hardware.h"

#define BT_HARDWARE_MODULE_ID "bluetooth"
#define BT_STACK_MODULE_ID "bluetooth"

enum bt_status_t {
  BT_STATUS_SUCCESS = 0,
  BT_STATUS_FAIL = 1,
  BT_STATUS_NOT_READY = 2,
  BT_STATUS_NOMEM = 3,
  BT_STATUS_BUSY = 4,
  BT_STATUS_DONE = 5,
  BT_STATUS_UNSUPPORTED = 6,
};
enum bt_state_t { BT_STATE_OFF = 0, BT_STATE_ON = 1 };
enum bt_discovery_state_t { BT_DISCOVERY_STOPPED = 0, BT_DISCOVERY_STARTED = 1 };
enum bt_property_type_t { BT_PROPERTY_BDNAME = 1, BT_PROPERTY_BDADDR = 2 };

struct bt_bdaddr_t {
  uint8_t address[6];
};

struct bt_property_t {
  int type;  // bt_property_type_t
  int len;   // bytes at val
  void* val;
};

struct bt_callbacks_t {
  size_t size;  // sizeof(bt_callbacks_t)
  void (*adapter_state_changed_cb)(int state);  // bt_state_t
  void (*adapter_properties_cb)(int status, int num_properties, bt_property_t* properties);
  void (*remote_device_properties_cb)(int status, bt_bdaddr_t* addr, int num_properties, bt_property_t* properties);
  void (*device_found_cb)(int num_properties, bt_property_t* properties);
  void (*discovery_state_changed_cb)(int state);  // bt_discovery_state_t
  void (*unused[8])(void);  // pin and pairing requests, bonds, links, stack events: not used here
};
static_assert(sizeof(bt_callbacks_t) == 14 * sizeof(void*), "fourteen words");

struct bt_interface_t {
  size_t size;
  int (*init)(bt_callbacks_t* callbacks);  // bt_status_t
  int (*enable)(void);
  int (*disable)(void);
  void (*cleanup)(void);
  int (*start_discovery)(void);
  int (*cancel_discovery)(void);
};

struct bluetooth_device_t {
  hw_device_t common;
  const bt_interface_t* (*get_bluetooth_interface)(void);
};
