// Data and firmware transfer against the emulated USB camera: images of the sizes that matter,
// the version rule, erase-only transfers, every camera-side refusal, file problems, uploads, and
// a transport that cannot send data.
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "device/transfer.h"
#include "ll/ll_dispatch.h"
#include "usb_fixture.h"

namespace usbtest {
namespace {

using veriviri::camsim::DataBlock;
using veriviri::camsim::TransferFault;

// SetUp sets both transfer wait times to 0 so the tests never sleep. It then creates a temporary
// image path, adds one emulated USB device and opens the low-level link into info_. TearDown
// removes the image and puts the waits back to 7000 and 10000.
class Transfer : public UsbTest {
 protected:
  void SetUp() override {
    UsbTest::SetUp();
    // A skipped base fixture has no emulated bus, so nothing below may run.
    if (IsSkipped()) return;
    veriviri::g_xfer_store_wait_ms = 0;
    veriviri::g_xfer_reset_wait_ms = 0;
    image_path_ = veriviri::test::temp_path("image.bin");
    usb_ = &add();
    ASSERT_TRUE(open_ll());
  }
  void TearDown() override {
    std::remove(image_path_.c_str());
    veriviri::g_xfer_store_wait_ms = 7000;
    veriviri::g_xfer_reset_wait_ms = 10000;
    UsbTest::TearDown();
  }
  // Writes an image of `n` pseudo-random bytes and returns it.
  std::vector<uint8_t> image(size_t n) {
    std::vector<uint8_t> v(n);
    // Seeding with the size gives each size its own image, and the same image on every run.
    std::mt19937 rng{uint32_t(n)};
    for (auto &b : v) b = uint8_t(rng());
    veriviri::test::write_file(image_path_, std::string(v.begin(), v.end()));
    return v;
  }
  // Sends the fixture's image file as data of the given type and version through info_, with 0 as
  // the fourth argument. It returns 1 on success, or TOVIX_XFER_FAILED or TOVIX_XFER_REFUSED.
  int write(uint8_t type, uint16_t version) {
    return tovix_bin_data_write(&info_, type, version, 0, image_path_.c_str());
  }
  std::string image_path_;
  UsbDevice *usb_ = nullptr;
};

TEST_F(Transfer, ImagesArriveWhole) {
  // One byte, exactly one packet, one byte more, and the largest image.
  for (size_t n : {size_t(1), size_t(65530), size_t(65531), size_t(TOVIX_XFER_MAX_IMAGE)}) {
    SCOPED_TRACE(n);
    const auto img = image(n);
    // The version n % 1000 + 1 is never 0. The version rule does not apply here, because the held
    // block is cleared at the end of each round.
    ASSERT_EQ(write(9, uint16_t(n % 1000 + 1)), 1);
    const DataBlock b = cam_.data_block(9);
    EXPECT_TRUE(b.valid);
    EXPECT_EQ(b.version, uint16_t(n % 1000 + 1));
    EXPECT_TRUE(b.bytes == img);
    // Packets carry 65530 bytes, so this rounds up. 65530 bytes take 1 packet and 65531 take 2.
    // The largest image, 6291456 bytes, takes 96 full packets plus 576 bytes, which is 97.
    EXPECT_EQ(cam_.chunks_received(), uint32_t((n + 65529) / 65530));
    cam_.set_data_block(9, DataBlock());
  }
  EXPECT_TRUE(logged("Data transfer finished."));
}

// Each file problem is found before any control request goes out. The count of requests is
// unchanged, and block 9 is never marked valid.
TEST_F(Transfer, FileProblemsFailBeforeTheCameraIsAsked) {
  const uint64_t before = usb_->control_requests();
  EXPECT_EQ(tovix_bin_data_write(&info_, 9, 1, 0, "/nonexistent/image.bin"), TOVIX_XFER_FAILED);
  EXPECT_TRUE(logged("File open failed:/nonexistent/image.bin"));
  image(0);
  EXPECT_EQ(write(9, 1), TOVIX_XFER_FAILED);
  EXPECT_TRUE(logged("Wrong File size:0"));
  image(TOVIX_XFER_MAX_IMAGE + 1);
  EXPECT_EQ(write(9, 1), TOVIX_XFER_FAILED);
  EXPECT_TRUE(logged("Wrong File size:6291457"));
  EXPECT_EQ(usb_->control_requests(), before);
  EXPECT_FALSE(cam_.data_block(9).valid);
}

// For an ordinary type, an image is written only when its version is above the one held. Two cases
// skip the rule: a camera holding a version above 64999, and type 3. On refusal the held version
// stays.
TEST_F(Transfer, VersionRule) {
  struct Case {
    uint16_t held, next;
    uint8_t type;
    int result;
  };
  const Case cases[] = {
      {5, 5, 9, TOVIX_XFER_FAILED},  // the same version is not written again
      {5, 4, 9, TOVIX_XFER_FAILED},
      {5, 6, 9, 1},
      {65000, 1, 9, 1},  // a camera above 64999 always takes the image
      {5, 5, 3, 1},      // type 3 skips the rule
  };
  image(1000);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.held << " -> " << c.next << " type " << int(c.type));
    DataBlock held;
    held.version = c.held;
    held.bytes.assign(10, 1);
    held.valid = true;
    cam_.set_data_block(c.type, held);
    EXPECT_EQ(write(c.type, c.next), c.result);
    EXPECT_EQ(cam_.data_block(c.type).version, c.result == 1 ? c.next : c.held);
  }
}

