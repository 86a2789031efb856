// Process-test support: runs the test daemon under a fresh device root on
// the simulated chip, with its standard input a pipe and its outputs in
// files of the root, and waits for its end with a bound. Test code only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/testing/device_root.h"

class VlDaemonProcess {
public:
    // With a chip unless told otherwise; the configuration is the shipped
    // one with the TCP port given (0: the shipped port is left).
    explicit VlDaemonProcess(bool withChip = true, uint16_t tcpPort = 0, bool withTcp = false)
    {
        root_.MakeDirs("/data/vl/online/");
        root_.MakeDirs("/system/etc/");
        if (withChip) root_.WriteFile("/dev/vlbdrv", "");
        std::ifstream in(SKYTRACE_ENGINE_XML);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string xml = ss.str();
        const std::string port = "VALUE=\"10110\"";
        const size_t at = xml.find(port);
        if (at != std::string::npos) {
            xml.replace(at, port.size(), "VALUE=\"" + std::to_string(tcpPort) + "\"");
        }
        if (!withTcp) {
            // No listener unless the test asks for one: the runs stay in parallel.
            const size_t a = xml.find("<INTERFACE NAME=\"NMEA-TCP\"");
            const size_t b = xml.find("</INTERFACE>", a);
            if (a != std::string::npos && b != std::string::npos) xml.erase(a, b + 12 - a);
            const size_t c = xml.find(" INTERFACE2=\"NMEA-TCP\"");
            if (c != std::string::npos) xml.erase(c, 22);
        }
        root_.WriteFile("/system/etc/SkytraceEngine.xml", xml);
    }
    ~VlDaemonProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (stdin_ >= 0) close(stdin_);
    }
    const VlScopedDeviceRoot& Root() const { return root_; }

    bool Start(const std::vector<std::pair<std::string, std::string>>& env = {})
    {
        int fds[2];
        if (pipe(fds) != 0) return false;
        const std::string out = root_.Path("/stdout.txt");
        const std::string err = root_.Path("/stderr.txt");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[0], 0);
            close(fds[1]);
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
            setenv("SKYTRACE_TEST_FAST", "1", 1);
            for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            execl(SKYTRACE_TEST_DAEMON, SKYTRACE_TEST_DAEMON, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[0]);
        stdin_ = fds[1];
        return pid_ > 0;
    }
    bool Write(const std::string& text) const
    {
        return write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    void Signal(int s) const { kill(pid_, s); }
    pid_t Pid() const { return pid_; }
    // The exit status (the low byte of the code); -1 when the process did not
    // end within the bound (it is then killed).
    int Wait(std::chrono::milliseconds bound = std::chrono::seconds(30), std::vector<int64_t>* pStatuses = nullptr)
    {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            }
            if (pStatuses != nullptr) {
                // Every new word of the status file, in order.
                const int64_t w = Status();
                if (w >= 0 && (pStatuses->empty() || pStatuses->back() != w)) pStatuses->push_back(w);
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
    }
    std::string Out() const { return Read("/stdout.txt"); }
    std::string Err() const { return Read("/stderr.txt"); }
    // Waits until the text shows in standard error or standard output.
    bool WaitFor(const std::string& text, std::chrono::milliseconds bound = std::chrono::seconds(20)) const
    {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            if (Err().find(text) != std::string::npos || Out().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // The word in the status file, or -1.
    int64_t Status() const
    {
        std::string bytes;
        if (!root_.ReadFile("/data/vl/online/stasync", &bytes) || bytes.size() != 4) return -1;
        uint32_t w = 0;
        std::memcpy(&w, bytes.data(), 4);
        return w;
    }
    bool NmeaAvailable() const { return Err().find("TYPE=\"NMEA\": unknown type") == std::string::npos; }

private:
    std::string Read(const std::string& p) const
    {
        std::string s;
        root_.ReadFile(p, &s);
        return s;
    }
    VlScopedDeviceRoot root_;
    pid_t pid_ = -1;
    int stdin_ = -1;
};

constexpr const char* kRunning = "Create Thread [OTPT]";
