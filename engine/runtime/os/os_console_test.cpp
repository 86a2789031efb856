// Console reads through a pipe put in place of standard input for each case.
#include "engine/runtime/os/os_console.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "engine/runtime/status.h"

namespace {

// Standard input replaced by the read end of a pipe for the scope; the test
// holds the write end.
class PipedStandardInput {
public:
    PipedStandardInput() : saved_(dup(STDIN_FILENO))
    {
        int ends[2];
        if (pipe(ends) != 0) return;
        dup2(ends[0], STDIN_FILENO);
        close(ends[0]);
        writeEnd_ = ends[1];
    }
    ~PipedStandardInput()
    {
        CloseWriter();
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }
    bool Ready() const { return saved_ >= 0 && writeEnd_ >= 0; }
    void Write(const std::string& text) const
    {
        ASSERT_EQ(write(writeEnd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void CloseWriter()
    {
        if (writeEnd_ >= 0) close(writeEnd_);
        writeEnd_ = -1;
    }

private:
    int saved_;
    int writeEnd_ = -1;
};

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
    EXPECT_EQ(VlOsConsoleRead(buffer, sizeof buffer, 1000000, &count), VL_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(count, 0u);
}

TEST(OsConsole, RefusesMissingArguments)
{
    char buffer[4];
    uint32_t count = 7;
    EXPECT_EQ(VlOsConsoleRead(nullptr, sizeof buffer, 0, &count), VL_ERR_ARGUMENT);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(VlOsConsoleRead(buffer, 0, 0, &count), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlOsConsoleRead(buffer, sizeof buffer, 0, nullptr), VL_ERR_ARGUMENT);
}

TEST(OsConsole, WritesWholeTextAndRefusesNull)
{
    EXPECT_EQ(VlOsConsoleWrite("", 0), VL_OK);
    EXPECT_EQ(VlOsConsoleWrite(nullptr, 1), VL_ERR_ARGUMENT);
}

}  // namespace
