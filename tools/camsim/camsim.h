// The camera model behind the emulated cameras: what a camera holds and answers, independent of
// the wire that reaches it. A transport emulator (USB, Ethernet) turns its requests into calls of
// this class and its answers back into its own messages.
//
// The model keeps
//  - the identity: vendor, product text with the chip code ("QZ-E2-SIM" selects an EPC driver),
//    serial words, version block, sensor ids, frame size;
//  - the parameter table by id (value bytes and length) with the read-only identity entries, the
//    mode parameter 0 (0 normal streaming, 9 calibration upload) and the calibration
//    information parameter 8 (the first 18 bytes of the calibration package);
//  - register spaces (target, index) -> 32-bit value;
//  - the status of the last command (done, busy, failed with a text) and fault injection;
//  - the raw byte stream: frames rendered by the virtual sensor (tools/vsensor) through the
//    camera's own offset model, cut into chunks with 36-byte stream headers; in upload mode the
//    calibration package as frames of format 171 of 153600 bytes;
//  - the device side of the data and firmware transfer (command 204 and its sub-commands,
//    CRC-checked data packets, acknowledgements, erase progress, payload reads).
//
// Commands follow the camera's command protocol: a command is a type (the request code) and a
// value, with an OUT phase carrying data to the camera and, for reads, an IN phase carrying the
// answer back; the status request then reports the outcome of the last command.
//
// Threads: every public function may be called from any thread; one mutex guards the state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "veriviri/stream.h"

namespace veriviri::camsim {

// Command types (request codes) and values.
constexpr uint8_t kCmdParam = 0xC0;     // values: kValReset, kValParamSet, kValParamGet
constexpr uint8_t kCmdControl = 0xC2;   // values: kValRegWrite, kValRegRead, kValStart, kValStop
constexpr uint8_t kCmdTransfer = 0xCC;  // 204; the value is the transfer sub-command
constexpr uint8_t kCmdStatus = 0xB0;    // the status request (IN only)
constexpr uint16_t kValReset = 0, kValParamSet = 3, kValParamGet = 4;
constexpr uint16_t kValRegWrite = 0, kValRegRead = 1, kValStart = 4, kValStop = 5;

// Transfer sub-commands.
constexpr uint16_t kXferInfo = 0, kXferBegin = 1, kXferAck = 4, kXferErase = 7, kXferPayload = 17;

// Status reply: 60 bytes, byte 0 the state, 1 the type and 2 the low byte of the value of the
// last command, from 3 a NUL-terminated text when it failed.
constexpr size_t kStatusLen = 60;
constexpr uint8_t kStatusDone = 0x00, kStatusBusy = 0xFE, kStatusFailed = 0xFF;

// Sizes of the protocol records.
constexpr size_t kParamItemLen = 20;    // id, length, 18 value bytes
constexpr size_t kRegHeaderLen = 7;     // target, u32 first index, u16 byte count
constexpr size_t kCalibHeaderLen = 18;  // calibration package header
constexpr uint32_t kCalibFrameBytes = 153600;
constexpr uint16_t kCalibFrameFormat = 171;
constexpr uint32_t kMaxImageBytes = 0x600000;  // largest transfer image
constexpr uint32_t kTransferChunk = 65530;     // image bytes per data packet
constexpr uint32_t kPayloadBlock = 450;        // largest payload read

// Parameter ids the model treats specially.
constexpr uint8_t kParamMode = 0, kParamVendor = 2, kParamProduct = 3, kParamFrame = 4,
                  kParamSerial = 5, kParamVersion = 6, kParamSensor = 7, kParamCalibInfo = 8,
                  kParamLens = 22;
constexpr uint8_t kModeNormal = 0, kModeUpload = 9;

// One entry of a zip archive.
struct ZipEntry {
  std::string name;
  std::vector<uint8_t> bytes;
};

// A zip archive in memory holding `entries` (names taken as given, so tests can build hostile
// archives); empty on failure.
std::vector<uint8_t> make_zip(const std::vector<ZipEntry> &entries);

// A calibration package: the 18-byte header (valid 1, `pack`, time stamp, sizes) and the
// payload, zero-padded to whole 153600-byte frames as the camera stores it.
std::vector<uint8_t> make_calib_package(const std::vector<uint8_t> &payload, uint8_t pack,
                                        uint32_t ts);

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final XOR.
uint16_t crc16_xmodem(const uint8_t *data, size_t n);

struct Identity {
  std::string vendor = "QZ";
  std::string product = "QZ-E2-SIM";  // the middle field is the chip code
  uint32_t serial[3] = {0x00C0FFEE, 0x12345678, 0x9ABCDEF0};
  uint16_t version[4] = {2, 140, 1, 0};  // word 1 is the software version
  uint16_t sensor[3] = {0x81, 3, 2};     // product id, chip id, wafer id
  // Parameter file id the library derives from serial and sensor (names the calibration file).
  uint32_t param_id() const { return serial[0] ^ (uint32_t(sensor[1]) | uint32_t(sensor[2]) << 16); }
};

struct StreamConfig {
  uint16_t width = 320, height = 240;  // four-sample frames (format 2), width x height x 4 uint16
  uint32_t chunk_bytes = 64000;        // payload bytes per stream chunk
  uint16_t distance_mm = 1500;         // the flat scene the camera looks at
  uint16_t amplitude = 800;
  float offset_mm = 60.0f;             // per-camera distance offset its calibration removes
  int16_t temp_cb = 400, temp_ib = 300;  // 0.1 degC, also the calibration's temperatures
};

// A value of the parameter table.
struct Value {
  uint8_t len = 0;
  uint8_t val[18] = {};
};

// Data block the camera keeps per transfer data type.
struct DataBlock {
  uint16_t version = 0;
  std::vector<uint8_t> bytes;
  bool valid = false;
};

// Camera-side refusals of a transfer the tests can ask for.
enum class TransferFault {
  kNone,
  kRefuseBegin,    // the begin acknowledgement carries a status other than 3
  kEraseFailed,    // the erase ends with a status other than 1
  kNackChunk,      // a data packet is not accepted (the camera asks for the same chunk again)
  kSkipChunk,      // the camera acknowledges a chunk index that does not follow
};

class Camera {
 public:
  explicit Camera(const Identity &id = Identity(), const StreamConfig &cfg = StreamConfig());
  ~Camera();
  Camera(const Camera &) = delete;
  Camera &operator=(const Camera &) = delete;

