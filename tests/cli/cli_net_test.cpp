// The veriviri command's device list. Listing asks every transport for cameras, which on
// Ethernet means discovery packets, so this program carries the "net" label and runs only
// where the tests have a private network namespace.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cli_run.h"

namespace {

using namespace veriviri::test;

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keep the program's default data directory away from the user's.
    setenv("XDG_CACHE_HOME", ::testing::TempDir().c_str(), 1);
  }
};

TEST_F(CliTest, ListWithoutCameras) {
  Result r = run({"list"});
  EXPECT_EQ(r.code, 0) << describe(r);
  EXPECT_TRUE(r.out.empty()) << r.out;
  EXPECT_NE(r.err.find("no camera found"), std::string::npos) << r.err;
  r = run({"list", "--json"});
  EXPECT_EQ(r.code, 0) << describe(r);
  EXPECT_EQ(r.out, "[]\n");
}

}  // namespace
