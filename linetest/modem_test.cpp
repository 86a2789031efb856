/*
 * Runs the line reader, the sender, the field parser and the start-up routine against a fake modem
 * placed at dev/stty_w1 under the test root. The fixture clears the module's global state, starts
 * the fake, opens the channel and speeds up tool time, so that time-outs last milliseconds. A test
 * scripts an answer for a command, sends it, and checks the return value, the copied text or the
 * list of commands received. The start-up tests call modem_init_thread directly, so its texts are
 * settled when the call returns.
 */
#include "linetest/modem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "linetest/platform/lt_os.h"
#include "linetest/testing/device_root.h"
#include "linetest/testing/fake_modem.h"

namespace {

class Modem : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = &lt_test_process_root();
    // The module's state is global to the process, so descriptors and texts of an earlier test
    // would otherwise carry over.
    modem_reset_for_test();
    ASSERT_TRUE(lt_modem_start(&modem_, root_->dir + "/dev/stty_w1"));
    fd_ = lt_os_open("/dev/stty_w1", O_RDWR, 0);
    ASSERT_GE(fd_, 0);
    lt_os_set_time_scale(100);  // the 5 s default wait is 50 ms real
  }
  void TearDown() override {
    lt_os_set_time_scale(1);
    lt_os_close(fd_);
    lt_modem_stop(&modem_);
  }
  const lt_device_root* root_ = nullptr;
  lt_fake_modem modem_;
  int fd_ = -1;
};

TEST_F(Modem, EmptyLineThenOkReturnsZero) {
  lt_modem_script(&modem_, "AT", "\r\n\r\nOK\r\n");
  // The result is 0 because no answer text came before OK, not because 0 is a status code.
  EXPECT_EQ(modem_send_at(fd_, "AT", nullptr, 0, 0), 0);
  EXPECT_EQ(lt_modem_received(&modem_), std::vector<std::string>{"AT"});
}

TEST_F(Modem, AnswerTextIsCopiedWithoutLineEnds) {
  lt_modem_script(&modem_, "AT+CGMR", "\r\nW1234.5678\r\n\r\nOK\r\n");
  char resp[1024];
  EXPECT_EQ(modem_send_at(fd_, "AT+CGMR", resp, sizeof resp, 0), 10);
  EXPECT_STREQ(resp, "W1234.5678");
}

// Covers words such as ERROR or OK inside longer text, error results with and without a code, and
// a trailing blank after OK. A positive result is the text's length: "+CGMR: NO_ERROR_BUILD" has
// 21 characters.
TEST_F(Modem, FinalLineDecidesNotWordsInsideText) {
  struct Case {
    const char* answer;
    int result;
    const char* text;
  } cases[] = {
      {"\r\n+CGMR: NO_ERROR_BUILD\r\nOK\r\n", 21, "+CGMR: NO_ERROR_BUILD"},
      {"\r\nBOOKED\r\nOK\r\n", 6, "BOOKED"},
      {"\r\n+CME ERROR: 10\r\n", -1, ""},
      {"\r\nNO CARRIER\r\n", -1, ""},
      {"\r\nERROR\r\n", -1, ""},
      {"\r\nOK \r\n", 0, ""},
  };
  for (const auto& c : cases) {
    lt_modem_script(&modem_, "AT+EUICC?", c.answer);
    char resp[128];
    EXPECT_EQ(modem_send_at(fd_, "AT+EUICC?", resp, sizeof resp, 0), c.result) << c.answer;
    // The text is compared just for answers that carry some.
    if (c.result > 0) {
      EXPECT_STREQ(resp, c.text);
    }
  }
  EXPECT_EQ(at_final_result("OKAY"), 0);
  EXPECT_EQ(at_final_result("+CMS ERROR: 500"), -1);
}

TEST_F(Modem, PromptCountsAsALine) {
  char line[] = "> ";
  // The end found is the string's NUL, two characters in, as there is no line break to point at.
  EXPECT_EQ(at_find_line_end(line), line + 2);
  char text[] = ">  x";
  EXPECT_EQ(at_find_line_end(text), nullptr);
  lt_modem_script(&modem_, "AT+CMGS=1", "\r\n> ");
  lt_modem_script(&modem_, "text", "\r\nOK\r\n");
  char resp[64];
  // The prompt is the only answer line; then the sender waits for a final line that
  // comes only after the next command: that wait has a limit too.
  EXPECT_EQ(modem_send_at(fd_, "AT+CMGS=1", resp, sizeof resp, 1), -1);
  // The prompt was copied before the wait ran out, so it is present despite the -1.
  EXPECT_STREQ(resp, "> ");
}

TEST_F(Modem, SilentModemFailsAfterTheDefaultWait) {
  lt_modem_script(&modem_, "AT+SFUN=2", "");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(modem_send_at(fd_, "AT+SFUN=2", nullptr, 0, 0), -1);
  auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound sits a little under the expected 50 ms to allow for timer rounding. The upper
  // bound is below the unscaled 5 s, so it also shows that the time scale took effect.
  EXPECT_GE(took, std::chrono::milliseconds(45));  // 5 s of tool time at scale 100
  EXPECT_LT(took, std::chrono::milliseconds(3000));
}

TEST_F(Modem, ModemThatStopsMidAnswerFailsInsteadOfHanging) {
  lt_modem_script(&modem_, "AT+SGMR=0,0,3,0", "\r\nBIT0:Pass");  // no line end, no final line
  char resp[512];
  // The piece without a line end is kept while the reader waits for more, and the 2 s limit, 20 ms
  // real, then ends the call.
  EXPECT_EQ(modem_send_at(fd_, "AT+SGMR=0,0,3,0", resp, sizeof resp, 2), -1);
}

