// GPS HAL interface (module "gps"): the records the test tool and a GPS module share.
// Only the calls and callback slots the tool uses; the callback record's size is
// one word per slot plus its size word (40 bytes on the 32-bit phone).
// Plain records, no behaviour; never allocates.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "platform/android/hardware.h"

#define GPS_HARDWARE_MODULE_ID "gps"
constexpr int GPS_MAX_SVS = 32;

struct GpsLocation {
  size_t size;
  uint16_t flags;
  double latitude;   // degrees
  double longitude;  // degrees
  double altitude;   // m above WGS-84
  float speed;       // m/s
  float bearing;     // degrees
  float accuracy;    // m
  int64_t timestamp;  // ms since 1970
};

struct GpsStatus {
  size_t size;
  uint16_t status;
};

struct GpsSvInfo {
  size_t size;
  int prn;
  float snr;        // dB-Hz
  float elevation;  // degrees
  float azimuth;    // degrees
};

struct GpsSvStatus {
  size_t size;
  int num_svs;
  GpsSvInfo sv_list[GPS_MAX_SVS];
  uint32_t ephemeris_mask;
  uint32_t almanac_mask;
  uint32_t used_in_fix_mask;
};

struct GpsCallbacks {
  size_t size;  // sizeof(GpsCallbacks)
  void (*location_cb)(GpsLocation* location);
  void (*status_cb)(GpsStatus* status);
  void (*sv_status_cb)(GpsSvStatus* sv_info);
  void (*nmea_cb)(int64_t timestamp, const char* nmea, int length);
  void (*set_capabilities_cb)(uint32_t capabilities);
  void (*acquire_wakelock_cb)(void);
  void (*release_wakelock_cb)(void);
  // The module's threads are made by its user: name, body and argument; returns the thread.
  pthread_t (*create_thread_cb)(const char* name, void (*start)(void*), void* arg);
  void (*request_utc_time_cb)(void);
};
static_assert(sizeof(GpsCallbacks) == 10 * sizeof(void*), "one word per slot");

struct GpsInterface {
  size_t size;
  int (*init)(GpsCallbacks* callbacks);  // 0 or non-zero
  int (*start)(void);
  int (*stop)(void);
  void (*cleanup)(void);
};

struct gps_device_t {
  hw_device_t common;
  const GpsInterface* (*get_gps_interface)(gps_device_t* dev);
};
