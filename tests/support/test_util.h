// Small helpers shared by the tests: whole-file reads and writes, and capturing what the
// library logs while a piece of code runs.
#pragma once

#include <functional>
#include <string>

namespace veriviri::test {

// A path in the temporary directory that no other test process uses at the same time:
// ctest runs the cases of one fixture in parallel processes.
std::string temp_path(const std::string &name);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);

// Runs `fn` with the library's console logging at trace level and returns what was logged;
// the console level goes back to warnings afterwards. Needs a started library.
std::string logged(const std::function<void()> &fn);

// Expects `fn` to end the process with the library's out-of-memory status (-3) after logging
// `message_regex` (the message goes to stdout; the child copies it to stderr, where the death
// test looks). Under AddressSanitizer the oversized allocation is reported by ASan instead, so
// the calling test skips itself there.
void expect_out_of_memory_exit(const std::function<void()> &fn, const std::string &message_regex);

}  // namespace veriviri::test
