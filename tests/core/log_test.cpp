/*
 * Tests one logger instance at a time. Each target, console and file, has its own level threshold
 * that decides where a line goes, and every line starts with a header of date, time with
 * milliseconds, thread id, then the instance name and the tag. The tests also cover lines longer
 * than the logger's buffer, threads logging at once, console-only instances, the rules of
 * qz_log_cfg, headerless raw output, truncating reloads and a file that cannot be opened. Every
 * test starts from a zeroed qz_log_t and a removed temporary file.
 */
#include <gtest/gtest.h>

#include "support/test_util.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "veriviri/log.h"

namespace {

using veriviri::test::read_file;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = veriviri::test::temp_path("log_test.log");
    // Removing the file first keeps lines from an earlier run out of the checks.
    std::remove(path_.c_str());
  }
  void TearDown() override {
    // Runs even after a failed init, as in UnopenableFileFails, so uninit must accept an instance
    // that never opened.
    qz_log_uninit(&log_);
    std::remove(path_.c_str());
  }
  qz_log_t log_{};
  std::string path_;
};

TEST_F(LogTest, LevelsRouteToTargetsIndependently) {
  ASSERT_NE(qz_log_init(&log_, path_.c_str(), "QZ"), nullptr);
  ::testing::internal::CaptureStdout();
  // With the default thresholds, level 2 reaches only the file, level 3 reaches both targets and
  // level 0 reaches neither.
  qz_log(&log_, 2, "INF", "[%s] two\n", "f");
  qz_log(&log_, 3, "WRN", "[%s] three\n", "f");
  qz_log(&log_, 0, "TRC", "[%s] zero\n", "f");
  const std::string console = ::testing::internal::GetCapturedStdout();
  fflush(log_.fp);
  const std::string file = read_file(path_);
  EXPECT_EQ(console.find("two"), std::string::npos);
  EXPECT_NE(console.find("[QZ][WRN][f] three\n"), std::string::npos);
  EXPECT_NE(file.find("[QZ][INF][f] two\n"), std::string::npos);
  EXPECT_NE(file.find("[QZ][WRN][f] three\n"), std::string::npos);
  EXPECT_EQ(file.find("zero"), std::string::npos);
}

TEST_F(LogTest, HeaderFormat) {
  ASSERT_NE(qz_log_init(&log_, path_.c_str(), "QZ"), nullptr);
  qz_log(&log_, 4, "ERR", "x\n");
  fflush(log_.fp);
  const std::string line = read_file(path_);
  unsigned y, mo, d, h, mi, s, ms, tid;
  char rest[64];
  // Expected header: yyyymmdd hh:mm:ss.mmm[tid], then [name][tag] and the text with no space
  // between; %63s stops at the newline, so rest is "[QZ][ERR]x".
  ASSERT_EQ(std::sscanf(line.c_str(), "%4u%2u%2u %2u:%2u:%2u.%3u[%u]%63s", &y, &mo, &d, &h, &mi,
                        &s, &ms, &tid, rest),
            9);
  EXPECT_STREQ(rest, "[QZ][ERR]x");
  EXPECT_GE(y, 2024u);
  EXPECT_LE(mo, 12u);
}

// A line longer than the logger's stack buffer is written whole, on both targets; lines of
// threads logging at once never mix.
TEST_F(LogTest, LongLinesWholeAndThreadsLinesUnmixed) {
  ASSERT_NE(qz_log_init(&log_, path_.c_str(), "QZ"), nullptr);
  // 5000 characters is longer than the logger's stack buffer, so the line has to be written whole
  // some other way.
  const std::string longer(5000, 'x');
  ::testing::internal::CaptureStdout();
  qz_log(&log_, 3, "WRN", "[%s] %s!\n", "f", longer.c_str());
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("[QZ][WRN][f] " + longer + "!\n"), std::string::npos);
  std::vector<std::thread> threads;
  for (char c : {'a', 'b'}) {
    threads.emplace_back([this, c] {
      const std::string text(300, c);
      for (int i = 0; i < 500; ++i) qz_log(&log_, 2, "INF", "%s\n", text.c_str());
    });
  }
  for (auto &t : threads) t.join();
  fflush(log_.fp);
  std::istringstream file(read_file(path_));
  std::string line;
  int lines = 0;
  while (std::getline(file, line)) {
    // The long level-3 line also went to the file; it is skipped so that only the threads' lines
    // are counted.
    if (line.find(longer) != std::string::npos) continue;
    ++lines;
    // Adding 5 skips "[INF]". A line that mixed the two threads' text would contain both letters
    // and fail the check.
    const std::string body = line.substr(line.find("[INF]") + 5);
    EXPECT_TRUE(body == std::string(300, 'a') || body == std::string(300, 'b')) << line;
  }
  EXPECT_EQ(lines, 1000);
}

TEST_F(LogTest, ConsoleOnlyInstanceAndCfgRules) {
  ASSERT_NE(qz_log_init(&log_, nullptr, std::string(40, 'n').c_str()), nullptr);
  // The name is cut to 31 characters.
  EXPECT_EQ(std::string(log_.name), std::string(31, 'n'));
  EXPECT_EQ(log_.level[1], 5u);
  // On an instance without a file, target 1 is refused and keeps its level 5 and flush setting.
  // Target 3 does not exist, and target 0 accepts level 0.
  EXPECT_FALSE(qz_log_cfg(&log_, 1, 0, true));
  EXPECT_TRUE(log_.flush[1]);
  EXPECT_EQ(log_.level[1], 5u);
  EXPECT_FALSE(qz_log_cfg(&log_, 3, 0, true));
  EXPECT_TRUE(qz_log_cfg(&log_, 0, 0, false));
  ::testing::internal::CaptureStdout();
  qz_log(&log_, 0, "TRC", "hello\n");
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("[TRC]hello"), std::string::npos);
}

TEST_F(LogTest, RawHasNoHeaderAndRespectsThresholds) {
  ASSERT_NE(qz_log_init(&log_, nullptr, nullptr), nullptr);
  ::testing::internal::CaptureStdout();
  // Raw output has no header but keeps qz_log's thresholds: level 2 stays below the console's,
  // level 3 prints.
  qz_log_raw(&log_, 2, "below\n");
  qz_log_raw(&log_, 3, "banner\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "banner\n");
}

TEST_F(LogTest, ReloadTruncates) {
  ASSERT_NE(qz_log_init(&log_, path_.c_str(), "QZ"), nullptr);
  qz_log(&log_, 4, "ERR", "before\n");
  // Reloading with true empties the file and writes no reload marker.
  qz_log_reload(&log_, true);
  qz_log(&log_, 4, "ERR", "after\n");
  fflush(log_.fp);
  const std::string file = read_file(path_);
  EXPECT_EQ(file.find("before"), std::string::npos);
  EXPECT_EQ(file.find("log reload"), std::string::npos);
  EXPECT_NE(file.find("after"), std::string::npos);
}

TEST_F(LogTest, UnopenableFileFails) {
  EXPECT_EQ(qz_log_init(&log_, "/nonexistent-dir/x.log", "QZ"), nullptr);
  // A failed init returns null and leaves inited false.
  EXPECT_FALSE(log_.inited);
}

}  // namespace
