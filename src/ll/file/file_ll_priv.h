// Replay transport internals: the private state of an open replay device and the stream header
// the event thread puts in front of every recorded frame.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rec/oni.h"
#include "veriviri/algo.h"
#include "veriviri/capture.h"
#include "veriviri/ll.h"
#include "veriviri/stream.h"

namespace veriviri {

// A recorded property kept to take effect later (see `settle`).
struct file_ll_deferred_prop_t {
  int type = 0;
  std::string name;
  std::vector<uint8_t> value;
};

// Private state of one open replay device. `lock` serialises the reader (frame reads on the
// event thread, seeks, capture start and stop); `param_lock` guards the recorded settings that
// parameter reads answer from while the event thread may meet new values in the file; the
// pull signal has its own mutex so that a frame waiter never waits for a frame read.
struct file_ll_dev_priv_t {
  oni_play_t *reader = nullptr;
  oni_play_node_t *rep_node = nullptr;
  double rep_ver = 0.0;
  uint32_t dcs_cnt = 4;
  std::atomic<uint32_t> fps{0};  // 0: pull mode
  uint32_t mod_freq = 0;
  uint32_t intg1_us = 0;
  uint32_t intg2_us = 0;
  std::atomic<uint32_t> frames_out{0};
  uint32_t mod_freq0 = 0;
  uint32_t mod_freq1 = 0;
  uint64_t dev_id = 0;
  uint16_t product_id = 0;
  uint16_t wafer_id = 0;
  uint16_t chip_id = 0;
  uint32_t dev_id_hi = 0;
  char calib_name[4096] = {};  // where the embedded calibration file is extracted
  char calib_tmp[4104] = {};   // the temporary file it is written to first (mkstemp)
  char vendor[33] = {};       // recorded texts, cut to 32 bytes and always terminated
  char product[33] = {};
  uint8_t dev_ver[8] = {};
  tovix_frame_info_t frame_info{};
  uint8_t roi[13] = {};
  uint16_t width16 = 0;
  uint16_t height16 = 0;
  uint16_t binning = 0;
  FILE *calib_file = nullptr;
  bool has_lens = false;      // the recording carries the lens the capture used
  tovix_lens_param_t lens{};
  // Set while the settings recorded before the next frame are gathered after a move of the
  // read position; the properties met go to `settle_props`. Under `lock`.
  bool settling = false;
  std::vector<file_ll_deferred_prop_t> settle_props;
  bool quiet = false;  // settings re-applied by settle: logged at trace level; under `lock`
  std::atomic<uint32_t> frames_dropped{0};  // frames too large to deliver, passed over
  bool calib_failed = false;  // a piece of the file being extracted failed to write
  std::atomic<uint8_t> cap_stopped{1};
  uint8_t rewind = 0;
  tovix_ll_cap_cb_t on_cap = nullptr;
  void *on_cap_arg = nullptr;
  std::atomic<uint32_t> cap_gen{0};  // counts capture starts, so a stop ends only its own

  std::thread evt_thread;
  std::atomic<uint8_t> evt_stop{0};
  std::atomic<uint8_t> evt_running{0};
  std::condition_variable sig_cond;  // the pull signal, also woken by start and close
  std::mutex sig_mutex;
  bool signaled = false;  // under sig_mutex
  // From a signal until the event thread has delivered its frame (or dropped it); meanwhile a
  // pull does not read the next frame itself. Under sig_mutex.
  bool evt_busy = false;
  // The capture callback as a pull reports through it; under sig_mutex.
  tovix_ll_cap_cb_t pull_cb = nullptr;
  void *pull_cb_arg = nullptr;
  std::mutex lock;
  std::mutex param_lock;
  // Held while a frame is read for a pull or delivered through the capture callback: a capture
  // start or stop takes it once, so that no callback of the stopped capture runs after it
  // returns.
  std::mutex cb_lock;

  tovix_dev_info_t *dev = nullptr;
  std::vector<uint8_t> frame_buf;  // one frame, sized at open; grows for a larger frame
};

// Largest frame the replay reads: the largest frame the stream assembler accepts.
constexpr uint64_t kFileLlMaxFrame = QZ_STREAM_MAX_FRLEN;

// Largest chunk payload the replay sends: a frame above the stream assembler's chunk limit goes
// out in chunks of equal size (but for the last) no larger than this.
constexpr uint32_t kFileLlMaxChunk = QZ_STREAM_MAX_LEN;

// Fills the 36-byte stream header of one frame of `size` bytes with frame number `frame_no`,
// as a camera sends it for a frame that fits one chunk.
void file_ll_make_stream_hdr(const tovix_frame_info_t &info, uint32_t frame_no, uint32_t size,
                             uint8_t hdr[QZ_STREAM_HDR_LEN]);

// The header of chunk `chunk` (0 first, with the frame-bound flag) of `len` bytes of a frame of
// `size` bytes: chunk numbers run on from the frame number.
void file_ll_make_chunk_hdr(const tovix_frame_info_t &info, uint32_t frame_no, uint32_t chunk,
                            uint32_t len, uint32_t size, uint8_t hdr[QZ_STREAM_HDR_LEN]);

// The 20-byte frame header of that stream header.
void file_ll_make_frame_hdr(const tovix_frame_info_t &info, uint32_t frame_no, uint32_t size,
                            uint8_t *frame_hdr);

// The pieces of the replay transport's three files (operations, recorded properties, event
// thread) that the others use.
namespace file_ll {

using Priv = file_ll_dev_priv_t;

inline Priv *priv_of(tovix_dev_info_t *dev) { return static_cast<Priv *>(dev->priv); }

// The recording is open (the transport is past its open).
inline bool is_playing(const Priv *p) { return p->reader != nullptr; }

// ---- Recorded properties (file_ll_props.cpp) ----

// Starts extracting the embedded calibration file under the library's path prefix, named as
// `recorded` names it; finishes it (a complete one replaces the file of its local name, or with
// `discard` it is dropped).
void calib_begin(Priv *p, tovix_dev_info_t *dev, const char *recorded);
void calib_finish(Priv *p, bool discard);
// The reader's property callback: what a recorded property does to the replay (under `lock`
// during capture).
void _fill_ll_on_get_property(oni_play_t *reader, int type, const char *name, const void *value,
                              uint32_t len, void *arg);
// What a recorded property does to the frame information.
void update_frame_info(tovix_frame_info_t *info, int type, const char *name, const uint8_t *v,
                       uint32_t len);
// After a move of the read position: the settings recorded up to the frame read next take
// effect again, each once with its last value. Under `lock`.
void settle(Priv *p, tovix_dev_info_t *dev);

// ---- Event thread (file_ll_events.cpp) ----

// The event thread's body: runs until `evt_stop`.
void _file_ll_evt_thread(tovix_dev_info_t *dev);
// The driver table's cap_pull: in pull mode reads the next frame on the calling thread
// straight into `buf`.
int file_ll_cap_pull(tovix_dev_info_t *dev, uint8_t *buf, uint32_t size, uint8_t *frame_hdr);

}  // namespace file_ll

}  // namespace veriviri
