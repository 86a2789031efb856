// Test fixture: linetest as a child process under a device root, ended by its pid.
// In a cross build the programs run under the build's emulator.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct lt_tool_process {
  pid_t pid = -1;
  std::string output;  // file with the tool's standard output and error (the platform log)
};

// Starts program with LINETEST_ROOT=root_dir (and LINETEST_TIME_SCALE when scale > 0);
// output goes to output_path. False when it could not be started.
bool lt_tool_start(lt_tool_process* p, const std::string& program, const std::string& root_dir,
                   const std::string& output_path, double scale = 0);
// True while the process has not exited.
bool lt_tool_running(lt_tool_process* p);
// Sends SIGTERM to the pid and reaps it; returns its wait status (-1 if none).
int lt_tool_stop(lt_tool_process* p);
// Runs program with the environment given and waits; returns the exit code (-1 on a signal).
int lt_run_and_wait(const std::string& program, const char* root_env, const std::string& output_path);
// Runs args[0] with the arguments after it and the caller's environment and output, and
// waits; returns the exit code (-1 on a signal or when it could not be started).
int lt_run_program(const std::vector<std::string>& args);
