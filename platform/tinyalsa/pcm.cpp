/*
 * Imitates opening, starting and closing a PCM device through files below the device root.
 * pcm_open decides whether the device is ready and keeps that result, with any error text, in the
 * object; pcm_start relies on it and reads the configuration file afresh. Open, close and attempts
 * to start a ready device append a line to the log.
 */
#include "platform/tinyalsa/asoundlib.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/android/device_root.h"

// The error text lives inside the object, so a pointer from pcm_get_error is valid until
// pcm_close.
struct pcm {
  int ready;
  int running;
  unsigned card, device;
  char error[128];
};

namespace {

// Handed out when no object can be allocated: never freed.
pcm g_bad_pcm = {.ready = 0, .running = 0, .card = 0, .device = 0, .error = "cannot allocate PCM object"};

// fmt must take two unsigned numbers and a string, in that order. Failure to log is silent and
// does not change the result of the PCM call.
void Record(const char* fmt, unsigned a, unsigned b, const char* what) {
  char path[PATH_MAX];
  if (device_root_path("/.host/pcm.log", path, sizeof path) != 0) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return;
  char line[256];
  int n = snprintf(line, sizeof line, fmt, a, b, what);
  if (n > 0 && write(fd, line, static_cast<size_t>(n)) != n) {
    // A lost record shows up in the test that reads it.
  }
  close(fd);
}

// Read at each start, so a test can switch the refusal on or off between calls. A missing file
// means no refusal; the text must stand at the start of a line.
bool StartRefused() {
  char path[PATH_MAX];
  if (device_root_path("/.host/pcm.conf", path, sizeof path) != 0) return false;
  FILE* f = fopen(path, "r");
  if (!f) return false;
  char line[128];
  bool refused = false;
  while (fgets(line, sizeof line, f))
    if (strncmp(line, "start fail", 10) == 0) refused = true;
  fclose(f);
  return refused;
}

}  // namespace

pcm* pcm_open(unsigned int card, unsigned int device, unsigned int flags, const pcm_config* config) {
  pcm* p = static_cast<pcm*>(calloc(1, sizeof(pcm)));
  // Callers get an object to query even when memory is short.
  if (!p) return &g_bad_pcm;
  p->card = card;
  p->device = device;
  char node[64], path[PATH_MAX];
  snprintf(node, sizeof node, "/dev/snd/pcmC%uD%u%c", card, device, (flags & PCM_IN) ? 'c' : 'p');
  // A null configuration still yields an object, not ready and with an error text.
  if (!config) {
    snprintf(p->error, sizeof p->error, "no configuration for %s", node);
  } else if (device_root_path(node, path, sizeof path) != 0 || access(path, F_OK) != 0) {
    snprintf(p->error, sizeof p->error, "cannot open device '%s': No such file or directory", node);
  } else {
    p->ready = 1;
  }
  char what[96];
  snprintf(what, sizeof what, "%s %u ch %u Hz", p->ready ? "ready" : "not-ready", config ? config->channels : 0,
           config ? config->rate : 0);
  Record("open %u %u %s\n", card, device, what);
  return p;
}

int pcm_is_ready(const pcm* p) { return p && p->ready; }

int pcm_start(pcm* p) {
  // Returns without a log line and leaves the text set by pcm_open in place.
  if (!p || !p->ready) return -1;
  if (StartRefused()) {
    snprintf(p->error, sizeof p->error, "cannot start channel: Input/output error");
    Record("start %u %u %s\n", p->card, p->device, "fail");
    return -1;
  }
  p->running = 1;
  Record("start %u %u %s\n", p->card, p->device, "ok");
  return 0;
}

const char* pcm_get_error(const pcm* p) { return p ? p->error : "no PCM"; }

int pcm_close(pcm* p) {
  // The shared object is static, so it must not reach free.
  if (!p || p == &g_bad_pcm) return 0;
  // Logged before the free, since the line is made from the object's fields.
  Record("close %u %u %s\n", p->card, p->device, p->running ? "running" : "idle");
  free(p);
  return 0;
}
