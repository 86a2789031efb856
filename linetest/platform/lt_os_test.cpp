/*
 * Checks the operating-system layer from outside: phone paths go in through the lt_os calls, and
 * the effects are read back as plain files in the device root or its .host folder. Tests of the
 * layer run inside the test process on one shared root, so they keep to file names of their own or
 * compare a log with the text read before the call. Tests of starting the tool make a scratch
 * root, run the binary as a child and judge it by exit status, captured output or draw log. The
 * time scale is shared by the process as well, so the tests that raise it set it back to 1.
 */
#include "linetest/platform/lt_os.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fb.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <semaphore.h>

#include "linetest/testing/device_root.h"
#include "linetest/testing/tool_process.h"
#include "platform/android/device_root.h"

#include <thread>

namespace {

const lt_device_root& Root() { return lt_test_process_root(); }

// Asks for the shared root before each test body, so that the root is in place before the first
// lt_os call, whichever test is run first or alone.
class LinetestOs : public ::testing::Test {
 protected:
  void SetUp() override { Root(); }
};

TEST_F(LinetestOs, PutsEveryPathUnderTheRootAndRefusesEscapes) {
  char out[512];
  ASSERT_EQ(lt_os_path("/productinfo/engtest.db", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), Root().dir + "/productinfo/engtest.db");
  EXPECT_EQ(lt_os_path("relative/path", out, sizeof out), -1);
  EXPECT_EQ(lt_os_path("/sys/../../etc/passwd", out, sizeof out), -1);
  // A ".." as the last component counts as well, though this one would still end inside the root.
  EXPECT_EQ(lt_os_path("/sys/board_properties/virtualkeys.a/..", out, sizeof out), -1);
  EXPECT_EQ(lt_os_path("/data/file..name", out, sizeof out), 0);  // dots inside a name are fine
  // The size limit applies to the prefixed result, not to the two characters passed in: root, "/x"
  // and the closing zero byte do not fit in 4 bytes.
  EXPECT_EQ(lt_os_path("/x", out, 4), -1);
  // Opening goes through the same refusal, so an escaping path gives a negative descriptor instead
  // of a file beside the root.
  EXPECT_LT(lt_os_open("/../escape", O_RDONLY, 0), 0);
}

TEST_F(LinetestOs, ProgramRefusesToStartWithoutItsRoot) {
  lt_device_root scratch;
  ASSERT_TRUE(lt_root_make(&scratch));
  std::string out = scratch.parent + "/out.txt";
  // A null root stands for a start without LINETEST_ROOT. The output file lies in the scratch
  // parent, beside the root, so capturing it does not change the root.
  EXPECT_EQ(lt_run_and_wait(LINETEST_BIN, nullptr, out), 2);
  EXPECT_NE(lt_read_file(out).find("LINETEST_ROOT"), std::string::npos);
  EXPECT_EQ(lt_run_and_wait(LINETEST_BIN, "relative/root", out), 2);
  lt_root_remove(&scratch);
}

// A root that is "/", relative, holds "..", or reaches "/" through a link would put
// the tool's writes (and the shell stand-in's removals) on the machine itself.
TEST(LinetestRoot, RefusesEveryRootThatIsNotAPlainDirectoryBelowSlash) {
  lt_device_root scratch;
  ASSERT_TRUE(lt_root_make(&scratch));
  const std::string link_to_slash = scratch.parent + "/to-slash";
  const std::string link_to_root = scratch.parent + "/to-root";
  ASSERT_EQ(symlink("/", link_to_slash.c_str()), 0);
  ASSERT_EQ(symlink(scratch.dir.c_str(), link_to_root.c_str()), 0);
  ASSERT_TRUE(lt_write_file(scratch.parent + "/plain-file", "x"));
  char resolved[PATH_MAX];
  // The check hands back the resolved path, and the temporary folder may itself be reached through
  // a link, so accepted rows are compared with the real path and not with scratch.dir.
  ASSERT_NE(realpath(scratch.dir.c_str(), resolved), nullptr);
  // Rows are refused for their text as well as for their target: "<dir>/data/.." would lead back
  // to the accepted root and still fails for its ".." component, while a trailing slash or a link
  // to the root passes and yields the same resolved path.
  struct Case {
    std::string root;
    bool taken;
  } cases[] = {
      {"/", false},
      {"//", false},
      {"/.", false},
      {"", false},
      {"relative/root", false},
      {"root", false},
      {scratch.dir + "/..", false},
      {scratch.dir + "/../root", false},
      {scratch.dir + "/data/..", false},
      {link_to_slash, false},
      {link_to_slash + "/", false},
      {scratch.parent + "/plain-file", false},
      {scratch.parent + "/missing", false},
      {scratch.dir, true},
      {scratch.dir + "/", true},
      {link_to_root, true},  // a link to a real root is that root
      {scratch.dir + "/..data", false},  // missing, but a name with dots is no escape
  };
  for (const auto& c : cases) {
    char out[PATH_MAX] = "";
    EXPECT_EQ(device_root_check(c.root.c_str(), out, sizeof out), c.taken ? 0 : -1) << c.root;
    if (c.taken) {
      EXPECT_STREQ(out, resolved) << c.root;
    }
  }
  // A null root is refused like an empty one. The resolved path serves as the output buffer here,
  // which is possible only after the loop has finished comparing with it.
  EXPECT_EQ(device_root_check(nullptr, resolved, sizeof resolved), -1);
  lt_root_remove(&scratch);
}

// An empty root would show nothing and wait for keys for ever: the tool says what is missing.
TEST(LinetestRoot, ProgramEndsWithAClearMessageOnARootWithoutFramebufferOrKeys) {
  lt_device_root scratch;
  ASSERT_TRUE(lt_root_make(&scratch));
  const std::string out = scratch.parent + "/out.txt";
  const std::string empty = scratch.parent + "/empty";
  ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
  // Exit status 2 is also what a refused root gives, so the message has to be checked to tell the
  // two apart.
  EXPECT_EQ(lt_run_and_wait(LINETEST_BIN, empty.c_str(), out), 2);
  EXPECT_NE(lt_read_file(out).find("no framebuffer file /dev/graphics/fb0"), std::string::npos) << lt_read_file(out);
  EXPECT_EQ(lt_run_and_wait(LINETEST_BIN, scratch.dir.c_str(), out), 2);  // a framebuffer, but no keys
  EXPECT_NE(lt_read_file(out).find("no input device"), std::string::npos) << lt_read_file(out);
  lt_root_remove(&scratch);
}

TEST(LinetestRoot, ProgramRefusesARootHoldingDotDotAndMakesNothingBesideIt) {
  lt_device_root scratch;
  ASSERT_TRUE(lt_root_make(&scratch));
  // The folder must exist, so that "<root>/sub/.." names a real directory and the refusal cannot
  // come from a missing path.
  ASSERT_EQ(mkdir((scratch.dir + "/sub").c_str(), 0755), 0);
  const std::string out = scratch.parent + "/out.txt";
  // "<root>/sub/.." names the root, "<root>/.." its parent: both refused, nothing written.
  for (const std::string& root : {scratch.dir + "/sub/..", scratch.dir + "/.."}) {
    std::vector<std::string> before = lt_list_tree(scratch.parent);
    EXPECT_EQ(lt_run_and_wait(LINETEST_BIN, root.c_str(), out), 2) << root;
    EXPECT_NE(lt_read_file(out).find("LINETEST_ROOT"), std::string::npos) << lt_read_file(out);
    std::vector<std::string> after = lt_list_tree(scratch.parent);
    // The captured output is taken out of both lists: it is absent before the first run but
    // present before the second, and it is the test's own file, not something the tool made.
    after.erase(std::remove(after.begin(), after.end(), "out.txt"), after.end());
    before.erase(std::remove(before.begin(), before.end(), "out.txt"), before.end());
    EXPECT_EQ(after, before) << root;
  }
  lt_root_remove(&scratch);
}

// The README's way of running the tool by hand: the script makes a root the tool
// starts under, and its key presses move the menu.
TEST(LinetestRoot, ScriptMadeRootRunsTheToolAndTakesKeys) {
  lt_device_root scratch;
  ASSERT_TRUE(lt_root_make(&scratch));
  const std::string script = std::string(LINETEST_TESTDATA) + "/../tools/make-linetest-root";
  const std::string root = scratch.parent + "/by-hand";
  ASSERT_EQ(system((script + " " + root + " > /dev/null").c_str()), 0);
  // A second run on the same folder must fail, or the script would overwrite the state of a root
  // that is in use.
  EXPECT_NE(system((script + " " + root + " 2> /dev/null").c_str()), 0) << "made over a root in use";
  EXPECT_NE(system((script + " /tmp/a/../b 2> /dev/null").c_str()), 0);
  lt_tool_process tool;
  ASSERT_TRUE(lt_tool_start(&tool, LINETEST_BIN, root, scratch.parent + "/out.txt"));
  struct Seen {
    std::string log, text;
  } menu{root + "/.host/draw.log", "wait-key"};
  // Captures nothing, so it can be passed as a plain function; the log path and the text to look
  // for travel through the void pointer.
  auto drawn = [](void* a) {
    auto* s = static_cast<Seen*>(a);
    return lt_read_file(s->log).find(s->text) != std::string::npos;
  };
  // The menu must be on screen before the key is sent: a reader gets the events that follow its
  // opening of the device, so an earlier key press would be lost.
  EXPECT_TRUE(lt_wait_until(drawn, &menu, 20000)) << lt_read_file(scratch.parent + "/out.txt");
  ASSERT_EQ(system((script + " key " + root + " 114").c_str()), 0);  // down
  Seen second{menu.log, "fill 0 105 480 141 #c98fb6ff"};  // the highlight band on the second row
  EXPECT_TRUE(lt_wait_until(drawn, &second, 20000)) << lt_read_file(menu.log);
  // The tool is stopped before its root is removed, as it still has files there in use.
  lt_tool_stop(&tool);
  lt_root_remove(&scratch);
}

// The items' remaining platform contacts, each answered under the root.
TEST_F(LinetestOs, DirectoriesLinksModesAndLibrariesStayUnderTheRoot) {
  EXPECT_EQ(lt_os_mkdir("/data/osdir", 0770), 0);
  struct stat st;
  ASSERT_EQ(stat((Root().dir + "/data/osdir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(lt_os_mkdir("/data/../osdir", 0770), -1);
  // The target does not exist, which does not matter: reading a link returns its text without
  // visiting it.
  ASSERT_EQ(symlink("card3", (Root().dir + "/data/oslink").c_str()), 0);
  char target[16] = "";
  // The result is the length of "card3", 5, with no closing zero byte counted, hence the string
  // built from an explicit length below.
  EXPECT_EQ(lt_os_readlink("/data/oslink", target, sizeof target), 5);
  EXPECT_EQ(std::string(target, 5), "card3");
  // A link is never followed by a mode change: the file beside the root keeps its mode.
  const std::string outside = Root().parent + "/outside-mode";
  ASSERT_TRUE(lt_write_file(outside, "x"));
  ASSERT_EQ(chmod(outside.c_str(), 0600), 0);
  ASSERT_EQ(symlink(outside.c_str(), (Root().dir + "/data/modelink").c_str()), 0);
  EXPECT_EQ(lt_os_chmod("/data/modelink", 0666), -1);
  ASSERT_EQ(stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Created with exactly its mode, whatever the umask; an existing file is left alone.
  mode_t old_mask = umask(0077);
  // With the umask at 0077 a plain creation with 0660 would end up as 0600, so finding 0660 shows
  // that the mode was set regardless of the mask.
  EXPECT_EQ(lt_os_create("/data/created", 0660), 0);
  // The umask belongs to the whole process, so it is restored before anything else creates a file.
  umask(old_mask);
  ASSERT_EQ(stat((Root().dir + "/data/created").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  ASSERT_TRUE(lt_write_file(Root().dir + "/data/created", "kept"));
  // An existing file counts as success, and its contents must survive: creation here must not
  // truncate.
  EXPECT_EQ(lt_os_create("/data/created", 0600), 0);
  EXPECT_EQ(lt_read_file(Root().dir + "/data/created"), "kept");
  EXPECT_EQ(lt_os_dlopen("/system/lib/hw/none.so"), nullptr);
  EXPECT_EQ(lt_os_dlopen("/../../usr/lib/none.so"), nullptr);
}

TEST_F(LinetestOs, FileSystemSizesAndFlushesNeverReachTheMachine) {
  ASSERT_EQ(mkdir((Root().dir + "/osmnt").c_str(), 0755), 0);
  uint64_t blocks = 0, size = 0;
  EXPECT_EQ(lt_os_statfs("/osmnt", &blocks, &size), -1);  // no answer scripted: no size
  // The line for another path comes first, so an answer of 1953024 blocks shows that the lookup
  // matches the path and does not just take the first line.
  ASSERT_TRUE(lt_write_file(Root().dir + "/.host/statfs", "/other 1 1\n/osmnt 1953024 4096\n"));
  ASSERT_EQ(lt_os_statfs("/osmnt", &blocks, &size), 0);
  EXPECT_EQ(blocks, 1953024u);
  EXPECT_EQ(size, 4096u);
  EXPECT_EQ(lt_os_statfs("/osmissing", &blocks, &size), -1);
  // The log is shared with whatever ran earlier in this process, so the test expects one added
  // line, not a fixed content.
  std::string before = lt_read_file(Root().dir + "/.host/sync.log");
  lt_os_sync();
  EXPECT_EQ(lt_read_file(Root().dir + "/.host/sync.log"), before + "sync\n");
}

TEST_F(LinetestOs, WaitsOnASemaphoreForAToolTimeLimit) {
  sem_t sem;
  ASSERT_EQ(sem_init(&sem, 0, 0), 0);
  lt_os_set_time_scale(1000);
  // The count is still 0, so this wait can end only by its limit: 50 tool ms at scale 1000 are
  // 0.05 ms of real time.
  EXPECT_EQ(lt_os_sem_wait(&sem, 50), -1);  // 50 tool ms: at once
  sem_post(&sem);
  EXPECT_EQ(lt_os_sem_wait(&sem, 50), 0);
  // Back to real speed, so that the hundred-year limit below is not divided by 1000 and stays past
  // 2038.
  lt_os_set_time_scale(1);
  // A limit past 2038 (the end of a 32-bit time_t) still waits for the post; wrapped
  // round into the past it gave up at once.
  std::thread poster([&sem] {
    // The delay gives the waiter time to block first; a wait that gave up at once would return -1
    // before the post.
    usleep(100 * 1000);
    sem_post(&sem);
  });
  // Starting with a 64-bit 100 keeps the whole product in 64 bits: it is 3,153,600,000,000 ms, far
  // beyond a 32-bit int.
  EXPECT_EQ(lt_os_sem_wait(&sem, int64_t{100} * 365 * 24 * 3600 * 1000), 0);
  // The thread must be done with the semaphore before it is destroyed.
  poster.join();
  sem_destroy(&sem);
}

TEST_F(LinetestOs, FramebufferStandInReportsAPaddedStrideAndAOnePageDevice) {
  const std::string info = Root().dir + "/.host/fb0.info";
  // A row of 480 pixels at 2 bytes needs 960 bytes, so 1024 leaves 64 bytes of padding; code that
  // computes the stride from the width would go wrong here.
  ASSERT_TRUE(lt_write_file(info, "line_length 1024\npages 1\n"));
  int fd = lt_os_open("/dev/graphics/fb0", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  fb_fix_screeninfo fix;
  fb_var_screeninfo var;
  ASSERT_EQ(lt_os_ioctl(fd, FBIOGET_FSCREENINFO, &fix), 0);
  ASSERT_EQ(lt_os_ioctl(fd, FBIOGET_VSCREENINFO, &var), 0);
  EXPECT_EQ(fix.line_length, 1024u);
  EXPECT_EQ(fix.smem_len, 1024u * 800u);
  EXPECT_EQ(var.yres_virtual, 800u);
  // The visible part would be rows 800 to 1599, but the single page ends at row 799.
  var.yoffset = 800;  // no second page to pan to
  EXPECT_EQ(lt_os_ioctl(fd, FBIOPUT_VSCREENINFO, &var), -1);
  lt_os_close(fd);
  unlink(info.c_str());
}

TEST_F(LinetestOs, FramebufferRequestsAreAnsweredAndPansRecorded) {
  int fd = lt_os_open("/dev/graphics/fb0", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  fb_fix_screeninfo fix;
  fb_var_screeninfo var;
  ASSERT_EQ(lt_os_ioctl(fd, FBIOGET_FSCREENINFO, &fix), 0);
  ASSERT_EQ(lt_os_ioctl(fd, FBIOGET_VSCREENINFO, &var), 0);
  EXPECT_EQ(var.xres, 480u);
  EXPECT_EQ(var.yres, 800u);
  EXPECT_EQ(var.yres_virtual, 1600u);
  EXPECT_EQ(var.bits_per_pixel, 16u);
  EXPECT_EQ(fix.line_length, 960u);
  EXPECT_EQ(fix.smem_len, 480u * 800u * 2u * 2u);
  // The last allowed pan: 800 plus the 800 visible rows is exactly the virtual height of 1600. An
  // offset of 1600 would need 2400 rows and is refused below.
  var.yoffset = 800;
  ASSERT_EQ(lt_os_ioctl(fd, FBIOPUT_VSCREENINFO, &var), 0);
  EXPECT_EQ(lt_read_file(Root().dir + "/.host/fb0.var"), "yoffset 800\n");
  var.yoffset = 1600;  // past the second page
  EXPECT_EQ(lt_os_ioctl(fd, FBIOPUT_VSCREENINFO, &var), -1);
  void* mem = lt_os_mmap(fix.smem_len, fd);
  ASSERT_NE(mem, nullptr);
  lt_os_munmap(mem, fix.smem_len);
  lt_os_close(fd);
}

TEST_F(LinetestOs, InputDevicesGiveEveryReaderEveryEventAfterItOpened) {
  ASSERT_TRUE(lt_add_input_device(Root(), "event7", "sprd-keypad", {{ABS_MT_POSITION_X, 0, 719}}));
  ASSERT_TRUE(lt_send_event(Root(), "event7", EV_KEY, 114, 1));  // before anybody opened: not seen
  int a = lt_os_open("/dev/input/event7", O_RDONLY, 0);
  int b = lt_os_open("/dev/input/event7", O_RDONLY, 0);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  // Nothing is ready although an event was sent before, so opening starts a reader at the end of
  // the queued events. The zero limit makes this a check, not a wait.
  EXPECT_EQ(lt_os_poll(p, 2, 0), 0);
  ASSERT_TRUE(lt_send_event(Root(), "event7", EV_KEY, 116, 1));
  EXPECT_EQ(lt_os_poll(p, 2, 1000), 2);
  // Both readers must receive the same event; one reading it must not use it up for the other.
  for (int fd : {a, b}) {
    // Events have the 16-byte layout of a 32-bit kernel: 8 bytes of time, type at 8, code at 10,
    // value at 12. Raw bytes are used because input_event is larger on a 64-bit host. The code is
    // little-endian, so 116 arrives as 116 and 0.
    unsigned char raw[16];
    ASSERT_EQ(lt_os_read(fd, raw, 16), 16);
    EXPECT_EQ(raw[10] | (raw[11] << 8), 116);
  }
  char name[64] = "";
  // The request returns the bytes copied: 11 characters and the closing zero byte.
  EXPECT_EQ(lt_os_ioctl(a, EVIOCGNAME(sizeof name), name), 12);
  EXPECT_STREQ(name, "sprd-keypad");
  input_absinfo abs{};
  EXPECT_EQ(lt_os_ioctl(a, EVIOCGABS(ABS_MT_POSITION_X), &abs), 0);
  EXPECT_EQ(abs.maximum, 719);
  lt_os_close(a);
  lt_os_close(b);
}

TEST_F(LinetestOs, PollWakesWhenAnEventArrivesLater) {
  ASSERT_TRUE(lt_add_input_device(Root(), "event8", "late"));
  int fd = lt_os_open("/dev/input/event8", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  // The device is opened before the thread starts, so the event is seen whether it is written
  // before or during the poll; the 10 seconds are only an upper bound.
  std::thread writer([] { lt_send_event(Root(), "event8", EV_KEY, 115, 1); });
  pollfd p = {fd, POLLIN, 0};
  EXPECT_EQ(lt_os_poll(&p, 1, 10000), 1);
  writer.join();
  lt_os_close(fd);
}

TEST_F(LinetestOs, ConsoleModeSwitchesAreRecorded) {
  int fd = lt_os_open("/dev/tty0", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  std::string before = lt_read_file(Root().dir + "/.host/tty0.log");
  // This request takes the mode as the argument's own value, not as a pointer to it, hence the
  // cast number.
  EXPECT_EQ(lt_os_ioctl(fd, 0x4B3A /* KDSETMODE */, reinterpret_cast<void*>(1)), 0);
  EXPECT_EQ(lt_os_ioctl(fd, 0x4B3A, reinterpret_cast<void*>(0)), 0);
  EXPECT_EQ(lt_os_ioctl(fd, 0x4B3A, reinterpret_cast<void*>(7)), -1);
  // Exactly two lines are added, so the refused mode 7 leaves no record.
  EXPECT_EQ(lt_read_file(Root().dir + "/.host/tty0.log"), before + "KDSETMODE KD_GRAPHICS\nKDSETMODE KD_TEXT\n");
  lt_os_close(fd);
}

TEST_F(LinetestOs, ShellStandInActsUnderTheRootAndRecordsEveryCall) {
  // The rows run in order and build on each other: g.txt is copied from x/f.txt before x is
  // removed, and q.txt is written by echo before cat appends to it. A status of 127 means the line
  // was refused, 1 that a known command failed.
  struct Case {
    const char* cmd;
    int status;
  } cases[] = {
      {"mkdir -p /data/slog/x", 0},
      {"echo hello world > /data/slog/x/f.txt", 0},
      {"cp /data/slog/x/f.txt /data/slog/g.txt", 0},
      {"chmod 640 /data/slog/g.txt", 0},
      {"cat /data/slog/g.txt", 0},
      {"rm -rf /data/slog/x", 0},
      {"rm /data/none", 1},
      {"rm -f /data/none", 0},
      {"reboot", 127},
      {"dd if=/dev/zero of=/dev/block/mmcblk0", 127},
      {"rm -rf /../../tmp", 127},
      {"echo x; rm -rf /", 127},
      {"chmod 777 relative", 127},
      // The one tokenizer: quoted runs are one word; other shell syntax is refused.
      {"echo -n \"a  b\" > /data/slog/q.txt", 0},
      {"cat /data/slog/g.txt >> /data/slog/q.txt", 0},
      {"echo x>/data/slog/r.txt", 127},
      {"echo x > /data/slog/r.txt &", 127},
      {"echo $HOME > /data/slog/r.txt", 127},
      {"echo `id` > /data/slog/r.txt", 127},
      {"echo 'x' > /data/slog/r.txt", 127},
      {"echo \"open > /data/slog/r.txt", 127},
      {"rm -rf /data/slog/x && reboot", 127},
      {"cat /data/slog/g.txt | sh", 127},
      {"insmod /none.ko; tinymix -D 0 1 1", 1},  // lists of the hardware tools only; card 0 missing
      {"insmod /none.ko; rm -rf /data", 127},
  };
  for (const auto& c : cases) EXPECT_EQ(lt_os_system(c.cmd), c.status) << c.cmd;
  EXPECT_EQ(lt_read_file(Root().dir + "/data/slog/g.txt"), "hello world\n");
  // The quoted run keeps its two blanks, and "-n" leaves out the newline, so the appended text
  // follows directly after "b".
  EXPECT_EQ(lt_read_file(Root().dir + "/data/slog/q.txt"), "a  bhello world\n");
  // Each line that names r.txt is refused in the tokenizer or before its command runs, so not even
  // an empty file may be left.
  EXPECT_FALSE(lt_file_exists(Root().dir + "/data/slog/r.txt"));
  // The list "insmod /none.ko; rm -rf /data" is checked as a whole before its first command runs;
  // rm is not allowed in lists, so nothing of it is carried out.
  EXPECT_TRUE(lt_file_exists(Root().dir + "/data"));
  EXPECT_FALSE(lt_file_exists(Root().dir + "/data/slog/x"));
  struct stat st;
  ASSERT_EQ(stat((Root().dir + "/data/slog/g.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::string log = lt_read_file(Root().dir + "/.host/shell.log");
  // Refused commands are logged too, with their status, so a test can see what was asked for.
  EXPECT_NE(log.find("reboot => 127\n"), std::string::npos);
  EXPECT_NE(log.find("mkdir -p /data/slog/x => 0\n"), std::string::npos);
}

TEST_F(LinetestOs, SleepsTimeOutsAndTheClockShareOneScale) {
  lt_os_set_time_scale(1000);
  // Real time is taken from the steady clock, which the tool's scale does not touch.
  auto t0 = std::chrono::steady_clock::now();
  int64_t w0 = lt_os_wall_ms();
  lt_os_sleep_ms(2000);  // two tool seconds: 2 ms real
  int64_t w1 = lt_os_wall_ms();
  auto real = std::chrono::steady_clock::now() - t0;
  // The bound leaves a slow machine ample room over the expected 2 ms, yet a sleep that ignored
  // the scale would take 2000 ms and fail.
  EXPECT_LT(real, std::chrono::milliseconds(1000));
  EXPECT_GE(w1 - w0, 2000);
  EXPECT_EQ(lt_os_real_ms(5000), 5);
  lt_os_set_time_scale(1);
  EXPECT_EQ(lt_os_real_ms(5000), 5000);
  // The wall clock gained about two seconds on real time during the fast stretch. Going back to
  // scale 1 must keep that lead, since a clock that fell back to real time would read less than
  // w1.
  EXPECT_GE(lt_os_wall_ms(), w1);  // changing the scale never turns the clock back
}

}  // namespace
