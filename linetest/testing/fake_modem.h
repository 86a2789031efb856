// Test fixture: a scripted modem behind a pseudo-terminal. The tool's channel path
// under the root becomes a link to the terminal; each command (ended by CR) gets
// the scripted answer text, an unknown command gets "ERROR". Records what came in.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct lt_fake_modem {
  int master = -1;
  int slave = -1;  // kept open so the terminal never hangs up between tool opens
  int wake[2] = {-1, -1};
  std::thread thread;
  std::mutex lock;
  std::condition_variable changed;
  std::map<std::string, std::string> script;  // command -> raw answer bytes ("" answers nothing)
  std::vector<std::string> received;
};

// Opens the terminal, links link_path to it, starts answering; false on failure.
bool lt_modem_start(lt_fake_modem* m, const std::string& link_path);
void lt_modem_stop(lt_fake_modem* m);
void lt_modem_script(lt_fake_modem* m, const std::string& cmd, const std::string& answer);
// Waits (real time) until cmd has been received and answered; false on time-out.
bool lt_modem_wait_for(lt_fake_modem* m, const std::string& cmd, int timeout_ms);
std::vector<std::string> lt_modem_received(lt_fake_modem* m);
// Path of the terminal the tool opens (for in-process tests that open it directly).
std::string lt_modem_tty_path(const lt_fake_modem* m);