  const Identity &identity() const { return id_; }
  const StreamConfig &stream_config() const { return cfg_; }

  // ---- Command protocol (any thread) ----
  // OUT phase of command (type, value) with `len` data bytes. False when the camera does not
  // know the command (a transport answers with a stall); the status reports refusals.
  bool command_out(uint8_t type, uint16_t value, const uint8_t *data, size_t len);
  // IN phase of a read command: fills up to `len` bytes and returns how many, or -1 when the
  // command is unknown or no matching OUT phase came first.
  long command_in(uint8_t type, uint16_t value, uint8_t *data, size_t len);
  // The status reply of the last command. A pending busy count answers busy first.
  void status_reply(uint8_t out[kStatusLen]);
  // Bulk data to the camera (transfer data packets). False when no transfer expects data.
  bool data_out(const uint8_t *data, size_t len);

  // ---- Raw stream (any thread) ----
  bool streaming() const;
  // Copies up to `cap` bytes of the raw stream into `dst`; returns how many (0 while not
  // streaming or when the frame budget is spent).
  size_t stream_read(uint8_t *dst, size_t cap);
  // Frames fully sent since the stream started.
  uint64_t frames_sent() const;
  // Frames the camera may still start (-1 = unlimited, the default). Takes effect at once.
  void set_frame_budget(long frames);
  // In upload mode, frames of format 2 sent before the first calibration frame.
  void set_upload_stray_frames(uint32_t n);

  // ---- Test controls and observations (any thread) ----
  // The next `n` status replies report busy before the real status.
  void set_busy_replies(uint32_t n);
  // Commands (type, value) fail with `text` from now on (empty text: stop failing).
  void fail_command(uint8_t type, uint16_t value, const std::string &text);
  // The next status reply names another command than the last one.
  void mismatch_next_status();
  void set_param(uint8_t id, const uint8_t *val, uint8_t len);
  Value param(uint8_t id) const;
  uint32_t reg(uint8_t target, uint32_t index) const;
  void set_reg(uint8_t target, uint32_t index, uint32_t value);
  // Reset targets received, oldest first.
  std::vector<uint32_t> resets() const;
  // Parameter and register chunks received, as (type, value, item or register count).
  std::vector<std::pair<uint16_t, uint32_t>> batches() const;
  uint32_t start_arg() const;

