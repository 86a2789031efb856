/*
 * Runs programs through posix_spawnp with an edited copy of the caller's environment and turns
 * their end into a return value. Every start goes through one spawn helper, which puts the
 * emulator's words in front when the build names one. A tool session keeps the pid in its struct
 * for a later signal and reap, while the run functions block until their child is gone.
 */
#include "linetest/testing/tool_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace {

// The command line of a program of this build: in a cross build its programs run
// under the emulator, as the tests themselves do (no binfmt handler is assumed).
std::vector<std::string> CommandLine(const std::vector<std::string>& args) {
  std::vector<std::string> line;
#ifdef LINETEST_EMULATOR
  const std::string emulator = LINETEST_EMULATOR;
  // Cuts at spaces and skips empty pieces, so "emu  -a" with two spaces gives just "emu" and "-a".
  for (size_t at = 0; at < emulator.size();) {
    size_t end = emulator.find(' ', at);
    if (end == std::string::npos) end = emulator.size();
    if (end > at) line.push_back(emulator.substr(at, end - at));
    at = end + 1;
  }
#endif
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

// Output empty: the child keeps the caller's standard output and error.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env_add,
            const std::vector<std::string>& env_drop, const std::string& output_path) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    bool drop = false;
    // The "=" belongs to the match: dropping LINETEST_ROOT leaves an entry such as
    // LINETEST_ROOT_X=1 alone.
    for (const auto& d : env_drop) drop |= s.rfind(d + "=", 0) == 0;
    if (!drop) env.push_back(s);
  }
  for (const auto& a : env_add) env.push_back(a);
  std::vector<char*> envp;
  // These pointers lead into the strings of env, so env must not change or go away before the
  // spawn below.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!output_path.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order added: descriptor 1 is open on the file by now, and 2 becomes
    // its duplicate. Both share one file offset, so errors and output do not overwrite each other.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // nothing of the harness leaks into the tool
  std::vector<std::string> line = CommandLine(args);
  std::vector<char*> argv;
  for (auto& a : line) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Takes the -1 of a failed spawn as well, so callers can pass Spawn's result straight in.
int Reap(pid_t pid) {
  if (pid <= 0) return -1;
  int status;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool lt_tool_start(lt_tool_process* p, const std::string& program, const std::string& root_dir,
                   const std::string& output_path, double scale) {
  std::vector<std::string> add = {"LINETEST_ROOT=" + root_dir};
  // With scale 0 the variable is absent in the child even if the caller has it set, since it is in
  // the drop list below.
  if (scale > 0) add.push_back("LINETEST_TIME_SCALE=" + std::to_string(scale));
  p->output = output_path;
  p->pid = Spawn({program}, add, {"LINETEST_ROOT", "LINETEST_TIME_SCALE", "SKYTRACE_ROOT"}, output_path);
  return p->pid > 0;
}

bool lt_tool_running(lt_tool_process* p) {
  if (p->pid <= 0) return false;
  int status;
  return waitpid(p->pid, &status, WNOHANG) == 0;
}

// The result is the raw wait status, not an exit code: on Linux a tool ended by SIGTERM gives 15,
// one that exits with 1 gives 256.
int lt_tool_stop(lt_tool_process* p) {
  if (p->pid <= 0) return -1;
  kill(p->pid, SIGTERM);
  int status = -1;
  waitpid(p->pid, &status, 0);
  p->pid = -1;
  return status;
}

// A null root_env leaves the child without LINETEST_ROOT, even when the caller has one; an empty
// string sets it to empty. LINETEST_TIME_SCALE is inherited here.
int lt_run_and_wait(const std::string& program, const char* root_env, const std::string& output_path) {
  std::vector<std::string> add;
  if (root_env) add.push_back(std::string("LINETEST_ROOT=") + root_env);
  return Reap(Spawn({program}, add, {"LINETEST_ROOT", "SKYTRACE_ROOT"}, output_path));
}

int lt_run_program(const std::vector<std::string>& args) { return Reap(Spawn(args, {}, {}, "")); }
