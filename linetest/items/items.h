// The test items the menus run, the background results of the automatic test and
// the background work started at start. Each item returns a test_result; each
// get_result returns 1 (fail) or 2 (pass). Items draw with ui.h and run on the
// main thread; background work never touches the item table.
#pragma once

int test_lcd_start(void);
int test_vb_bl_start(void);
int test_key_start(void);
int test_fcamera_start(void);
int test_bcamera_start(void);
int test_loopback_start(void);
int test_receiver_start(void);
int test_charge_start(void);
int test_sdcard_start(void);
int test_sim_start(void);
int test_headset_start(void);
int test_fm_start(void);
int test_gsensor_start(void);
int test_bt_start(void);
int test_wifi_start(void);
int test_gps_start(void);

int sdcard_auto_result(void);
int sim_auto_result(void);
int wifi_auto_result(void);
int bt_auto_result(void);
int gps_auto_result(void);

void* test_get_cp2_log(void*);  // connectivity-chip log capture thread
int eng_wifi_scan_start(void);
// Wi-Fi helpers: the size of a file (0 when it cannot be read), and a read of
// exactly n bytes from fd (n, or 0 when fewer arrive).
long file_get_size(const char* path);
long file_read_all(int fd, void* buf, long n);
int bt_run_discovery_test(void);
int gpsOpen(void);