TEST_F(Modem, AnswerLargerThanTheBufferFails) {
  lt_modem_script(&modem_, "AT+CGMR", "\r\n0123456789\r\nOK\r\n");
  // One byte short: ten characters and the NUL need 11.
  char resp[10];
  EXPECT_EQ(modem_send_at(fd_, "AT+CGMR", resp, sizeof resp, 0), -1);
  char fits[11];
  // The failed call above left its OK unread. Getting 10 here, not 0, also shows that such
  // leftovers are dropped before sending.
  EXPECT_EQ(modem_send_at(fd_, "AT+CGMR", fits, sizeof fits, 0), 10);
}

TEST_F(Modem, NoChannelOrCommandFails) {
  EXPECT_EQ(modem_send_at(-1, "AT", nullptr, 0, 0), -1);  // the default channel is not open
  EXPECT_EQ(modem_send_at(fd_, nullptr, nullptr, 0, 0), -1);
}

TEST_F(Modem, FieldsParseAfterThePrefix) {
  // An array, not a literal pointer, because the parser writes NULs over the commas.
  char line[] = "+SPVLOOP: 0, 1,255";
  char* cursor = line;
  // -9 occurs nowhere in the line, so a value that was not parsed would stand out.
  int a = -9, b = -9, c = -9, d = -9;
  ASSERT_EQ(at_resp_skip_prefix(&cursor), 0);
  EXPECT_EQ(at_resp_next_int(&cursor, &a), 0);
  EXPECT_EQ(at_resp_next_int(&cursor, &b), 0);
  EXPECT_EQ(at_resp_next_int(&cursor, &c), 0);
  // After 255 the cursor rests on the final NUL, so a fourth field does not exist.
  EXPECT_EQ(at_resp_next_int(&cursor, &d), -1);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(c, 255);
  char none[] = "OK";
  cursor = none;
  EXPECT_EQ(at_resp_skip_prefix(&cursor), -1);
  EXPECT_EQ(cursor, nullptr);
  // The null cursor left by the failed prefix search is accepted and gives no field.
  EXPECT_EQ(at_resp_next_field(&cursor), nullptr);
  char word[] = "+X: abc";
  cursor = word;
  at_resp_skip_prefix(&cursor);
  // The field "abc" exists but holds no digits, which is a failure as well.
  EXPECT_EQ(at_resp_next_int(&cursor, &a), -1);
}

TEST_F(Modem, StartUpReadsVersionAndCalibration) {
  lt_write_props(*root_, "ro.modem.w.count=1\n");
  lt_modem_script(&modem_, "AT", "\r\nOK\r\n");
  lt_modem_script(&modem_, "AT+SFUN=2", "\r\nOK\r\n");
  lt_modem_script(&modem_, "AT+CGMR", "\r\nHVX_W14.20_P3\r\nOK\r\n");
  lt_modem_script(&modem_, "AT+SGMR=0,0,3,0", "\r\n+SGMR: BIT0:GSM Pass BIT1:DCS Fail\r\nOK\r\n");
  lt_modem_script(&modem_, "AT+SGMR=0,0,3,1", "\r\n+SGMR: BIT0:W1 Pass\r\nOK\r\n");
  modem_init_thread(nullptr);
  EXPECT_STREQ(modem_version_text(), "HVX_W14.20_P3");
  EXPECT_STREQ(modem_gsm_cali_text(), "+SGMR: BIT0:GSM Pass BIT1:DCS Fail");
  EXPECT_STREQ(modem_wcdma_cali_text(), "+SGMR: BIT0:W1 Pass");
  // With one channel there is a single AT+SFUN=2 and no AT+SMMSWAP=0, which is sent for two
  // channels only.
  EXPECT_EQ(lt_modem_received(&modem_),
            (std::vector<std::string>{"AT", "AT+SFUN=2", "AT+CGMR", "AT+SGMR=0,0,3,0", "AT+SGMR=0,0,3,1"}));
  EXPECT_GE(modem_channel_fd(0), 0);
  at_cmd_audio_loop(1, 2, 15, 0, 1, 0);  // unknown to the script: answered ERROR, still 0
  // The volume 15 passed above arrives as 9.
  EXPECT_TRUE(lt_modem_wait_for(&modem_, "AT+SPVLOOP=1,2,9,0,1,0", 2000));
  lt_write_props(*root_, "");
}

TEST_F(Modem, StartUpStopsAtTheFirstFailure) {
  lt_write_props(*root_, "ro.modem.w.count=1\n");
  lt_modem_script(&modem_, "AT", "\r\nOK\r\n");
  lt_modem_script(&modem_, "AT+SFUN=2", "\r\nERROR\r\n");
  modem_init_thread(nullptr);
  EXPECT_STREQ(modem_version_text(), "");
  // AT+CGMR is missing from the list: the error to AT+SFUN=2 ended start-up before any text was
  // requested.
  EXPECT_EQ(lt_modem_received(&modem_), (std::vector<std::string>{"AT", "AT+SFUN=2"}));
  lt_write_props(*root_, "ro.modem.w.count=3\n");  // not served: nothing is opened
  // Forgets the channel opened by the first run, so that the -1 below can be put down to the count
  // of 3.
  modem_reset_for_test();
  modem_init_thread(nullptr);
  EXPECT_EQ(modem_channel_fd(0), -1);
  lt_write_props(*root_, "");
}

}  // namespace