// The erase-only type empties block 3 and sends no data packets. The camera answers five polls
// with "in progress" and one with "done", so the acknowledgement line appears 6 times.
TEST_F(Transfer, EraseOnlyAnnouncesTypeThreeAndStopsAfterTheErase) {
  DataBlock held;
  held.version = 2;
  held.bytes.assign(100, 7);
  held.valid = true;
  cam_.set_data_block(3, held);
  image(5000);
  cam_.set_erase_polls(5);  // the camera reports the erase in progress five times
  EXPECT_EQ(write(TOVIX_XFER_TYPE_ERASE, 1), 1);
  EXPECT_FALSE(cam_.data_block(3).valid);
  EXPECT_EQ(cam_.chunks_received(), 0u);
  EXPECT_TRUE(logged("erase ok,1"));
  EXPECT_FALSE(logged("* Write ..."));
  // One acknowledgement read per erase poll, plus the one that ends the erase.
  const std::string log_text = log();
  size_t polls = 0;
  // Restarting the search one character after each hit finds every occurrence.
  for (size_t at = log_text.find("erase ack,1"); at != std::string::npos;
       at = log_text.find("erase ack,1", at + 1)) {
    ++polls;
  }
  EXPECT_EQ(polls, 6u);
}

// Refusals reported by the camera come back as TOVIX_XFER_REFUSED, kept apart from the library's
// own TOVIX_XFER_FAILED. A 100000-byte image needs two packets, so faults at the packet stage can
// be reached.
TEST_F(Transfer, CameraRefusalsAreFailures) {
  struct Case {
    const char *name;
    TransferFault fault;
    const char *message;
  };
  const Case cases[] = {
      {"begin refused", TransferFault::kRefuseBegin, "Wrong ACK(NUM:0,VER:2)"},
      {"erase failed", TransferFault::kEraseFailed, "the camera's erase ended with status 5"},
      {"packet not accepted", TransferFault::kNackChunk, "Data transfer failed A.indx0, 0"},
      {"packet skipped", TransferFault::kSkipChunk, "Data transfer failed B."},
  };
  image(100000);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    cam_.set_transfer_fault(c.fault);
    EXPECT_EQ(write(9, 2), TOVIX_XFER_REFUSED);
    EXPECT_TRUE(logged(c.message));
    EXPECT_FALSE(cam_.data_block(9).valid);
  }
  EXPECT_TRUE(logged("refused by the camera"));
}

// Command 204 is 0xcc in the log. After an empty message is given for step 1, the second write
// gets past that step and fails at step 4. That failure is still a library failure, not a camera
// refusal.
TEST_F(Transfer, CommandFailuresAreLibraryFailures) {
  image(1000);
  cam_.fail_command(204, 1, "flash locked");
  EXPECT_EQ(write(9, 2), TOVIX_XFER_FAILED);
  EXPECT_TRUE(logged("flash locked"));
  EXPECT_TRUE(logged("Upgrade failed!"));
  cam_.fail_command(204, 1, "");
  cam_.fail_command(204, 4, "ack lost");
  EXPECT_EQ(write(9, 2), TOVIX_XFER_FAILED);
  EXPECT_TRUE(logged("Cmd:(0xcc,0x4) failed"));
}

