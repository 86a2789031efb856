// Modem AT channel: the channel table, the shared line reader and the modem texts
// (version, GSM and WCDMA calibration) read by the start-up thread.
// An answer is judged by its final result line ("OK", "ERROR", "+CME ERROR: ...");
// every wait on the modem has a time limit. One command runs at a time (a lock).
// Reaches the channels only through linetest/platform.
#pragma once

constexpr int kModemChannels = 2;
constexpr int kModemLineBuffer = 2048;
constexpr int kModemVersionBytes = 1024;
constexpr int kModemCaliBytes = 512;

int modem_send_at(int fd, const char* cmd, char* resp, unsigned resp_size, int timeout_s);
void* modem_init_thread(void*);
int start_modem_init_thread(void);
const char* modem_version_text(void);
const char* modem_gsm_cali_text(void);
const char* modem_wcdma_cali_text(void);
int modem_channel_fd(int index);  // -1 when not open

int at_resp_skip_prefix(char** cursor);
char* at_resp_next_field(char** cursor);
int at_resp_next_int(char** cursor, int* out);
char* at_find_line_end(char* p);
int at_cmd_audio_loop(int en, int mode, int vol, int type, int format, int delay);

// 1 for "OK", -1 for an error result ("ERROR", "+CME ERROR: ...", "NO CARRIER" ...),
// 0 for any other line (answer text).
int at_final_result(const char* line);
// Forgets the channels and buffered text (tests only).
void modem_reset_for_test(void);
