// Device URIs: the three forms, parse failures, and forming them back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ll/uri.h"

namespace {

using veriviri::UriTarget;

// One row of the USB table: the text to parse, whether uri_parse should accept it, and the bus,
// port and address it should yield; the three numbers are never read for rows that fail.
struct UsbCase {
  const char *uri;
  bool ok;
  uint8_t bus, port, addr;
};

TEST(Uri, UsbForms) {
  const UsbCase cases[] = {
      {"usb://1:2", true, 1, 2, TOVIX_LL_USB_ANY_ADDR},
      {"usb://001:002:007", true, 1, 2, 7},
      {"USB://3:4:255", true, 3, 4, 255},
      {"usb://255:255:0", true, 255, 255, 0},
      {"usb://256:1:1", false, 0, 0, 0},  // refused, not wrapped onto bus 0
      {"usb://1:2:300", false, 0, 0, 0},
      {"usb://-1:2", false, 0, 0, 0},
      {"usb://1", false, 0, 0, 0},
      {"usb:1:2:3", false, 0, 0, 0},
      {"usb://x:2", false, 0, 0, 0},
  };
  for (const UsbCase &c : cases) {
    SCOPED_TRACE(c.uri);
    UriTarget t;
    // ASSERT rather than EXPECT, so an unexpected result ends the test before the fields of a
    // target that was never filled are read.
    ASSERT_EQ(veriviri::uri_parse(c.uri, &t), c.ok);
    // Failing rows check only the return value; what a failed parse leaves in t is not examined.
    if (!c.ok) continue;
    EXPECT_EQ(t.type, static_cast<uint32_t>(TOVIX_LL_TYPE_USB));
    EXPECT_EQ(t.addr.usb.bus, c.bus);
    EXPECT_EQ(t.addr.usb.port, c.port);
    EXPECT_EQ(t.addr.usb.addr, c.addr);
  }
}

struct EthCase {
  const char *uri;
  bool ok;
  uint32_t id, token;
  const char *ip;
};

TEST(Uri, EthernetForms) {
  // When a URI gives only an id, the parser fills in this token: the id XORed with
  // kEthTokenXorKey.
  const uint32_t derived = 305419896u ^ veriviri::kEthTokenXorKey;
  const EthCase cases[] = {
      {"eth://305419896:1@192.168.1.10", true, 305419896u, 1, "192.168.1.10"},
      {"eth://305419896@192.168.1.10", true, 305419896u, derived, "192.168.1.10"},
      {"Eth://0:0@10.0.0.1", true, 0, 0, "10.0.0.1"},
      // At most 16 characters of address text are taken.
      {"eth://7:8@1234567890abcdefXYZ", true, 7, 8, "1234567890abcdef"},
      {"eth://12@", false, 0, 0, nullptr},
      {"eth://abc@1.2.3.4", false, 0, 0, nullptr},
      {"eth://1:2", false, 0, 0, nullptr},
  };
  for (const EthCase &c : cases) {
    SCOPED_TRACE(c.uri);
    UriTarget t;
    ASSERT_EQ(veriviri::uri_parse(c.uri, &t), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(t.type, static_cast<uint32_t>(TOVIX_LL_TYPE_ETH));
    EXPECT_EQ(t.id, c.id);
    EXPECT_EQ(t.token, c.token);
    EXPECT_STREQ(t.addr.ip, c.ip);
  }
  // eth_token_from_id is expected to turn the derived token back into the id.
  EXPECT_EQ(veriviri::eth_token_from_id(derived), 305419896u);
}

TEST(Uri, RecordingPaths) {
  const std::string longest(veriviri::kUriPathMax, 'a');
  const std::string too_long(veriviri::kUriPathMax + 1, 'a');
  const std::string file_longest = "file://" + longest;
  const std::string file_too_long = "file://" + too_long;
  struct Case {
    std::string uri;
    bool ok;
    std::string path;
  };
  const Case cases[] = {
      {"file://rec.oni", true, "rec.oni"},
      {"FILE://dir/rec.oni", true, "dir/rec.oni"},
      {"file:///abs/rec.oni", true, "/abs/rec.oni"},
      {"file://my rec.oni", true, "my rec.oni"},  // spaces belong to the path
      {"file://  rec.oni\n", true, "rec.oni"},
      {"file://", false, ""},
      {"file:rec.oni", false, ""},
      {file_longest, true, longest},
      {file_too_long, false, ""},  // refused rather than cut to another file's name
      // Any other scheme names a recording by the whole text.
      {"C:\\rec\\a.oni", true, "C:\\rec\\a.oni"},
      {"rec.oni", true, "rec.oni"},
      {"recordings_2024/a.oni", true, "recordings_2024/a.oni"},
      {"http://host/a.oni", true, "http://host/a.oni"},
      {longest, true, longest},
      {too_long, false, ""},
      // No scheme at all.
      {":rec.oni", false, ""},
      {"", false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.uri);
    UriTarget t;
    ASSERT_EQ(veriviri::uri_parse(c.uri.c_str(), &t), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(t.type, static_cast<uint32_t>(TOVIX_LL_TYPE_FILE));
    // The comparison reads t.path as a C string, so a parse that succeeds must leave it
    // NUL-terminated.
    EXPECT_EQ(std::string(t.path), c.path);
  }
  UriTarget t;
  // A null input is refused.
  EXPECT_FALSE(veriviri::uri_parse(nullptr, &t));
}

// The scheme is the text before the first colon, cut to kUriSchemeMax characters. Text without a
// colon, such as "abcdefghijkl", still yields its first eight. An empty scheme fails. The buffer
// holds kUriSchemeMax plus the NUL. uri_transport matches usb and eth in any case, and every other
// scheme, even "usbx", means a recording.
TEST(Uri, SchemeIsAtMostEightCharactersBeforeTheColon) {
  char scheme[veriviri::kUriSchemeMax + 1];
  ASSERT_TRUE(veriviri::uri_scheme("C:\\rec\\a.oni", scheme));
  EXPECT_STREQ(scheme, "C");
  ASSERT_TRUE(veriviri::uri_scheme("abcdefghijkl", scheme));
  EXPECT_STREQ(scheme, "abcdefgh");
  EXPECT_FALSE(veriviri::uri_scheme(":x", scheme));
  EXPECT_EQ(veriviri::uri_transport("UsB"), static_cast<uint32_t>(TOVIX_LL_TYPE_USB));
  EXPECT_EQ(veriviri::uri_transport("eTh"), static_cast<uint32_t>(TOVIX_LL_TYPE_ETH));
  EXPECT_EQ(veriviri::uri_transport("usbx"), static_cast<uint32_t>(TOVIX_LL_TYPE_FILE));
}

// uri_format returns the buffer it wrote on success and nullptr on failure. USB fields are
// zero-padded to three digits, and the fourth member set in usb is not written.
TEST(Uri, FormedUrisParseBackToTheSameDevice) {
  char buf[300];
  tovix_ll_addr_t usb{};
  usb.usb = {1, 2, 7, 3};
  ASSERT_EQ(veriviri::uri_format(TOVIX_LL_TYPE_USB, usb, 0, 0, buf, sizeof(buf)), buf);
  EXPECT_STREQ(buf, "usb://001:002:007");
  UriTarget t;
  ASSERT_TRUE(veriviri::uri_parse(buf, &t));
  EXPECT_EQ(t.addr.usb.addr, 7);

  tovix_ll_addr_t eth{};
  std::strcpy(eth.ip, "192.168.1.10");
  // The third argument becomes the token and the fourth the id, the reverse of their order in the
  // formed text.
  ASSERT_NE(veriviri::uri_format(TOVIX_LL_TYPE_ETH, eth, 1, 305419896u, buf, sizeof(buf)),
            nullptr);
  EXPECT_STREQ(buf, "eth://305419896:1@192.168.1.10");
  ASSERT_TRUE(veriviri::uri_parse(buf, &t));
  EXPECT_EQ(t.token, 1u);

  // An address filled to the brim without a NUL is still read within its 32 bytes.
  std::memset(eth.ip, '9', sizeof(eth.ip));
  ASSERT_NE(veriviri::uri_format(TOVIX_LL_TYPE_ETH, eth, 1, 2, buf, sizeof(buf)), nullptr);
  EXPECT_EQ(std::string(buf), "eth://2:1@" + std::string(32, '9'));

  char path[] = "my rec.oni";
  tovix_ll_addr_t file{};
  file.file.path = path;
  ASSERT_NE(veriviri::uri_format(TOVIX_LL_TYPE_FILE, file, 0, 0, buf, sizeof(buf)), nullptr);
  EXPECT_STREQ(buf, "file://my rec.oni");
  ASSERT_TRUE(veriviri::uri_parse(buf, &t));
  EXPECT_STREQ(t.path, path);

  char small[8];
  ASSERT_EQ(veriviri::uri_format(TOVIX_LL_TYPE_USB, usb, 0, 0, small, sizeof(small)), small);
  EXPECT_STREQ(small, "usb://0");

  // Formatting fails for a recording without a path, for TOVIX_LL_TYPE_ANY and for a null output
  // buffer.
  file.file.path = nullptr;
  EXPECT_EQ(veriviri::uri_format(TOVIX_LL_TYPE_FILE, file, 0, 0, buf, sizeof(buf)), nullptr);
  EXPECT_EQ(veriviri::uri_format(TOVIX_LL_TYPE_ANY, usb, 0, 0, buf, sizeof(buf)), nullptr);
  EXPECT_EQ(veriviri::uri_format(TOVIX_LL_TYPE_USB, usb, 0, 0, nullptr, 8), nullptr);
}

}  // namespace
