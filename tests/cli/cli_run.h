// Runs the built veriviri program as a user would and collects its exit status and output.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/test_util.h"

extern char **environ;

namespace veriviri::test {

struct Result {
  int code = -1;          // exit status, or -1 when killed by a signal
  std::string out, err;
};

// Runs the built program with `args`; standard output and error go to files that are read back.
// With `interrupt_when`, the program gets SIGINT as soon as that returns true (polled every
// 20 ms).
inline Result run(const std::vector<std::string> &args,
                  const std::function<bool()> &interrupt_when = nullptr) {
  static int counter = 0;
  const std::string base = temp_path("run" + std::to_string(counter++));
  const std::string out_path = base + ".out", err_path = base + ".err";
  std::vector<std::string> all = {VERIVIRI_CLI_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  Result r;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    r.err = std::string("spawn failed: ") + std::strerror(rc);
    return r;
  }
  int status = 0;
  bool reaped = false;
  while (interrupt_when && !reaped) {
    reaped = waitpid(pid, &status, WNOHANG) == pid;
    if (!reaped && interrupt_when()) {
      kill(pid, SIGINT);
      break;
    }
    usleep(20000);
  }
  if (!reaped) waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  // In the sanitizer builds the program is instrumented too: any report fails the test, whatever
  // the exit code.
  for (const char *report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                             "WARNING: ThreadSanitizer"}) {
    EXPECT_EQ(r.err.find(report), std::string::npos) << args.front() << "\n" << r.err;
  }
  return r;
}

inline std::string describe(const Result &r) {
  return "exit " + std::to_string(r.code) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

inline size_t count_lines(const std::string &s) {
  size_t n = 0;
  for (char c : s) n += c == '\n' ? 1 : 0;
  return n;
}

inline bool exists(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace veriviri::test
