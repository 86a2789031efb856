// Playback worker of the audio items: mixer routes and the sample through the
// platform's tinymix and tinyplay, and the FM path's PCM output through tinyalsa.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "linetest/items/hw_item_support.h"
#include "linetest/lt_log.h"
#include "linetest/platform/lt_os.h"
#include "platform/tinyalsa/asoundlib.h"

namespace {

constexpr const char* kSoundCard = "hlvxphone";
constexpr const char* kPlayer = "tinyplay";
constexpr const char* kSample = "/system/media/engtest_sample.wav";
constexpr size_t kLineBytes = 1024;

// Appends one formatted command; false when the line would not fit.
bool Add(char* line, const char* fmt, int card) {
  // Appends behind the text already there. A command that does not fit leaves a cut line, so
  // callers chain the results and run nothing once one is false.
  size_t at = strlen(line);
  int n = snprintf(line + at, kLineBytes - at, fmt, card);
  return n >= 0 && static_cast<size_t>(n) < kLineBytes - at;
}

bool AddPlay(char* line, const char* fmt, int card) {
  size_t at = strlen(line);
  int n = snprintf(line + at, kLineBytes - at, fmt, kPlayer, kSample, card);
  return n >= 0 && static_cast<size_t>(n) < kLineBytes - at;
}

// Returns a started stream that the caller must close, or null. Two periods of 7680 frames at
// 32000 Hz buffer 480 ms.
pcm* OpenFmPcm(int card) {
  pcm_config config = {};
  config.channels = 2;
  config.rate = 32000;
  config.period_size = 7680;
  config.period_count = 2;
  config.format = PCM_FORMAT_S16_LE;
  pcm* p = pcm_open(static_cast<unsigned>(card), 4, PCM_OUT, &config);
  // pcm_open reports failure through the handle it returns, so readiness is tested here and the
  // handle is closed on failure too.
  if (!pcm_is_ready(p)) {
    LT_LOGD("%s:cannot open pcm_fm_dl : %s\n", "playback_thread", pcm_get_error(p));
    pcm_close(p);
    return nullptr;
  }
  if (pcm_start(p) != 0) {
    LT_LOGD("%s:pcm_fm_dl start unsucessfully: %s\n", "playback_thread", pcm_get_error(p));
    pcm_close(p);
    return nullptr;
  }
  return p;
}

}  // namespace

// Reads the card number from the link target: "card0" gives 0. Exactly one digit is accepted, so
// "card10", a missing link or an overlong name gives -1.
int get_card_num_by_name(const char* name) {
  char link[128];
  if (snprintf(link, sizeof link, "/proc/asound/%s", name) >= static_cast<int>(sizeof link)) return -1;
  char target[101];
  // readlink writes no terminator; asking for 100 of the 101 bytes keeps room for it.
  long len = lt_os_readlink(link, target, 100);
  if (len < 0) len = 0;
  target[len] = '\0';
  LT_LOGD("%s: open %s len %d\n", "get_card_num_by_name", target, static_cast<int>(len));
  if (len == 5 && strncmp(target, "card", 4) == 0 && target[4] >= '0' && target[4] <= '9') return target[4] - '0';
  return -1;
}

// Builds two shell lines up front: line sets the mixer route and plays, off undoes the route. line
// is run again until stop becomes 1, then off runs once.
void* playback_thread(void* p) {
  auto* arg = static_cast<playback_arg*>(p);
  const int card = get_card_num_by_name(kSoundCard);
  char line[kLineBytes] = "";
  char off[kLineBytes] = "";
  bool ok = Add(line, "tinymix -D %d 0 2;", card);
  pcm* fm = nullptr;
  switch (arg->mode) {
    case 1:
      ok = ok && Add(line, "tinymix -D %d 89 1;", card) && AddPlay(line, "%s %s -D %d", card);
      ok = ok && Add(off, "tinymix -D %d 89 0;", card);
      break;
    case 0:
      ok = ok && Add(line, "tinymix -D %d 63 1;", card) && Add(line, "tinymix -D %d 64 1;", card) &&
           Add(line, "tinymix -D %d 87 1;", card) && AddPlay(line, "%s %s -D %d;", card);
      ok = ok && Add(off, "tinymix -D %d 63 0;", card) && Add(off, "tinymix -D %d 64 0;", card) &&
           Add(off, "tinymix -D %d 87 0;", card);
      break;
    case 3:
      // The stream stays open for as long as the loop runs, and no player command is added. The
      // off line clears the two controls in reverse order.
      fm = OpenFmPcm(card);
      if (!fm) return nullptr;
      ok = ok && Add(line, "tinymix -D %d 78 1;", card) && Add(line, "tinymix -D %d 97 1;", card);
      ok = ok && Add(off, "tinymix -D %d 97 0;", card) && Add(off, "tinymix -D %d 78 0;", card);
      break;
    default:
      ok = false;
      break;
  }
  if (!ok) {
    LT_LOGD("%s: no playback for mode %d\n", "playback_thread", arg->mode);
    if (fm) pcm_close(fm);
    return nullptr;
  }
  // stop is looked at only between runs, so a sample that is playing finishes before the thread
  // ends.
  while (arg->stop != 1) {
    int rc = lt_os_system(line);
    if (rc < 0) {
      LT_LOGD("%s: Error[%d] [%s]\n", "playback_thread", rc, strerror(errno));
    } else {
      LT_LOGD("%s: OK\n", "playback_thread");
    }
    // Without a sample to play (FM, or a failed run) the line returns at once.
    if (rc != 0 || arg->mode == 3) lt_os_sleep_ms(kPlaybackRetryPauseMs);
  }
  // The route is undone before the FM stream is closed.
  lt_os_system(off);
  if (fm) pcm_close(fm);
  return nullptr;
}
