// scripts/run-engine as a newcomer runs it, with the engine already built
// (SKYTRACE_ENGINE_BIN skips setup and the build): its options, the root it
// makes, sentences on standard output and on the TCP port, and Ctrl-C; and
// what its setup would install on a bare machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/testing/device_root.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kStatusStopped = 1005;

uint16_t FreePort()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A complete NMEA sentence with a valid checksum (not a partial line).
bool HasSentence(const std::string& text)
{
    static const std::regex sentence("\\$(G[PN][A-Z]{3},[^*\r\n]*)\\*([0-9A-F]{2})\r?\n");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), sentence); it != std::sregex_iterator(); ++it) {
        uint8_t sum = 0;
        for (char c : (*it)[1].str()) sum ^= static_cast<uint8_t>(c);
        if (std::stoi((*it)[2].str(), nullptr, 16) == sum) return true;
    }
    return false;
}

class RunEngine : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (stdin_ >= 0) close(stdin_);
    }
    // Starts the script with standard input a pipe of the test (the engine's
    // control channel) and its outputs in files.
    void Start(const std::vector<std::string>& args)
    {
        const std::string out = tmp_.Root() + "/stdout.txt";
        const std::string err = tmp_.Root() + "/stderr.txt";
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        pid_ = fork();
        if (pid_ == 0) {
            close(ends[1]);
            const int i = ends[0];
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(i, 0);
            dup2(o, 1);
            dup2(e, 2);
            setenv("SKYTRACE_ENGINE_BIN", SKYTRACE_ENGINE_BIN, 1);
            std::vector<char*> argv{const_cast<char*>(SKYTRACE_RUN_ENGINE)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(ends[0]);
        stdin_ = ends[1];
        ASSERT_GT(pid_, 0);
    }
    bool Command(const std::string& line) const
    {
        return write(stdin_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    // The exit code, or -1 when the bound passed (the process is then killed).
    int Wait(std::chrono::milliseconds bound)
    {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(5ms);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
    }
    std::string Out() const { return ReadAll(tmp_.Root() + "/stdout.txt"); }
    std::string Err() const { return ReadAll(tmp_.Root() + "/stderr.txt"); }

    VlScopedDeviceRoot tmp_;
    pid_t pid_ = -1;
    int stdin_ = -1;  // the script's standard input
};

TEST_F(RunEngine, OptionsRefusedOrAnsweredBeforeAnythingStarts)
{
    ASSERT_TRUE(tmp_.MakeDirs("/full/"));
    ASSERT_TRUE(tmp_.WriteFile("/full/kept", "x"));
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* err;  // in standard error, or null
        const char* out;  // in standard output, or null
    };
    const std::string full = tmp_.Root() + "/full";
    const std::vector<Case> cases = {
        {{"--help"}, 0, nullptr, "usage: scripts/run-engine"},
        {{"-h"}, 0, nullptr, "SKYTRACE_ENGINE_BIN"},
        {{"--bogus"}, 2, "unknown option --bogus", nullptr},
        {{"--port", "0"}, 2, "--port must be a number from 1 to 65535", nullptr},
        {{"--port", "65536"}, 2, "--port must be a number from 1 to 65535", nullptr},
        {{"--port", "12ab"}, 2, "--port must be a number from 1 to 65535", nullptr},
        {{"--scenario", tmp_.Root() + "/none.txt"}, 2, "cannot read scenario", nullptr},
        {{"--root", full}, 2, "is not empty", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        Start(c.args);
        EXPECT_EQ(Wait(20s), c.code) << Err();
        if (c.err != nullptr) {
            EXPECT_NE(Err().find(c.err), std::string::npos) << Err();
        }
        if (c.out != nullptr) {
            EXPECT_NE(Out().find(c.out), std::string::npos) << Out();
        }
        // A refused run never starts the engine.
        if (c.code != 0) {
            EXPECT_EQ(Err().find("SkytraceEngine started"), std::string::npos);
        }
    }
    // The refused root is left as it was.
    std::string kept;
    EXPECT_TRUE(tmp_.ReadFile("/full/kept", &kept));
    EXPECT_FALSE(tmp_.Exists("/full/system"));
}

TEST_F(RunEngine, SentencesOnStdoutAndTcpThenCtrlCExitsZeroWithTheStatusWritten)
{
    const uint16_t port = FreePort();
    const std::string root = tmp_.Root() + "/root";
    Start({"--root", root, "--port", std::to_string(port)});

    // Sentences on standard output, bounded.
    auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end && !HasSentence(Out())) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(HasSentence(Out())) << Out() << Err();
    EXPECT_NE(Err().find("NMEA on standard output and on 127.0.0.1:" + std::to_string(port)), std::string::npos);

    // The same on the TCP port the option named.
    int s = -1;
    end = std::chrono::steady_clock::now() + 10s;
    while (s < 0 && std::chrono::steady_clock::now() < end) {
        s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(s);
            s = -1;
            std::this_thread::sleep_for(20ms);
        }
    }
    ASSERT_GE(s, 0) << "nothing listens on " << port;
    // A mode waiting for its first fix holds the sentences back; in standby
    // the no-fix sentences go out every second. The port takes no command
    // (it answers that it refuses it); standard input does.
    const std::string standby = "$PVLDC,STANDBY*00\r\n";
    ASSERT_EQ(send(s, standby.data(), standby.size(), MSG_NOSIGNAL), static_cast<ssize_t>(standby.size()));
    ASSERT_TRUE(Command(standby));
    std::string tcp;
    end = std::chrono::steady_clock::now() + 10s;
    const std::string refused = "$PVLDS,Command STANDBY refused: not a control channel*";
    while (std::chrono::steady_clock::now() < end && (!HasSentence(tcp) || tcp.find(refused) == std::string::npos)) {
        pollfd p{.fd = s, .events = POLLIN, .revents = 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[2048];
        const ssize_t n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        tcp.append(buffer, static_cast<size_t>(n));
    }
    close(s);
    EXPECT_TRUE(HasSentence(tcp)) << tcp;
    EXPECT_NE(tcp.find(refused), std::string::npos) << tcp;

    // Ctrl-C: the script exec'd the engine, so the signal reaches it directly.
    kill(pid_, SIGINT);
    EXPECT_EQ(Wait(45s), 0) << Err();
    std::string status;
    ASSERT_TRUE(tmp_.ReadFile("/root/data/vl/online/stasync", &status));
    ASSERT_EQ(status.size(), sizeof(uint32_t));
    uint32_t word = 0;
    std::memcpy(&word, status.data(), sizeof word);
    EXPECT_EQ(word, kStatusStopped);
    // The root the script made holds the shipped configuration with the port.
    std::string xml;
    ASSERT_TRUE(tmp_.ReadFile("/root/system/etc/SkytraceEngine.xml", &xml));
    EXPECT_NE(xml.find("<PROPERTY NAME=\"PORT\" VALUE=\"" + std::to_string(port) + "\"/>"), std::string::npos);
}

}  // namespace

namespace {

// scripts/setup on a machine that has nothing, its package tools stood in
// for by recorders on the PATH: what it would add and install.
std::string SetupAsks(const VlScopedDeviceRoot& tmp, const std::string& args)
{
    const std::string bin = tmp.Root() + "/bin";
    const std::string log = tmp.Root() + "/asked.txt";
    auto tool = [&](const std::string& name, const std::string& body) {
        const std::string path = bin + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0755);
    };
    mkdir(bin.c_str(), 0755);
    std::remove(log.c_str());
    tool("id", "echo 0");
    tool("dpkg-query", "exit 1");  // nothing installed
    tool("dpkg", "echo \"dpkg $*\" >>" + log);
    tool("apt-get", "echo \"apt-get $*\" >>" + log);
    const std::string scripts(SKYTRACE_RUN_ENGINE, std::strlen(SKYTRACE_RUN_ENGINE) - std::strlen("run-engine"));
    const std::string setup = scripts + "setup";
    const std::string command = "PATH=" + bin + ":/usr/bin:/bin " + setup + " " + args + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return ReadAll(log);
}

}  // namespace

// run-engine's setup installs what the build and the daemon need; the ARM
// tool chain, qemu and the armhf architecture come with the ARM run only.
TEST(Setup, InstallsTheArmToolChainOnlyForTheArmRun)
{
    VlScopedDeviceRoot tmp;
    const std::string plain = SetupAsks(tmp, "");
    for (const char* needed : {" cmake ", " g++ ", " android-liblog-dev ", " gpsd-clients"}) {
        EXPECT_NE(plain.find(needed), std::string::npos) << needed << " in " << plain;
    }
    for (const char* arm : {"arm-linux-gnueabihf", "qemu-user", ":armhf", "--add-architecture"}) {
        EXPECT_EQ(plain.find(arm), std::string::npos) << arm << " in " << plain;
    }
    const std::string withArm = SetupAsks(tmp, "--arm");
    for (const char* arm : {" g++-arm-linux-gnueabihf ", " qemu-user ", " libgtest-dev:armhf ",
                            "dpkg --add-architecture armhf", " cmake "}) {
        EXPECT_NE(withArm.find(arm), std::string::npos) << arm << " in " << withArm;
    }
}
