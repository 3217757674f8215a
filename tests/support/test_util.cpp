/*
 * Implements the shared test helpers on the standard file streams and googletest's capture and
 * death-test machinery, switching the library's console log level around captured code.
 */
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "veriviri/core.h"

namespace veriviri::test {

std::string temp_path(const std::string &name) {
  // The process id prefix keeps files of test processes running at once apart: pid 4242 and name
  // x.oni give 4242_x.oni inside TempDir.
  return ::testing::TempDir() + std::to_string(getpid()) + "_" + name;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void expect_out_of_memory_exit(const std::function<void()> &fn, const std::string &message_regex) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // 253 is the status -3 as the low byte an exit code keeps; the threadsafe style re-runs the test
  // binary for the child instead of only forking.
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        fn();
      },
      ::testing::ExitedWithCode(253), message_regex);
}

std::string logged(const std::function<void()> &fn) {
  tovix_log_cfg(0, 5, 0);
  ::testing::internal::CaptureStdout();
  fn();
  std::string out = ::testing::internal::GetCapturedStdout();
  tovix_log_cfg(3, 5, 0);
  return out;
}

}  // namespace veriviri::test
