// Library start and stop, the path prefix and the capture error names, each test in a fresh
// temporary working directory.
#include <gtest/gtest.h>

#include "support/test_util.h"

#include <sys/stat.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/device.h"
#include "core/lifecycle.h"
#include "core/log_internal.h"
#include "platform/platform.h"
#include "veriviri/core.h"
#include "veriviri/device.h"

namespace {

using veriviri::test::read_file;

size_t count_of(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool is_dir(const std::string &path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string dated_log_name() {
  const auto t = veriviri::platform::local_time();
  char name[64];
  std::snprintf(name, sizeof(name), "tovix_%04u%02u%02u.log", t.year, t.month, t.day);
  return name;
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    old_cwd_ = cwd;
    std::string tmpl = ::testing::TempDir() + "lifecycle_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    tovix_uninit();
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string old_cwd_, dir_;
};

TEST_F(LifecycleTest, NullNameLogsToTheDatedFileAndASecondInitChangesNothing) {
  const std::string before = dated_log_name();
  tovix_init(nullptr);
  const std::string after = dated_log_name();  // the date may turn while we start
  tovix_path_cfg("keep/");
  tovix_init(nullptr);
  EXPECT_STREQ(tovix_path_get(), "keep/");  // the second start did not reset the prefix
  tovix_uninit();

  std::string log = read_file(before);
  if (log.empty()) log = read_file(after);
  ASSERT_FALSE(log.empty()) << "no " << before << " in the working directory";
  EXPECT_EQ(count_of(log, " log start -----\n"), 1u);
  EXPECT_NE(log.find("\n---- TOVIX " + std::string(tovix_version()) + "(compile at "),
            std::string::npos);
  EXPECT_NE(log.find("[QZ][DBG][tovix_path_cfg] PATH_PREIFX: keep/\n"), std::string::npos);
  EXPECT_NE(log.find("---- TOVIX log END ----\n\n"), std::string::npos);
}

TEST_F(LifecycleTest, EmptyNameLogsWarningsAndErrorsToTheConsoleOnly) {
  ::testing::internal::CaptureStdout();
  tovix_init("");
  VV_LOG_WRN("[%s] a warning\n", "t");
  VV_LOG_INF("[%s] some news\n", "t");
  tovix_uninit();
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("[QZ][WRN][t] a warning\n"), std::string::npos) << console;
  EXPECT_EQ(console.find("some news"), std::string::npos);
  EXPECT_EQ(console.find("log start"), std::string::npos);
  EXPECT_EQ(read_file(dated_log_name()), "");  // no file was made
}

TEST_F(LifecycleTest, LogCfgSetsTheLibraryLoggersLevels) {
  tovix_init("levels.log");
  tovix_log_cfg(0, 2, 1);
  const qz_log_t *log = qz_log_default();
  EXPECT_EQ(log->level[QZ_LOG_TARGET_CONSOLE], 0u);
  EXPECT_FALSE(log->flush[QZ_LOG_TARGET_CONSOLE]);
  EXPECT_EQ(log->level[QZ_LOG_TARGET_FILE], 2u);
  EXPECT_TRUE(log->flush[QZ_LOG_TARGET_FILE]);
}

TEST_F(LifecycleTest, StartResetsThePrefixAndStopReleasesTheSharedColourMap) {
  tovix_init("");
  tovix_path_cfg("elsewhere/");
  qz_cmap_t *cmap = veriviri::shared_cmap();
  ASSERT_NE(cmap->palette, nullptr);
  EXPECT_EQ(cmap->count, 30000);
  EXPECT_EQ(cmap->range_max, 4000);
  tovix_uninit();
  EXPECT_EQ(cmap->palette, nullptr);
  EXPECT_STREQ(tovix_path_get(), "elsewhere/");  // the prefix outlives a stop...
  tovix_init("");
  EXPECT_STREQ(tovix_path_get(), "./");  // ...but not the next start
}

TEST_F(LifecycleTest, LoggerFailureLeavesTheRestDownAndStopStillWorks) {
  ::testing::internal::CaptureStderr();
  tovix_init("no/such/dir/x.log");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(veriviri::shared_cmap()->palette, nullptr);
  tovix_init("");  // still marked started: returns at once
  EXPECT_EQ(veriviri::shared_cmap()->palette, nullptr);
  tovix_uninit();
  tovix_init("");
  EXPECT_NE(veriviri::shared_cmap()->palette, nullptr);
}

TEST(ErrorNames, EveryCodeAndTheHolesAround) {
  struct Case {
    int code;
    const char *name;
  };
  const Case cases[] = {
      {0, "OK"},
      {3, "TOVIX_ERR_CAP_FRAME_DISCARD"},
      {-2, "TOVIX_ERR_CAP_WRONG_STATE"},
      {-3, "TOVIX_ERR_CAP_CANCEL"},
      {-5, "TOVIX_ERR_CAP_TIMEOUT"},
      {-7, "TOVIX_ERR_CAP_STALL"},
      {-8, "TOVIX_ERR_CAP_ERROR"},
      {-9, "TOVIX_ERR_CAP_EOF"},
      {-10, "TOVIX_ERR_CAP_UNKNOWN"},
      {-1, "**UNKNOWN**"},
      {-4, "**UNKNOWN**"},
      {-6, "**UNKNOWN**"},
      {1, "**UNKNOWN**"},
      {2, "**UNKNOWN**"},
      {4, "**UNKNOWN**"},
      {-11, "**UNKNOWN**"},
      {100, "**UNKNOWN**"},
      {INT32_MIN, "**UNKNOWN**"},
      {INT32_MAX, "**UNKNOWN**"},
  };
  for (const Case &c : cases) EXPECT_STREQ(tovix_error_name(c.code), c.name) << c.code;
}

// A device with internal state, enough for the file names formed from the prefix.
struct NamedDevice {
  NamedDevice() {
    ctx.param_id = 1234;
    dev.ctx = &ctx;
    dev.path_prefix = tovix_path_get();
  }
  tovix_dev_ctx_t ctx;
  tovix_dev_t dev{};
  std::string name() {
    char buf[300];
    return tovix_get_param_absolute_name(&dev, buf, sizeof(buf));
  }
};

TEST_F(LifecycleTest, PathCfgCreatesEveryDirectoryOfThePrefix) {
  tovix_init("");
  NamedDevice named;
  EXPECT_EQ(named.name(), "./tovix_param_1234.bin");

  EXPECT_EQ(tovix_path_cfg("out/a/b/"), 0);
  EXPECT_TRUE(is_dir("out/a/b"));
  EXPECT_STREQ(tovix_path_get(), "out/a/b/");
  EXPECT_EQ(named.name(), "out/a/b/tovix_param_1234.bin");  // open devices follow the prefix
  EXPECT_EQ(tovix_path_cfg("out/a/b/"), 0);                 // existing: fine again

  // Backslash separators: the partial paths are made with forward slashes.
  EXPECT_EQ(tovix_path_cfg("out\\x\\"), 0);
  EXPECT_TRUE(is_dir("out/x"));
  EXPECT_STREQ(tovix_path_get(), "out\\x\\");  // stored as given

  // Without a trailing separator the last part is still a directory; the prefix is verbatim.
  EXPECT_EQ(tovix_path_cfg("flat"), 0);
  EXPECT_TRUE(is_dir("flat"));
  EXPECT_EQ(named.name(), "flattovix_param_1234.bin");

  // Absolute prefixes, and the empty prefix (the working directory itself).
  const std::string abs = dir_ + "/abs/y/";
  EXPECT_EQ(tovix_path_cfg(abs.c_str()), 0);
  EXPECT_TRUE(is_dir(dir_ + "/abs/y"));
  EXPECT_EQ(tovix_path_cfg(""), 0);
  EXPECT_EQ(named.name(), "tovix_param_1234.bin");
}

TEST_F(LifecycleTest, PathCfgFailureAndOverlongPrefixes) {
  tovix_init("");
  std::ofstream("blocker") << "a file where a directory should go";
  EXPECT_EQ(tovix_path_cfg("blocker/sub/"), -1);
  EXPECT_STREQ(tovix_path_get(), "blocker/sub/");  // stored all the same

  // Long prefixes are kept whole up to the path limit (here 1000 characters in folders of 99).
  std::string longp = "l/";
  while (longp.size() < 1000) longp += std::string(99, 'd') + "/";
  EXPECT_EQ(tovix_path_cfg(longp.c_str()), 0);
  EXPECT_EQ(std::string(tovix_path_get()), longp);
  EXPECT_TRUE(is_dir(longp));

  // Beyond it the prefix is refused and the stored one stays: a cut prefix would put the
  // device files somewhere else.
  const std::string overlong(5000, 'x');
  EXPECT_EQ(tovix_path_cfg(overlong.c_str()), -1);
  EXPECT_EQ(std::string(tovix_path_get()), longp);
}

}  // namespace

// An application may end without tovix_uninit while the transports' threads run (the network
// router among them): the process still exits normally, with its own status.
TEST(LifecycleExitTest, ProcessEndsNormallyWithoutUninit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        tovix_init("");
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

namespace {

// A thread with a small stack (an application's worker, a server library's handler) can call
// the library: the library keeps no large per-thread storage, which every thread of the process
// would have to carry on its stack.
TEST(Lifecycle, ThreadsWithSmallStacksCanCallTheLibrary) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
  pthread_t t;
  const int r = pthread_create(
      &t, &attr, [](void *) -> void * { return const_cast<char *>(tovix_version()); }, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(r, 0) << "a thread with a 128 KiB stack cannot start: " << std::strerror(r);
  void *version = nullptr;
  ASSERT_EQ(pthread_join(t, &version), 0);
  EXPECT_NE(version, nullptr);
}

}  // namespace
