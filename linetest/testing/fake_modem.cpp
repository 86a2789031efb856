/*
 * Plays the far end of a serial line on a pseudo-terminal. One thread polls the master side and a
 * wake pipe, cuts the incoming bytes into commands at each CR and writes back the scripted reply.
 * Script and record are shared with the test's threads under one mutex, and each recorded command
 * wakes whoever waits on the condition variable. Stopping joins the thread before closing the
 * descriptors it polls, so the order there matters.
 */
#include "linetest/testing/fake_modem.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace {

// What follows the last CR stays in pending, so a command split over two reads is still matched
// whole: "AT" and then "+X\r" give "AT+X".
void Serve(lt_fake_modem* m) {
  std::string pending;
  for (;;) {
    pollfd p[2] = {{.fd = m->master, .events = POLLIN, .revents = 0}, {.fd = m->wake[0], .events = POLLIN, .revents = 0}};
    if (poll(p, 2, -1) < 0) continue;
    // Looked at before the terminal, so a stop wins over input that is still unread.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) {
      if (p[0].revents & (POLLHUP | POLLERR)) usleep(1000);  // no reader on the other side yet
      continue;
    }
    char buf[512];
    ssize_t n = read(m->master, buf, sizeof buf);
    if (n <= 0) continue;
    pending.append(buf, static_cast<size_t>(n));
    size_t cr;
    while ((cr = pending.find('\r')) != std::string::npos) {
      std::string cmd = pending.substr(0, cr);
      pending.erase(0, cr + 1);
      // Drops the LF that a CRLF sender leaves in front of its next command. When there is nothing
      // but LF the search gives npos and the erase empties the command.
      cmd.erase(0, cmd.find_first_not_of("\n"));
      std::string answer;
      {
        // Recorded before answering: once the tool has its answer, the record holds the command.
        std::lock_guard<std::mutex> l(m->lock);
        auto it = m->script.find(cmd);
        answer = it == m->script.end() ? "\r\nERROR\r\n" : it->second;
        m->received.push_back(cmd);
        m->changed.notify_all();
      }
      if (!answer.empty() && write(m->master, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) {
        // A short write shows up as a failed command in the test.
      }
    }
  }
}

}  // namespace

bool lt_modem_start(lt_fake_modem* m, const std::string& link_path) {
  m->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m->master < 0 || grantpt(m->master) != 0 || unlockpt(m->master) != 0) return false;
  const char* name = ptsname(m->master);
  if (!name) return false;
  m->slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m->slave < 0) return false;
  termios t;
  tcgetattr(m->slave, &t);
  cfmakeraw(&t);  // the modem's channel has no echo and no line editing
  tcsetattr(m->slave, TCSANOW, &t);
  if (pipe(m->wake) != 0) return false;
  if (!link_path.empty()) {
    // symlink() fails on a name that exists, so an earlier entry has to go first.
    unlink(link_path.c_str());
    if (symlink(name, link_path.c_str()) != 0) return false;
  }
  m->thread = std::thread(Serve, m);
  return true;
}

void lt_modem_stop(lt_fake_modem* m) {
  if (m->thread.joinable()) {
    // One byte makes wake[0] readable, which ends the poll without time-out in Serve.
    if (write(m->wake[1], "x", 1) != 1) {
    }
    m->thread.join();
  }
  // Descriptors still at -1 are skipped and closed ones return to -1, so this also clears up after
  // a start that failed halfway, and a second stop closes nothing twice.
  for (int* fd : {&m->master, &m->slave, &m->wake[0], &m->wake[1]})
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
}

void lt_modem_script(lt_fake_modem* m, const std::string& cmd, const std::string& answer) {
  std::lock_guard<std::mutex> l(m->lock);
  m->script[cmd] = answer;
}

bool lt_modem_wait_for(lt_fake_modem* m, const std::string& cmd, int timeout_ms) {
  std::unique_lock<std::mutex> l(m->lock);
  return m->changed.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] {
    return std::find(m->received.begin(), m->received.end(), cmd) != m->received.end();
  });
}

std::vector<std::string> lt_modem_received(lt_fake_modem* m) {
  std::lock_guard<std::mutex> l(m->lock);
  return m->received;
}

std::string lt_modem_tty_path(const lt_fake_modem* m) {
  const char* name = ptsname(m->master);
  return name ? name : "";
}
