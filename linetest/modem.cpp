// Divisions: result lines and field parsing; the line reader; the sender; start-up.
#include "linetest/modem.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "linetest/lt_log.h"
#include "linetest/platform/lt_os.h"
#include "platform/android/properties.h"

namespace {

// The index is the channel number, the same one used for modem_state::fds.
constexpr const char* kChannelPaths[kModemChannels] = {"/dev/stty_w1", "/dev/stty_w4"};
constexpr int kSfunTimeoutS = 30;

// Holds the open channels, the one line buffer they share, and the storage behind the published
// texts. Between reads 0 <= cursor <= len <= kModemLineBuffer - 1 holds, and buf[len] is the
// terminating NUL that the string searches rely on.
struct modem_state {
  int fds[kModemChannels];
  char buf[kModemLineBuffer];
  int len;     // bytes of text in buf
  int cursor;  // start of the unread text
  char version[kModemVersionBytes];
  char gsm_cali[kModemCaliBytes];
  char wcdma_cali[kModemCaliBytes];
};
// The descriptors start at -1 because 0 would be a valid one.
modem_state g_modem = {.fds = {-1, -1}, .buf = {}, .len = 0, .cursor = 0, .version = {}, .gsm_cali = {},
                       .wcdma_cali = {}};
std::mutex g_modem_lock;  // one command at a time: the line buffer is shared
// Each text is filled once, then published; readers see "" or the whole text.
std::atomic<const char*> g_version_text{""};
std::atomic<const char*> g_gsm_cali_text{""};
std::atomic<const char*> g_wcdma_cali_text{""};

// The bytes and the NUL are in place before the release store, so a reader that sees the pointer
// through an acquire load also sees the whole text. The storage must hold n + 1 bytes;
// modem_send_at ensures that when its buffer had the same size, at most 1023 characters for 1024
// bytes.
void Publish(char* storage, const char* text, int n, std::atomic<const char*>* slot) {
  memcpy(storage, text, static_cast<size_t>(n));
  storage[n] = '\0';
  slot->store(storage, std::memory_order_release);
}

// Dropping breaks before a line means empty lines are never returned: "\r\n\r\nOK\r\n" gives just
// "OK".
void SkipLineBreaks() {
  while (g_modem.cursor < g_modem.len && (g_modem.buf[g_modem.cursor] == '\r' || g_modem.buf[g_modem.cursor] == '\n'))
    ++g_modem.cursor;
}

// Waits up to wait_ms (tool time) for data; 1 readable, 0 time-out, -1 error.
int WaitReadable(int fd, int64_t wait_ms, const char* who) {
  for (;;) {
    pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
    int rc = lt_os_poll(&p, 1, wait_ms);
    if (rc > 0) return 1;
    if (rc == 0) {
      LT_LOGD("[%s], select time out\n\n", who);
      return 0;
    }
    // An interrupted poll is tried again; other errors end the wait.
    LT_LOGD("[%s], select err:%s \n\n", who, strerror(errno));
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

// One line of the answer, or null on time-out, read error or end of data.
char* ReadLine(int fd, int64_t wait_ms) {
  // The returned line points into g_modem.buf and holds only until the next call, which may move
  // or overwrite it. The caller must hold g_modem_lock.
  char* end = nullptr;
  if (g_modem.cursor >= g_modem.len) {
    g_modem.len = g_modem.cursor = 0;
    g_modem.buf[0] = '\0';
  } else {
    SkipLineBreaks();
    end = at_find_line_end(g_modem.buf + g_modem.cursor);
    if (!end) {
      // An unfinished line moves to the front so that the next read can append to it. The extra
      // byte carries the NUL: with len 12 and cursor 8, five bytes move and len becomes 4.
      g_modem.len -= g_modem.cursor;
      memmove(g_modem.buf, g_modem.buf + g_modem.cursor, static_cast<size_t>(g_modem.len) + 1);
      g_modem.cursor = 0;
    }
  }
  while (!end) {
    if (g_modem.len >= kModemLineBuffer - 1) {  // a line longer than the buffer is dropped
      g_modem.len = g_modem.cursor = 0;
      g_modem.buf[0] = '\0';
    }
    if (WaitReadable(fd, wait_ms, "modem_send_at") <= 0) return nullptr;
    // The read stops one byte short of the buffer's end, leaving room for the NUL written below.
    long r = lt_os_read(fd, g_modem.buf + g_modem.len, static_cast<size_t>(kModemLineBuffer - 1 - g_modem.len));
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return nullptr;
    g_modem.len += static_cast<int>(r);
    g_modem.buf[g_modem.len] = '\0';
    // Needed after each read, since the new data may begin with the line breaks that precede an
    // answer.
    SkipLineBreaks();
    end = at_find_line_end(g_modem.buf + g_modem.cursor);
  }
  char* line = g_modem.buf + g_modem.cursor;
  int at = static_cast<int>(end - g_modem.buf);
  if (at < g_modem.len && (g_modem.buf[at] == '\r' || g_modem.buf[at] == '\n')) {
    // The break becomes the line's terminator. For "OK\r\n" the '\r' is overwritten and the '\n'
    // stays unread until the next call skips it.
    g_modem.buf[at] = '\0';
    g_modem.cursor = at + 1;
  } else {
    g_modem.cursor = at;  // a prompt ends at the end of the data
  }
  return line;
}

// Lines left from an earlier command (the rest of an answer that failed, or a
// late one) would be read as this command's answer: drop them before sending.
void DropStaleAnswers(int fd) {
  g_modem.len = g_modem.cursor = 0;
  g_modem.buf[0] = '\0';
  pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
  char junk[256];
  // The zero time-out makes this take what has already arrived without waiting for more.
  while (lt_os_poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
    long n = lt_os_read(fd, junk, sizeof junk);
    if (n <= 0) break;
    LT_LOGD("[%s], dropped %ld stale bytes\n\n", "modem_send_at", n);
  }
}

bool StartsWith(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

}  // namespace

// Trailing blanks are ignored and words must match in full, so "OK " is final but "OKAY" and
// "BOOKED" are answer text. The two "+" errors match by prefix because a code follows them.
int at_final_result(const char* line) {
  size_t n = strlen(line);
  while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t')) --n;
  auto is = [&](const char* word) { return n == strlen(word) && strncmp(line, word, n) == 0; };
  if (is("OK")) return 1;
  if (is("ERROR") || is("NO CARRIER") || is("BUSY") || is("NO ANSWER") || is("NO DIALTONE") ||
      StartsWith(line, "+CME ERROR") || StartsWith(line, "+CMS ERROR")) {
    return -1;
  }
  return 0;
}

// The prompt "> " comes without a line break, so it counts as a line when nothing follows it; the
// result then points at the NUL. Null means the line is still incomplete.
char* at_find_line_end(char* p) {
  if (p[0] == '>' && p[1] == ' ' && p[2] == '\0') return p + 2;
  for (; *p; ++p)
    if (*p == '\r' || *p == '\n') return p;
  return nullptr;
}

// Leaves the cursor just after the first colon: "+X: 5" continues at " 5". Without a colon the
// cursor becomes null, which makes the field readers below fail too.
int at_resp_skip_prefix(char** cursor) {
  char* colon = *cursor ? strchr(*cursor, ':') : nullptr;
  if (!colon) {
    *cursor = nullptr;
    return -1;
  }
  *cursor = colon + 1;
  return 0;
}

// Cuts fields in place, so the text must be writable: each comma turns into a NUL and the cursor
// moves past it. After the last field the cursor rests on the final NUL, and the next call returns
// null. An empty field, as in "1,,2", comes back as "".
char* at_resp_next_field(char** cursor) {
  if (!*cursor) return nullptr;
  char* p = *cursor;
  while (*p == ' ' || *p == '\t') ++p;
  if (!*p) {
    *cursor = nullptr;
    return nullptr;
  }
  char* comma = strchr(p, ',');
  if (comma) {
    *comma = '\0';
    *cursor = comma + 1;
  } else {
    *cursor = p + strlen(p);
  }
  return p;
}

// Leaves *out alone on failure, though the cursor has already passed a field that is not a number.
// Text after the digits is ignored: "12ab" gives 12.
int at_resp_next_int(char** cursor, int* out) {
  char* field = at_resp_next_field(cursor);
  if (!field) return -1;
  char* end = nullptr;
  long v = strtol(field, &end, 10);
  if (end == field) return -1;
  *out = static_cast<int>(v);
  return 0;
}

// Returns the number of characters copied to resp, 0 if there is no resp, or -1 on failure. A
// negative fd selects channel 0. The lock is held for the whole exchange, so a caller must not
// hold it already.
int modem_send_at(int fd, const char* cmd, char* resp, unsigned resp_size, int timeout_s) {
  std::lock_guard<std::mutex> l(g_modem_lock);
  if (fd < 0) fd = g_modem.fds[0];
  if (!cmd || fd < 0) {
    LT_LOGD("[%s], error param\n\n", "modem_send_at");
    return -1;
  }
  // This must come before the write, or it could discard the answer to this very command.
  DropStaleAnswers(fd);
  LT_LOGD("[fd:%d] >>>> at_cmd: %s\n\n", fd, cmd);
  const int len = static_cast<int>(strlen(cmd));
  long w = lt_os_write(fd, cmd, static_cast<size_t>(len));
  if (w != len) {
    LT_LOGD("[%s], write err, ret=%ld, cmd_len=%d\n\n", "modem_send_at", w, len);
    return -1;
  }
  if (lt_os_write(fd, "\r", 1) != 1) {
    LT_LOGD("[%s], write err, ret=%d, cmd_len=%d\n\n", "modem_send_at", -1, 1);
    return -1;
  }
  // The limit applies to each wait for data rather than to the whole answer. Widening before the
  // multiplication keeps large second counts from overflowing an int.
  const int64_t wait_ms = timeout_s < 1 ? g_lt_timing.modem_default_wait_ms : int64_t{timeout_s} * 1000;
  unsigned copied = 0;
  if (resp && resp_size) resp[0] = '\0';
  for (;;) {
    char* line = ReadLine(fd, wait_ms);
    if (!line) return -1;
    LT_LOGD("[fd:%d] <<<< at_rsp: %s\n\n", fd, line);
    int final = at_final_result(line);
    if (final > 0) return static_cast<int>(copied);
    // Text copied before the error stays in resp, so callers must go by the return value.
    if (final < 0) return -1;
    // Without a buffer the lines are still read, up to the final result.
    if (!resp || !resp_size) continue;
    size_t n = strlen(line);
    // Lines are joined without a separator. A single line of 10 characters needs 11 bytes; what
    // remains of a refused answer is dropped before the next command.
    if (copied + n + 1 > resp_size) {  // room for the terminating NUL too
      LT_LOGD("[%s], recv too many word, (%u) > (%u)\n\n", "modem_send_at", static_cast<unsigned>(copied + n + 1),
              resp_size);
      return -1;
    }
    memcpy(resp + copied, line, n);
    copied += static_cast<unsigned>(n);
    resp[copied] = '\0';
  }
}

void* modem_init_thread(void*) {
  char value[PROPERTY_VALUE_MAX];
  property_get("ro.modem.w.count", value, "");
  const int count = atoi(value);
  LT_LOGD("get %s = %d\n\n", "ro.modem.w.count", count);
  // atoi gives 0 for text that is not a number, so such a value opens no channel.
  if (count != 1 && count != 2) return nullptr;
  for (int i = 0; i < count; ++i) {
    int fd;
    // Keeps trying until the node opens, however long that takes, which is why this belongs on a
    // thread of its own.
    while ((fd = lt_os_open(kChannelPaths[i], O_RDWR, 0)) < 0) {
      LT_LOGD("open %s fd=%d\n\n", kChannelPaths[i], fd);
      lt_os_sleep_ms(g_lt_timing.modem_open_retry_ms);
    }
    LT_LOGD("open %s fd=%d\n\n", kChannelPaths[i], fd);
    // The lock ends with each loop pass; modem_channel_fd and modem_send_at below take the same
    // non-recursive mutex.
    std::lock_guard<std::mutex> l(g_modem_lock);
    g_modem.fds[i] = fd;
  }
  const int ch0 = modem_channel_fd(0);
  if (modem_send_at(ch0, "AT", nullptr, 0, 0) < 0) return nullptr;
  if (count == 2 && modem_send_at(ch0, "AT+SMMSWAP=0", nullptr, 0, 0) < 0) return nullptr;
  for (int i = 0; i < count; ++i)
    if (modem_send_at(modem_channel_fd(i), "AT+SFUN=2", nullptr, 0, kSfunTimeoutS) < 0) return nullptr;
  char text[kModemVersionBytes];
  int n = modem_send_at(ch0, "AT+CGMR", text, sizeof text, 0);
  if (n < 0) return nullptr;
  Publish(g_modem.version, text, n, &g_version_text);
  LT_LOGD("get modem version[%d]: %s\n\n", n, g_modem.version);
  char cali[kModemCaliBytes];
  n = modem_send_at(ch0, "AT+SGMR=0,0,3,0", cali, sizeof cali, 0);
  if (n < 0) return nullptr;
  Publish(g_modem.gsm_cali, cali, n, &g_gsm_cali_text);
  LT_LOGD("get gsm cali info[%d]: %s\n\n", n, g_modem.gsm_cali);
  // The buffer can be reused because Publish has already copied the GSM text to its own storage. A
  // failure here leaves the texts published so far readable.
  n = modem_send_at(ch0, "AT+SGMR=0,0,3,1", cali, sizeof cali, 0);
  if (n < 0) return nullptr;
  Publish(g_modem.wcdma_cali, cali, n, &g_wcdma_cali_text);
  LT_LOGD("get w cali info[%d]: %s\n\n", n, g_modem.wcdma_cali);
  return nullptr;
}

int start_modem_init_thread(void) { return lt_os_thread_start(modem_init_thread, nullptr); }

const char* modem_version_text(void) { return g_version_text.load(std::memory_order_acquire); }
const char* modem_gsm_cali_text(void) { return g_gsm_cali_text.load(std::memory_order_acquire); }
const char* modem_wcdma_cali_text(void) { return g_wcdma_cali_text.load(std::memory_order_acquire); }

int modem_channel_fd(int index) {
  std::lock_guard<std::mutex> l(g_modem_lock);
  return index >= 0 && index < kModemChannels ? g_modem.fds[index] : -1;
}

int at_cmd_audio_loop(int en, int mode, int vol, int type, int format, int delay) {
  LT_LOGD("[%s]:en:%d,mode:%d,vol:%d,type:%d,format:%d,delay:%d\n\n", "at_cmd_audio_loop", en, mode, vol, type,
          format, delay);
  // Caps the volume, so a request for 15 is sent as 9; lower values pass unchanged.
  if (vol > 9) vol = 9;
  // Six ints of at most 11 characters, five commas, the 11-character command and the NUL come to
  // 83 bytes, so 96 always suffice.
  char cmd[96];
  snprintf(cmd, sizeof cmd, "AT+SPVLOOP=%d,%d,%d,%d,%d,%d", en, mode, vol, type, format, delay);
  // Goes to channel 0. The outcome is not passed on: the caller gets 0 even when the modem answers
  // ERROR.
  modem_send_at(-1, cmd, nullptr, 0, 0);
  return 0;
}

void modem_reset_for_test(void) {
  std::lock_guard<std::mutex> l(g_modem_lock);
  g_modem.len = g_modem.cursor = 0;
  g_modem.buf[0] = '\0';
  g_version_text = "";
  g_gsm_cali_text = "";
  g_wcdma_cali_text = "";
  g_modem.fds[0] = g_modem.fds[1] = -1;
}
