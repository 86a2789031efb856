// Connectivity-chip log capture: the capture thread test_get_cp2_log (items.h) and
// the file names it writes under "/data/slog/factorytestlog". Uses only the OS
// layer and the properties; shares nothing with the rest of the tool.
#pragma once

// Makes the directories and writes into buf (128 bytes) the time-stamped file name
// (with_time 0: the directory only); buf is empty when a directory cannot be made. Returns 0.
int cp2_log_make_path(char* buf, int with_time);