  // The calibration package the camera serves in upload mode (header and payload).
  std::vector<uint8_t> calib_package() const;
  void set_calib_package(std::vector<uint8_t> pkg);
  // Builds the camera's own package from its offset model: the calibration parameter file
  // (type 3 coefficients for the modulation frequency), bare or inside a zip archive named as
  // the library names it. Empty on failure.
  std::vector<uint8_t> build_calib_package(bool zip) const;
  // The calibration parameter file alone, as build_calib_package stores it.
  std::vector<uint8_t> build_calib_file() const;

  DataBlock data_block(uint8_t type) const;
  void set_data_block(uint8_t type, const DataBlock &blk);
  void set_transfer_fault(TransferFault fault);
  // Acknowledgement reads that report the erase in progress before it ends.
  void set_erase_polls(uint32_t n);
  // Data packets accepted in the current or last transfer.
  uint32_t chunks_received() const;

 private:
  void finish(uint8_t type, uint16_t value, bool ok, const std::string &text);
  bool param_out(uint16_t value, const uint8_t *data, size_t len, std::string *err);
  bool transfer_out(uint16_t sub, const uint8_t *data, size_t len, std::string *err);
  long transfer_in(uint16_t sub, uint8_t *data, size_t len);
  void start_stream_locked(uint32_t arg);
  bool next_chunk_locked();
  void render_frame_locked();
  void set_identity_params_locked();

  Identity id_;
  StreamConfig cfg_;
  mutable std::mutex mu_;

  std::map<uint8_t, Value> params_;
  std::map<std::pair<uint8_t, uint32_t>, uint32_t> regs_;
  std::vector<uint32_t> resets_;
  std::vector<std::pair<uint16_t, uint32_t>> batches_;
  std::map<std::pair<uint8_t, uint16_t>, std::string> failing_;

  // Last command and its outcome.
  uint8_t last_type_ = 0;
  uint16_t last_value_ = 0;
  bool last_ok_ = true;
  std::string last_text_;
  uint32_t busy_left_ = 0;
  bool mismatch_ = false;

  // Pending read requests: the OUT phase data a following IN phase answers.
  std::vector<uint8_t> pending_param_get_;
  std::vector<uint8_t> pending_reg_read_;
  std::vector<uint8_t> pending_xfer_[18];

  // Stream state.
  bool streaming_ = false;
  uint32_t start_arg_ = 0;
  long budget_ = -1;
  uint64_t frames_sent_ = 0;
  uint16_t frame_index_ = 0;
  uint32_t upload_index_ = 0;
  uint32_t stray_frames_ = 0, stray_left_ = 0;
  std::vector<uint8_t> frame_;    // the rendered four-sample payload
  uint8_t frame_hdr_[20] = {};    // raw header of the frame being sent
  const uint8_t *frame_src_ = nullptr;
  uint32_t frame_len_ = 0, frame_ofs_ = 0;
  qz_ostream_t *os_ = nullptr;   // chunk header maker
  uint8_t chunk_hdr_[36] = {};    // header of the chunk being sent
  const uint8_t *chunk_data_ = nullptr;
  size_t chunk_len_ = 0, chunk_pos_ = 0;  // header and payload bytes, bytes sent
  bool last_chunk_of_frame_ = false;

  std::vector<uint8_t> calib_pkg_;

  // Transfer state.
  std::map<uint8_t, DataBlock> blocks_;
  TransferFault fault_ = TransferFault::kNone;
  uint32_t erase_polls_ = 2;
  struct XferState {
    bool active = false;
    uint8_t type = 0;
    uint16_t version = 0;
    uint32_t size = 0;
    uint32_t next = 0;
    uint8_t status = 0;
    uint32_t erase_left = 0;
    bool erasing = false;
    std::vector<uint8_t> image;
    uint32_t chunks = 0;
    uint8_t read_type = 0;
    uint32_t read_pos = 0;
  } xfer_;
};

}  // namespace veriviri::camsim
