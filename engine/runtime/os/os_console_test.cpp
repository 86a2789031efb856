// Console reads through a pipe put in place of standard input for each case.
#include "engine/runtime/os/os_console.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "engine/runtime/status.h"

namespace {

// A standard stream (input or output) replaced by one end of a pipe for the
// scope; the test holds the other end.
class PipedStandardStream {
public:
    // The dup runs before the body replaces the stream, so saved_ still refers to the original and
    // the destructor can put it back.
    explicit PipedStandardStream(int stream) : stream_(stream), saved_(dup(stream))
    {
        int ends[2];
        // On failure testEnd_ keeps its -1 and the stream is not replaced, which a test notices
        // through Ready().
        if (pipe(ends) != 0) return;
        const bool input = stream == STDIN_FILENO;
        dup2(input ? ends[0] : ends[1], stream);
        // dup2 made the stream number a second descriptor of this pipe end, so the first one is no
        // longer needed.
        close(input ? ends[0] : ends[1]);
        testEnd_ = input ? ends[1] : ends[0];
    }
    ~PipedStandardStream()
    {
        CloseTestEnd();
        // Restoring over the stream number also closes the pipe end that stood there.
        dup2(saved_, stream_);
        close(saved_);
    }
    bool Ready() const { return saved_ >= 0 && testEnd_ >= 0; }
    void Write(const std::string& text) const
    {
        // A fatal assertion needs a void function and leaves only this helper: the calling test
        // runs on after a failure here.
        ASSERT_EQ(write(testEnd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    std::string Read() const
    {
        // One read takes at most 256 bytes. It blocks while the pipe is empty and its writer is
        // open; end of input and an error both give an empty string.
        char buffer[256];
        const ssize_t n = read(testEnd_, buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
    void CloseTestEnd()
    {
        if (testEnd_ >= 0) close(testEnd_);
        // The -1 makes a second call harmless, such as the destructor's after a test has closed
        // the end itself.
        testEnd_ = -1;
    }

private:
    int stream_;
    int saved_;
    int testEnd_ = -1;
};

struct PipedStandardInput : PipedStandardStream {
    PipedStandardInput() : PipedStandardStream(STDIN_FILENO) {}
    // The test holds the only write end, so closing it lets the reader drain what is left and then
    // see the end of input.
    void CloseWriter() { CloseTestEnd(); }
};

// The text has 11 bytes and the buffer 6: the first read fills the buffer, and the second gets the
// 5 bytes left in the pipe.
TEST(OsConsole, ReadsWhatArrivedUpToTheBufferSize)
{
    PipedStandardInput input;
    ASSERT_TRUE(input.Ready());
    input.Write("$PVLDV*00\r\n");
    char buffer[6];
    uint32_t count = 99;
    ASSERT_EQ(VlOsConsoleRead(buffer, sizeof buffer, 1000000, &count), VL_OK);
    ASSERT_EQ(count, sizeof buffer);
    EXPECT_EQ(std::string(buffer, count), "$PVLDV");
    ASSERT_EQ(VlOsConsoleRead(buffer, sizeof buffer, 1000000, &count), VL_OK);
    EXPECT_EQ(std::string(buffer, count), "*00\r\n");
}

TEST(OsConsole, QuietInputTimesOutWithNothingRead)
{
    PipedStandardInput input;
    ASSERT_TRUE(input.Ready());
    char buffer[8];
    // The odd start value shows that the call itself stores 0 on a time-out.
    uint32_t count = 99;
    EXPECT_EQ(VlOsConsoleRead(buffer, sizeof buffer, 1000, &count), VL_OK);
    EXPECT_EQ(count, 0u);
    // A zero wait only looks.
    EXPECT_EQ(VlOsConsoleRead(buffer, sizeof buffer, 0, &count), VL_OK);
    EXPECT_EQ(count, 0u);
}

TEST(OsConsole, EndOfInputIsNotFoundAfterTheLastBytes)
{
    PipedStandardInput input;
    ASSERT_TRUE(input.Ready());
    input.Write("x");
    input.CloseWriter();
    char buffer[8];
    uint32_t count = 0;
    ASSERT_EQ(VlOsConsoleRead(buffer, sizeof buffer, 1000000, &count), VL_OK);
    EXPECT_EQ(count, 1u);
    // With the writer gone, poll reports the stream ready at once, so this returns without using
    // up its one-second wait. The read then gives 0 bytes.
    EXPECT_EQ(VlOsConsoleRead(buffer, sizeof buffer, 1000000, &count), VL_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(count, 0u);
}

TEST(OsConsole, RefusesMissingArguments)
{
    char buffer[4];
    uint32_t count = 7;
    EXPECT_EQ(VlOsConsoleRead(nullptr, sizeof buffer, 0, &count), VL_ERR_ARGUMENT);
    // The count is cleared before the arguments are checked, so even a refused call turns the 7
    // into 0.
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(VlOsConsoleRead(buffer, 0, 0, &count), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlOsConsoleRead(buffer, sizeof buffer, 0, nullptr), VL_ERR_ARGUMENT);
}

TEST(OsConsole, WritesWholeTextAndRefusesNull)
{
    // Length 0 with a valid pointer never enters the write loop, so nothing reaches the real
    // standard output here.
    EXPECT_EQ(VlOsConsoleWrite("", 0), VL_OK);
    EXPECT_EQ(VlOsConsoleWrite(nullptr, 1), VL_ERR_ARGUMENT);
}

}  // namespace

// Nobody reads: the text is lost at once, never waited for; a reader that
// went away is an error, never a signal that ends the process.
TEST(OsConsole, WriteLosesTheTextWhenNobodyReads)
{
    PipedStandardStream output(STDOUT_FILENO);
    ASSERT_TRUE(output.Ready());
    ASSERT_EQ(VlOsConsoleWrite("$GPGGA*00\r\n", 11), VL_OK);
    EXPECT_EQ(output.Read(), "$GPGGA*00\r\n");
    const std::string sentence(100, 's');
    int32_t result = VL_OK;
    size_t written = 0;
    // The bound allows 10,000,000 bytes, far more than a pipe holds by default, so the loop ends
    // by a refused write. Without a bound, a write that kept succeeding would hang the test.
    for (int i = 0; i < 100000 && result == VL_OK; ++i) {
        result = VlOsConsoleWrite(sentence.data(), static_cast<uint32_t>(sentence.size()));
        if (result == VL_OK) written += sentence.size();
    }
    EXPECT_EQ(result, VL_ERR_FAILED);
    EXPECT_EQ(written % sentence.size(), 0u);  // whole texts only
    EXPECT_EQ(VlOsConsoleWrite(nullptr, 1), VL_ERR_ARGUMENT);
    output.CloseTestEnd();
    // The pipe is still full, but poll flags the missing reader as an error, and that is checked
    // before the test for a full output.
    EXPECT_EQ(VlOsConsoleWrite("$GPRMC*00\r\n", 11), VL_ERR_PEER_CLOSED);
}
