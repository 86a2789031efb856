// SD card: mount, capacity, and a 512-byte pattern written and read back.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "linetest/fb_graphics.h"
#include "linetest/items/items.h"
#include "linetest/lt_log.h"
#include "linetest/menus.h"
#include "linetest/platform/lt_os.h"
#include "linetest/ui.h"

namespace {

// Checks the memory card at two depths. The automatic result only mounts the card and opens its
// block device, while the interactive item goes on to read the capacity and then write, reread and
// compare a pattern file. Each stage runs only if the one before it succeeded, and the verdict
// stays a failure until the comparison matches. The interactive item unmounts at its end on every
// path.
constexpr const char* kBlockDevice = "/dev/block/mmcblk1p1";
constexpr const char* kMountPoint = "/sdcard";
constexpr const char* kMount = "mount -t vfat /dev/block/mmcblk1p1  /sdcard";
constexpr const char* kUnmount = "umount /sdcard";
constexpr const char* kTestFile = "/sdcard/test.txt";
constexpr int kPatternBytes = 512;
// Owner and group only; never through a link someone left on the card.
constexpr int kTestFileMode = 0660;

// The mount command's result is ignored; what decides is whether the block device then opens for
// reading and writing.
bool CardOpens() {
  lt_os_system(kMount);
  int fd = lt_os_open(kBlockDevice, O_RDWR, 0);
  if (fd < 0) return false;
  lt_os_close(fd);
  return true;
}

// Capacity of the mounted card in MB; false when the statistics are not there.
bool CapacityMb(long long* mb) {
  // Multiplies in 64 bits before dividing, and the division drops the fraction: 1000000 blocks of
  // 4096 bytes are 4096000000 bytes, shown as 3906 MB.
  uint64_t blocks = 0, block_size = 0;
  if (lt_os_statfs(kMountPoint, &blocks, &block_size) != 0) return false;
  *mb = static_cast<long long>(blocks * block_size / (1024 * 1024));
  return true;
}

bool WriteAndReadBack() {
  const char* me = "sdcard_rw";
  unsigned char pattern[kPatternBytes], back[kPatternBytes];
  // The bytes run 0 to 255 twice, so each byte value is written.
  for (int i = 0; i < kPatternBytes; ++i) pattern[i] = static_cast<unsigned char>(i % 256);
  int fd = lt_os_open(kTestFile, O_RDWR | O_CREAT | O_NOFOLLOW, kTestFileMode);
  if (fd < 0) {
    LT_LOGD("[%s]: create %s fail\n", me, kTestFile);
    return false;
  }
  bool ok = true;
  // A short write counts as a failure too, not only an error return.
  if (lt_os_write(fd, pattern, sizeof pattern) != kPatternBytes) {
    LT_LOGD("[%s]: write data error\n", me);
    ok = false;
  }
  lt_os_close(fd);
  // Read back through a fresh descriptor: from the start of the file.
  fd = ok ? lt_os_open(kTestFile, O_RDONLY | O_NOFOLLOW, 0) : -1;
  // After a failed write fd is -1 and ok is false, so the read, its log line and the second close
  // are all skipped.
  if (ok && (fd < 0 || lt_os_read(fd, back, sizeof back) != kPatternBytes || memcmp(back, pattern, sizeof back) != 0)) {
    LT_LOGD("[%s]: read data error\n", me);
    ok = false;
  }
  if (fd >= 0) lt_os_close(fd);
  return ok;
}

}  // namespace

int sdcard_auto_result(void) { return CardOpens() ? TEST_RESULT_PASS : TEST_RESULT_FAIL; }

int test_sdcard_start(void) {
  ui_clear_screen();
  ui_draw_title("> test sdcard");
  ui_set_color(0);
  int row = ui_draw_text_at(2, 0, "start memory card test\xEF\xBC\x9A");
  fb_present();
  int verdict = TEST_RESULT_FAIL;
  long long mb = 0;
  if (!CardOpens()) {
    ui_set_color(2);
    row = ui_draw_text_at(row, 0, "No memory card");
  } else {
    ui_set_color(4);
    row = ui_draw_text_at(row, 0, "Detection of memory card");
    fb_present();
    if (!CapacityMb(&mb)) {
      ui_set_color(2);
      row = ui_draw_text_at(row, 0, "The failure of capacity detection!");
    } else {
      char line[48];
      row = ui_draw_text_at(row, 0, "Memory card capacity:");
      snprintf(line, sizeof line, "%lld MB", mb);
      row = ui_draw_text_at(row, 0, line);
      fb_present();
      if (WriteAndReadBack()) {
        row = ui_draw_text_at(row, 0, "RW OK!");
        verdict = TEST_RESULT_PASS;
      } else {
        ui_set_color(2);
        row = ui_draw_text_at(row, 0, "RW FAIL!");
      }
    }
  }
  fb_present();
  lt_os_system(kUnmount);
  ui_set_color(verdict == TEST_RESULT_PASS ? 4 : 2);
  ui_draw_text_at(row, 0, verdict == TEST_RESULT_PASS ? "passed!" : "failed!");
  fb_present();
  lt_os_sleep_ms(50);
  return verdict;
}