TEST_F(Transfer, TransportWithoutDataSendFailsTheDataPhase) {
  image(1000);
  // Copies the USB ops and clears only the data-send slot. The real table is put back before the
  // checks, so info_ never keeps pointing at this local.
  tovix_ll_ops_t no_send = veriviri::usb_ll_ops;
  no_send.tx_data = nullptr;
  info_.ops = &no_send;
  EXPECT_EQ(write(9, 2), TOVIX_XFER_FAILED);
  info_.ops = &veriviri::usb_ll_ops;
  EXPECT_TRUE(logged("the transport cannot send data"));
  EXPECT_FALSE(cam_.data_block(9).valid);
}

TEST_F(Transfer, TypesZeroAndOneResetTheCamera) {
  image(1000);
  EXPECT_EQ(write(1, 2), 1);
  // A type-1 write ends with a single reset whose target is 0.
  EXPECT_EQ(cam_.resets(), std::vector<uint32_t>{0});
  tovix_log_cfg(5, 0, 5);  // the finishing step silenced the log
}

// Uploads of 0 bytes, 1 byte and sizes near multiples of 450 must reach the output file byte for
// byte. Once block 8 is cleared, there is nothing to read and the upload fails.
TEST_F(Transfer, UploadSizes) {
  const std::string out = veriviri::test::temp_path("upload.bin");
  for (size_t n : {size_t(0), size_t(1), size_t(450), size_t(900), size_t(1001)}) {
    SCOPED_TRACE(n);
    DataBlock b;
    b.valid = true;
    b.version = 4;
    for (size_t i = 0; i < n; ++i) b.bytes.push_back(uint8_t(i * 13 + 1));
    cam_.set_data_block(8, b);
    ASSERT_EQ(tovix_bin_data_read(&info_, 8, out.c_str()), 1);
    const std::string got = veriviri::test::read_file(out);
    EXPECT_EQ(got, std::string(b.bytes.begin(), b.bytes.end()));
  }
  cam_.set_data_block(8, DataBlock());
  EXPECT_EQ(tovix_bin_data_read(&info_, 8, out.c_str()), TOVIX_XFER_FAILED);
  EXPECT_TRUE(logged("No valid data to read"));
  std::remove(out.c_str());
}

TEST_F(Transfer, DeviceHandleWrappers) {
  // The fixture's own link is closed first, so the device found by tovix_dev_list can be opened
  // through its handle.
  tovix_ll_dev_close(&info_);
  EXPECT_EQ(tovix_firmware_upgrade(nullptr, 9, 1, image_path_.c_str()), TOVIX_XFER_FAILED);
  EXPECT_EQ(tovix_data_upload(nullptr, 9, image_path_.c_str()), TOVIX_XFER_FAILED);
  EXPECT_TRUE(logged("[tovix_data_upload] Wrong params"));

  tovix_dev_t list[2];
  ASSERT_EQ(tovix_dev_list(list, 2), 1);
  tovix_dev_t *dev = tovix_dev_open(&list[0]);
  ASSERT_NE(dev, nullptr);
  const auto img = image(150000);
  struct Seen {
    std::vector<uint32_t> done;
    uint32_t total = 0;
  } seen;
  auto cb = [](uint32_t done, uint32_t total, const char *note, void *arg) {
    auto *s = static_cast<Seen *>(arg);
    EXPECT_EQ(note, nullptr);
    s->done.push_back(done);
    s->total = total;
  };
  EXPECT_EQ(tovix_firmware_upgrade_progress(dev, 9, 3, image_path_.c_str(), cb, &seen), 1);
  EXPECT_EQ(seen.total, 150000u);
  // Progress is reported before the first packet and after each 65530-byte packet: 0, 65530 and
  // 131060. The last packet carries the remaining 18940 bytes, which gives 150000.
  EXPECT_EQ(seen.done, (std::vector<uint32_t>{0, 65530, 131060, 150000}));
  EXPECT_TRUE(cam_.data_block(9).bytes == img);
  // Version 3 of type 9 is already held, so the version rule refuses the same image again.
  EXPECT_EQ(tovix_data_download(dev, image_path_.c_str(), 9, 3, 0), TOVIX_XFER_FAILED);
  const std::string out = veriviri::test::temp_path("upload.bin");
  EXPECT_EQ(tovix_data_upload(dev, 9, out.c_str()), 1);
  EXPECT_EQ(veriviri::test::read_file(out), std::string(img.begin(), img.end()));
  std::remove(out.c_str());
  tovix_dev_close(dev);
}

}  // namespace
}  // namespace usbtest
