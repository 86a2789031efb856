// Files of the OS layer's stand-ins off the phone: the root's "<root>/.host/" records
// and scripts, and whole-file reads and writes of paths already under the root.
// The one set of file helpers that lt_os.cpp, shell_standin.cpp and
// device_standins.cpp share; implemented in lt_os.cpp. Never follows a link when
// reading or writing; never reaches outside the root.
#pragma once

#include <string>
#include <vector>

// "<root>/.host/<name>".
std::string lt_host_path(const char* name);
// The whole file (a real path), "" when it cannot be read.
std::string lt_host_read(const std::string& full);
// Writes (or appends) text to a real path, mode 0640; false when it could not.
bool lt_host_write(const std::string& full, const std::string& text, bool append);
// The text split at newlines (no empty last line).
std::vector<std::string> lt_host_lines(const std::string& text);
// The rest of the first line "key ..." of "<root>/.host/<name>", or dflt.
std::string lt_host_value(const char* name, const std::string& key, const std::string& dflt);
// The number of that line, or dflt.
long lt_host_number(const char* name, const std::string& key, long dflt);
