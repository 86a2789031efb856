// The log capture thread in-process, against a diagnostic device that is a plain
// file under the test's root: at the end of the data it must wait, not spin.
#include "linetest/items/cp2_log.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <string>

#include "linetest/items/items.h"
#include "linetest/platform/lt_os.h"
#include "linetest/testing/device_root.h"

namespace {

int64_t CpuMs(clockid_t c) {
  timespec ts;
  clock_gettime(c, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

TEST(Cp2LogCapture, WaitsAtTheEndOfTheDataInsteadOfSpinning) {
  const lt_device_root& root = lt_test_process_root();
  lt_write_props(root, "ro.modem.wcn.enable=1\nro.modem.wcn.diag=/dev/slog_wcn\n");
  ASSERT_TRUE(lt_write_file(root.dir + "/dev/slog_wcn", "wcn: up\n"));
  lt_os_set_time_scale(20);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, test_get_cp2_log, nullptr), 0);
  pthread_detach(t);  // the capture never ends; the test process does
  const std::string dir = root.dir + "/data/slog/factorytestlog";
  ASSERT_TRUE(lt_wait_until([](void* d) {
    auto* dir = static_cast<std::string*>(d);
    for (const auto& f : lt_list_tree(*dir))
      if (lt_read_file(*dir + "/" + f) == "wcn: up\n") return true;
    return false;
  }, const_cast<std::string*>(&dir), 20000));
  clockid_t cpu;
  ASSERT_EQ(pthread_getcpuclockid(t, &cpu), 0);
  // Over half a second with nothing to read, a spinning copy burns about all of it.
  int64_t cpu0 = CpuMs(cpu), wall0 = CpuMs(CLOCK_MONOTONIC);
  while (CpuMs(CLOCK_MONOTONIC) - wall0 < 500) {
    timespec pause = {0, 50 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  EXPECT_LT(CpuMs(cpu) - cpu0, 100);
}

TEST(Cp2LogCapture, NamesFilesByTheToolClockUnderTheLogDirectory) {
  lt_test_process_root();
  char name[128];
  ASSERT_EQ(cp2_log_make_path(name, 1), 0);
  std::string n = name;
  ASSERT_EQ(n.rfind("/data/slog/factorytestlog/mmi_cp2-20", 0), 0u) << n;
  EXPECT_EQ(n.size(), std::string("/data/slog/factorytestlog/mmi_cp2-2026-12-21-22-05-00.log").size()) << n;
}

}  // namespace
