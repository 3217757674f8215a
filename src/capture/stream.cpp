// Raw stream framing: the assembler that cuts a byte stream received in arbitrary pieces back
// into frames, and the header maker of the sending side.
//
// The feeding thread owns the header state and the frame being assembled and touches them
// without a lock. The ready list and the statistics are shared with the fetching thread and
// change only under the write lock. To take that lock about once per piece rather than once
// per frame, the feeder collects completed frames in a private `pending` list and its counters
// in `pend_*`, and hands them over at the end of the piece, or at once when the ready list
// would overflow.
#include "veriviri/stream.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "core/log_internal.h"
#include "core/wire.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kHdrLen = QZ_STREAM_HDR_LEN;
constexpr uint32_t kFrameHdrLen = QZ_STREAM_FRAME_HDR_LEN;
constexpr uint8_t kSync0 = 0xFB;
constexpr uint8_t kSync1 = 0x98;
constexpr uint32_t kDefaultMaxReady = 10;

namespace off = veriviri::wire::stream_off;
namespace raw_off = veriviri::wire::raw_off;
using veriviri::wire::load_le16;
using veriviri::wire::load_le32;
using veriviri::wire::store_le16;
using veriviri::wire::store_le32;

// Trace messages come several times per chunk: whether the logger takes them is looked up once
// per piece fed rather than in every call.
#define STREAM_TRC(s, ...)             \
  do {                                 \
    if ((s)->trace) VV_LOG_TRC(__VA_ARGS__); \
  } while (0)

bool trace_enabled() {
  const qz_log_t *log = qz_log_default();
  return log->inited &&
         (log->level[0] <= QZ_LOG_TRACE || (log->fp != nullptr && log->level[1] <= QZ_LOG_TRACE));
}

// One frame in assembly or ready; its `size` data bytes follow the node in the same block.
struct FrameNode {
  FrameNode *next;
  FrameNode *prev;
  uint8_t frame_hdr[kFrameHdrLen];
  uint32_t used;
  uint32_t size;
  uint32_t capacity;  // data bytes allocated; a recycled node may be larger than `size`

  uint8_t *data() { return reinterpret_cast<uint8_t *>(this + 1); }
  bool complete() const { return used == size; }
  uint16_t index() const { return load_le16(frame_hdr + raw_off::kIndex); }
};

struct FrameList {
  FrameNode *head = nullptr;
  FrameNode *tail = nullptr;

  bool empty() const { return head == nullptr; }
  void push_back(FrameNode *n) {
    n->next = nullptr;
    n->prev = tail;
    if (tail != nullptr) {
      tail->next = n;
    } else {
      head = n;
    }
    tail = n;
  }
  FrameNode *pop_front() {
    FrameNode *n = head;
    if (n == nullptr) return nullptr;
    head = n->next;
    if (head != nullptr) {
      head->prev = nullptr;
    } else {
      tail = nullptr;
    }
    n->next = n->prev = nullptr;
    return n;
  }
  FrameNode *pop_back() {
    FrameNode *n = tail;
    if (n == nullptr) return nullptr;
    tail = n->prev;
    if (tail != nullptr) {
      tail->next = nullptr;
    } else {
      head = nullptr;
    }
    n->next = n->prev = nullptr;
    return n;
  }
  // Detaches every node and returns the chain (linked through `next`).
  FrameNode *take_all() {
    FrameNode *n = head;
    head = tail = nullptr;
    return n;
  }
};

void free_chain(FrameNode *n) {
  while (n != nullptr) {
    FrameNode *next = n->next;
    std::free(n);
    n = next;
  }
}

bool header_valid(const uint8_t *h) {
  if (h[0] != kSync0 || h[1] != kSync1) return false;
  const uint32_t len = load_le32(h + off::kLen);
  const uint32_t frlen = load_le32(h + off::kFrlen);
  if (len < 1 || len > QZ_STREAM_MAX_LEN) return false;
  if (frlen < 1 || frlen > QZ_STREAM_MAX_FRLEN) return false;
  static_assert(off::kHdrSum == 34, "the header checksum covers 34 bytes");
  return veriviri::wire::hash16_hdr34(h) == load_le16(h + off::kHdrSum);
}

}  // namespace

struct qz_stream {
  std::atomic<uint32_t> max_ready{kDefaultMaxReady};  // set by the application thread

  std::shared_mutex lock;  // guards ready_list and state
  FrameList ready_list;
  qz_stream_state_t state;
  std::atomic<uint32_t> ready_now{0};  // copy of state.ready, written under the lock

  // The last frame the fetcher freed, kept for the feeder's next frame of a fitting size:
  // frames of a capture have one size, so steady streaming allocates nothing.
  std::atomic<FrameNode *> spare{nullptr};

  // Feeding thread only.
  uint8_t hdr[kHdrLen];
  bool skip;
  bool chunk_done;
  uint8_t hdr_len;
  uint32_t data_used;
  veriviri::wire::WordSum data_sum;
  uint16_t chunk_frames;
  int32_t prev_sidx;
  int32_t prev_fridx;
  uint16_t fridx_step;
  FrameList assembling;
  uint32_t pend_done;
  uint32_t pend_discarded;
  uint32_t pend_discard_bytes;
  FrameList pending;      // complete frames not yet handed to the ready list
  uint32_t pend_ready;    // frames in `pending`
  uint32_t pend_hwm;      // highest ready count (handed over or not) since the last hand-over
  uint32_t applied_max;   // max_ready as last applied to the ready list
  bool trace;            // trace messages are taken, as looked up for the current piece

  // Fields of the held header.
  uint16_t sidx() const { return load_le16(hdr + off::kSidx); }
  uint32_t len() const { return load_le32(hdr + off::kLen); }
  uint32_t frlen() const { return load_le32(hdr + off::kFrlen); }
  uint16_t fridx() const { return load_le16(hdr + off::kFridx); }
  uint16_t frfmt() const { return load_le16(hdr + off::kFrfmt); }
  uint32_t hdr_data_sum() const { return load_le32(hdr + off::kDataSum); }
  bool bound() const { return (hdr[off::kFlags] & QZ_STREAM_FLAG_BOUND) != 0; }
  bool sum_on() const { return (hdr[off::kFlags2] & QZ_STREAM_FLAG2_SUM) != 0; }
};

namespace {

// Hands the feeder's completed frames and counters over to the ready list and `state`; the
// write lock is held.
void publish_pending(qz_stream *s) {
  s->state.frames_done += s->pend_done;
  s->state.discarded += s->pend_discarded;
  s->state.discard_bytes += s->pend_discard_bytes;
  s->pend_done = s->pend_discarded = s->pend_discard_bytes = 0;
  if (s->pending.head != nullptr) {
    if (s->ready_list.tail != nullptr) {
      s->ready_list.tail->next = s->pending.head;
      s->pending.head->prev = s->ready_list.tail;
    } else {
      s->ready_list.head = s->pending.head;
    }
    s->ready_list.tail = s->pending.tail;
    s->pending.head = s->pending.tail = nullptr;
  }
  s->state.frames_moved += s->pend_ready;
  s->state.ready += s->pend_ready;
  s->state.ready_hwm = std::max(s->state.ready_hwm, s->pend_hwm);
  s->pend_ready = 0;
  s->pend_hwm = 0;
  s->ready_now.store(s->state.ready, std::memory_order_relaxed);
}

bool has_pending(const qz_stream *s) {
  return s->pend_done != 0 || s->pend_discarded != 0 || s->pend_discard_bytes != 0 ||
         s->pend_ready != 0;
}

// Takes the spare node when it fits `size` without wasting more than half of it.
FrameNode *alloc_node(qz_stream *s, uint32_t size) {
  FrameNode *n = s->spare.exchange(nullptr, std::memory_order_acquire);
  if (n != nullptr) {
    if (n->capacity >= size && n->capacity / 2 <= size) return n;
    std::free(n);
  }
  n = static_cast<FrameNode *>(std::malloc(sizeof(FrameNode) + size));
  if (n != nullptr) n->capacity = size;
  return n;
}

// Frees a chain of nodes, keeping the first as the spare.
void release_chain(qz_stream *s, FrameNode *chain) {
  if (chain == nullptr) return;
  FrameNode *rest = chain->next;
  chain->next = nullptr;
  std::free(s->spare.exchange(chain, std::memory_order_acq_rel));
  free_chain(rest);
}

void drop_node(qz_stream *s, FrameNode *n) {
  s->pend_discard_bytes += n->used;
  s->pend_discarded += 1;
  VV_LOG_DBG("[%s] discard frame: idx = %d\n", "_discard_cur_frame", int(n->index()));
  std::free(n);
}

// Discards the frame in assembly when it is incomplete.
void discard_cur_frame(qz_stream *s) {
  if (s->assembling.tail == nullptr || s->assembling.tail->complete()) return;
  drop_node(s, s->assembling.pop_back());
}

// Discards every frame still held in assembly: frames completed from a chunk whose payload
// checksum then failed (or could not be finished) are as bad as the incomplete one.
void discard_assembling(qz_stream *s) {
  while (FrameNode *n = s->assembling.pop_front()) drop_node(s, n);
}

// No header held and none of the past counts: the next frame-bound header starts afresh.
void await_frame_bound(qz_stream *s) {
  s->hdr_len = 0;
  s->skip = true;
  s->chunk_done = false;
  s->data_used = 0;
  s->data_sum.clear();
  s->chunk_frames = 0;
  s->prev_sidx = -1;
  s->prev_fridx = -1;
  s->fridx_step = 1;
}

void reset_locked_parts(qz_stream *s, FrameNode **chain_ready, FrameNode **chain_asm) {
  *chain_ready = s->ready_list.take_all();
  *chain_asm = s->assembling.take_all();
  free_chain(s->pending.take_all());
  s->pend_ready = 0;
  s->pend_hwm = 0;
  std::memset(&s->state, 0, sizeof(s->state));
  const auto now = veriviri::platform::time_of_day();
  s->state.reset_sec = uint32_t(now.sec);
  s->state.reset_usec = uint32_t(now.usec);
  std::memset(s->hdr, 0, sizeof(s->hdr));
  await_frame_bound(s);
  s->pend_done = s->pend_discarded = s->pend_discard_bytes = 0;
  s->applied_max = s->max_ready.load();
  s->ready_now.store(0);
}

// A header was just accepted: its payload starts now.
void start_chunk(qz_stream *s) {
  s->data_used = 0;
  s->data_sum.clear();
  s->chunk_frames = 0;
}

// Header search over [p, end): returns the bytes consumed. `fresh` tells whether a complete
// header was accepted; the bytes passed over are counted as lost.
size_t sync_stream_hdr(qz_stream *s, const uint8_t *p, const uint8_t *end, bool *fresh) {
  const uint8_t *q = p;
  *fresh = false;
  while (q < end) {
    // Headers mostly follow the previous payload directly: look before calling memchr.
    const uint8_t *hit =
        *q == kSync0 ? q
                     : static_cast<const uint8_t *>(std::memchr(q, kSync0, size_t(end - q)));
    if (hit == nullptr) {
      q = end;
      break;
    }
    q = hit;
    const size_t rem = size_t(end - q);
    if (rem == 1) {
      s->hdr[0] = kSync0;
      s->hdr_len = 1;
      s->pend_discard_bytes += uint32_t(q - p);
      return size_t(end - p);
    }
    if (q[1] != kSync1) {
      ++q;
      continue;
    }
    if (rem < kHdrLen) {
      std::memcpy(s->hdr, q, rem);
      s->hdr_len = uint8_t(rem);
      s->pend_discard_bytes += uint32_t(q - p);
      return size_t(end - p);
    }
    if (header_valid(q)) {
      std::memcpy(s->hdr, q, kHdrLen);
      s->hdr_len = kHdrLen;
      start_chunk(s);
      STREAM_TRC(s, "[%s] HDR found: idx/len=%d/%d (frlen:%d,fridx=%d,frfmt=%d,b=%d,e=%d)\n",
                 "_sync_stream_hdr", int(s->sidx()), int(s->len()), int(s->frlen()),
                 int(s->fridx()), int(s->frfmt()), int(s->bound()), int(s->sum_on()));
      s->pend_discard_bytes += uint32_t(q - p);
      *fresh = true;
      return size_t(q + kHdrLen - p);
    }
    s->hdr_len = 0;
    ++q;
  }
  s->pend_discard_bytes += uint32_t(q - p);
  return size_t(q - p);
}

// Checks a header just completed against the numbering and the frame in assembly.
void check_header(qz_stream *s, uint32_t pos, uint32_t piece_len, bool fresh) {
  if (s->skip) {
    if (!fresh || !s->bound()) {
      STREAM_TRC(s, "[%s] HDR skip: no fr-bound @ %u/%u \n", "qz_stream_feed_input", pos, piece_len);
      return;
    }
    s->skip = false;
    s->prev_sidx = -1;
  } else if (!s->bound()) {
    if (s->prev_fridx != -1 && s->prev_fridx != int32_t(s->fridx())) {
      VV_LOG_DBG("[%s] discard frame: frame idx not consist (prev=%d, cur=%d)\n",
                 "qz_stream_feed_input", int(s->prev_fridx), int(s->fridx()));
      discard_cur_frame(s);
      s->prev_sidx = -1;
      return;
    }
  }
  if (s->bound()) {
    if (!s->assembling.empty()) {
      VV_LOG_DBG("[%s] discard frame: frame bound met, prev not complete\n",
                 "qz_stream_feed_input");
      discard_cur_frame(s);
      s->prev_sidx = -1;
      return;
    }
    const uint32_t done = s->state.frames_done + s->pend_done;  // written by this thread only
    if (done != 0 && s->prev_fridx != -1 &&
        uint32_t(s->prev_fridx + s->fridx_step) % 65536u != s->fridx()) {
      VV_LOG_DBG("[%s] missing frame: jumpping frame idx (prev=%d, cur=%d)\n",
                 "qz_stream_feed_input", int((s->prev_fridx + s->fridx_step) % 65536),
                 int(s->fridx()));
    }
  }
  if (s->prev_sidx != -1 && !s->bound() &&
      s->sidx() != uint32_t(s->prev_sidx + 1) % 65536u) {
    VV_LOG_DBG("[%s] discard frame: stream hdr idx not correct (prev=%d, cur=%d)\n",
               "qz_stream_feed_input", int(s->prev_sidx), int(s->sidx()));
    s->skip = true;
    discard_cur_frame(s);
  }
}

// Traces what a header search or a partial header just consumed, and checks a header that is
// now complete.
void report(qz_stream *s, uint32_t pos, uint32_t piece_len, size_t used, bool fresh) {
  const bool valid = s->hdr_len == kHdrLen;
  const uint32_t hdr_part = valid ? kHdrLen : 0;
  STREAM_TRC(s, "[%s] raw @ %u/%u: sync hdr use %u [valid=%u, len=%u, skip=%u]\n",
             "qz_stream_feed_input", pos, piece_len, uint32_t(used), uint32_t(valid), hdr_part,
             used > hdr_part ? uint32_t(used - hdr_part) : 0u);
  if (s->hdr_len == 0) {
    STREAM_TRC(s, "[%s] not find hdr: skip %u bytes\n", "qz_stream_feed_input", uint32_t(used));
  } else if (!valid) {
    STREAM_TRC(s, "[%s] partial hdr found: %u/%u.\n", "qz_stream_feed_input", uint32_t(s->hdr_len),
               kHdrLen - s->hdr_len);
  } else {
    check_header(s, pos, piece_len, fresh);
  }
}

// Appends payload bytes to the frame in assembly and to new frames as needed. Returns false
// when a frame node cannot be allocated.
bool fr_node_add_data(qz_stream *s, const uint8_t *p, size_t m) {
  FrameNode *last = s->assembling.tail;
  if (last != nullptr && !last->complete()) {
    const size_t take = std::min<size_t>(m, last->size - last->used);
    std::memcpy(last->data() + last->used, p, take);
    last->used += uint32_t(take);
    p += take;
    m -= take;
    if (last->complete()) {
      ++s->pend_done;
      ++s->chunk_frames;
    }
    STREAM_TRC(s, "[%s] frame#%u assembly: %u/%u\n", "_fr_node_add_data", uint32_t(s->fridx()),
               last->used, last->size);
  }
  while (m > 0) {
    const uint32_t size = s->frlen();
    FrameNode *node = alloc_node(s, size);
    if (node == nullptr) {
      VV_LOG_ERR("[%s] malloc failed: %d bytes\n", "_fr_node_add_data",
                 int(sizeof(FrameNode) + size));
      return false;
    }
    std::memcpy(node->frame_hdr, s->hdr + off::kFrameHdr, kFrameHdrLen);
    store_le16(node->frame_hdr + raw_off::kIndex, uint16_t(s->fridx() + s->chunk_frames));
    node->used = 0;
    node->size = size;
    s->assembling.push_back(node);
    const size_t take = std::min<size_t>(m, size);
    std::memcpy(node->data(), p, take);
    node->used = uint32_t(take);
    p += take;
    m -= take;
    if (node->complete()) {
      ++s->pend_done;
      ++s->chunk_frames;
    }
  }
  return true;
}

// Moves complete frames to the ready list and drops the oldest ready frames beyond max_ready.
// Only moves and a new max_ready can overfill the list, so without either the lock is skipped.
void fr_list_refresh(qz_stream *s, bool move) {
  move = move && s->assembling.head != nullptr && s->assembling.head->complete();
  const uint32_t max_ready = s->max_ready.load(std::memory_order_relaxed);
  if (!move && max_ready == s->applied_max) return;
  s->applied_max = max_ready;
  uint32_t moved = 0;
  while (move && s->assembling.head != nullptr && s->assembling.head->complete()) {
    s->pending.push_back(s->assembling.pop_front());
    ++moved;
  }
  s->pend_ready += moved;
  if (moved > 0) {
    STREAM_TRC(s, "[%s] assembly %u frames to ready list\n", "_fr_list_refresh", moved);
  }
  // The fetcher only ever lowers the ready count, so this is the count the list would have.
  const uint32_t ready = s->ready_now.load(std::memory_order_relaxed) + s->pend_ready;
  s->pend_hwm = std::max(s->pend_hwm, ready);
  if (ready <= max_ready) return;
  FrameNode *dropped = nullptr;
  {
    std::unique_lock<std::shared_mutex> guard(s->lock);
    publish_pending(s);
    if (s->state.ready > max_ready) {
      const uint32_t over = s->state.ready - max_ready;
      VV_LOG_DBG("[%s] discard frames: frame buffer is full (%d/%d)\n", "_fr_list_refresh",
                 int(over), int(over + s->state.dropped_full));
      FrameNode **tail = &dropped;
      for (uint32_t i = 0; i < over; ++i) {
        FrameNode *n = s->ready_list.pop_front();
        s->state.discard_bytes += n->size;
        s->state.ready -= 1;
        s->state.dropped_full += 1;
        VV_LOG_DBG("[%s] discard frame: idx = %d\n", "_fr_list_refresh", int(n->index()));
        *tail = n;
        tail = &n->next;
      }
      s->ready_now.store(s->state.ready, std::memory_order_relaxed);
    }
  }
  free_chain(dropped);
}

// The payload step: consumes up to the rest of the current chunk's payload.
size_t payload_step(qz_stream *s, const uint8_t *p, size_t rem, uint32_t pos,
                    uint32_t piece_len) {
  const uint32_t len = s->len();
  const size_t m = std::min<size_t>(rem, len - s->data_used);
  s->data_used += uint32_t(m);
  const bool sum_on = s->sum_on();
  const bool chunk_end = s->data_used == len;
  if (sum_on) {
    s->data_sum.add(p, m);
    if (chunk_end && s->data_sum.sum != s->hdr_data_sum()) {
      VV_LOG_DBG("[%s] discard frame: verify data checksum failed: sidx=%d\n",
                 "qz_stream_feed_input", int(s->sidx()));
      // The bytes of this piece are not added to any frame; count them as lost, and the
      // frame as discarded also when it began in this piece and so has no node yet.
      const uint32_t discarded_before = s->pend_discarded;
      discard_assembling(s);
      if (s->pend_discarded == discarded_before) ++s->pend_discarded;
      s->pend_discard_bytes += uint32_t(m);
      s->skip = true;
      s->chunk_done = true;
      s->data_used = 0;
      s->data_sum.clear();
      STREAM_TRC(s, "[%s] raw @ %u/%u[data use %u]\n", "qz_stream_feed_input",
                 pos + uint32_t(m), piece_len, uint32_t(m));
      return m;
    }
  }
  if (chunk_end) {
    s->chunk_done = true;
    s->data_used = 0;
    s->data_sum.clear();
  }
  if (!fr_node_add_data(s, p, m)) {
    // Without memory for the frame the rest of this chunk cannot be kept: drop what it
    // started and pass over chunks until the next frame begins.
    discard_assembling(s);
    s->skip = true;
  }
  // Frames completed from a checksummed chunk wait until its checksum is verified.
  fr_list_refresh(s, !sum_on || chunk_end);
  STREAM_TRC(s, "[%s] raw @ %u/%u[data use %u]\n", "qz_stream_feed_input", pos + uint32_t(m),
             piece_len, uint32_t(m));
  return m;
}

}  // namespace

extern "C" {

qz_stream_t *qz_stream_create(const qz_stream_cfg_t *cfg) {
  auto *s = new (std::nothrow) qz_stream();
  if (s == nullptr) return nullptr;
  if (cfg != nullptr) s->max_ready.store(cfg->max_ready);
  qz_stream_reset(s);
  return s;
}

void qz_stream_destroy(qz_stream_t *s) {
  if (s == nullptr) return;
  qz_stream_reset(s);
  delete s;
}

void qz_stream_set_cfg(qz_stream_t *s, const qz_stream_cfg_t *cfg) {
  if (s == nullptr || cfg == nullptr) return;
  s->max_ready.store(cfg->max_ready);
}

void qz_stream_get_cfg(const qz_stream_t *s, qz_stream_cfg_t *cfg_out) {
  if (s == nullptr || cfg_out == nullptr) return;
  cfg_out->max_ready = s->max_ready.load();
}

void qz_stream_reset(qz_stream_t *s) {
  if (s == nullptr) return;
  FrameNode *ready = nullptr;
  FrameNode *assembling = nullptr;
  {
    std::unique_lock<std::shared_mutex> guard(s->lock);
    reset_locked_parts(s, &ready, &assembling);
  }
  free_chain(ready);
  free_chain(assembling);
  std::free(s->spare.exchange(nullptr));
  VV_LOG_TRC("[%s]  stream reset\n", "qz_stream_reset");
}

bool qz_stream_feed_input(qz_stream_t *s, const void *data, int32_t len) {
  if (s == nullptr) return false;
  s->trace = trace_enabled();
  STREAM_TRC(s, "[%s] ---- raw bytes: %u -----\n", "qz_stream_feed_input",
             uint32_t(len > 0 ? len : 0));
  if (len > 0 && data != nullptr) {
    const auto *base = static_cast<const uint8_t *>(data);
    const auto *end = base + len;
    const auto piece_len = uint32_t(len);
    const uint8_t *p = base;
    while (p < end) {
      const auto pos = uint32_t(p - base);
      if (s->hdr_len == kHdrLen) {
        // A complete header is held: its chunk's payload comes next, or, once that payload is
        // done or skipped, the search for the next header.
        if (!s->skip && !s->chunk_done) {
          p += payload_step(s, p, size_t(end - p), pos, piece_len);
          continue;
        }
        s->prev_sidx = s->sidx();
        s->prev_fridx = s->fridx();
        s->fridx_step = s->frlen() < s->len() ? uint16_t(s->len() / s->frlen()) : 1;
        if (s->chunk_done) {
          s->hdr_len = 0;
          s->chunk_done = false;
        }
        bool fresh = false;
        const size_t used = sync_stream_hdr(s, p, end, &fresh);
        p += used;
        report(s, uint32_t(p - base), piece_len, used, fresh);
        continue;
      }
      // No complete header yet: finish a partial one from this piece, or search afresh.
      if (s->hdr_len > 0) {
        const uint8_t held = s->hdr_len;
        const size_t gap = kHdrLen - held;
        const size_t rem = size_t(end - p);
        if (rem < gap) {
          std::memcpy(s->hdr + held, p, rem);
          s->hdr_len = uint8_t(held + rem);
          p = end;
          report(s, uint32_t(p - base), piece_len, rem, false);
          continue;
        }
        std::memcpy(s->hdr + held, p, gap);
        if (header_valid(s->hdr)) {
          s->hdr_len = kHdrLen;
          start_chunk(s);
          STREAM_TRC(s, "[%s] HDR found: idx/len=%d/%d(frlen:%d,fridx=%d,frfmt=%d)\n",
                     "_sync_stream_hdr", int(s->sidx()), int(s->len()), int(s->frlen()),
                     int(s->fridx()), int(s->frfmt()));
          p += gap;
          report(s, uint32_t(p - base), piece_len, gap, true);
          continue;
        }
        // The completed header is invalid. The bytes of this piece are searched again; a
        // sync pair that began among the held bytes is kept as the new partial header so a
        // real header right behind a stray pair is not lost.
        size_t next = 1;
        while (next < held && !(s->hdr[next] == kSync0 && s->hdr[next + 1] == kSync1)) ++next;
        s->pend_discard_bytes += uint32_t(next);
        if (next < held) {
          std::memmove(s->hdr, s->hdr + next, held - next);
          s->hdr_len = uint8_t(held - next);
        } else {
          s->hdr_len = 0;
        }
      }
      s->prev_sidx = -1;
      s->prev_fridx = -1;
      s->fridx_step = 1;
      s->chunk_done = false;
      if (s->hdr_len > 0) continue;
      bool fresh = false;
      const size_t used = sync_stream_hdr(s, p, end, &fresh);
      p += used;
      report(s, uint32_t(p - base), piece_len, used, fresh);
    }
  }
  if (has_pending(s)) {
    std::unique_lock<std::shared_mutex> guard(s->lock);
    publish_pending(s);
  }
  return s->ready_now.load(std::memory_order_relaxed) != 0;
}

int qz_stream_fetch_frames(qz_stream_t *s, void *dst, uint32_t dst_len, int max, void *hdr_out,
                           bool peek) {
  if (s == nullptr || max <= 0) return 0;
  auto copy_out = [&](FrameNode *first, uint32_t n) {
    auto *out = static_cast<uint8_t *>(dst);
    uint32_t room = dst != nullptr ? dst_len : 0;
    FrameNode *node = first;
    for (uint32_t i = 0; i < n && room > 0; ++i, node = node->next) {
      const uint32_t take = std::min(room, node->used);
      std::memcpy(out, node->data(), take);
      out += take;
      room -= take;
    }
    if (hdr_out != nullptr) std::memcpy(hdr_out, first->frame_hdr, kFrameHdrLen);
  };
  if (peek) {
    std::shared_lock<std::shared_mutex> guard(s->lock);
    const uint32_t n = std::min(uint32_t(max), s->state.ready);
    if (n == 0) return 0;
    if (dst == nullptr) return int(n);
    copy_out(s->ready_list.head, n);
    return int(n);
  }
  FrameNode *taken = nullptr;
  uint32_t n = 0;
  {
    std::unique_lock<std::shared_mutex> guard(s->lock);
    n = std::min(uint32_t(max), s->state.ready);
    if (n == 0) return 0;
    copy_out(s->ready_list.head, n);
    FrameNode **tail = &taken;
    for (uint32_t i = 0; i < n; ++i) {
      FrameNode *node = s->ready_list.pop_front();
      *tail = node;
      tail = &node->next;
    }
    s->state.ready -= n;
    s->ready_now.store(s->state.ready, std::memory_order_relaxed);
  }
  release_chain(s, taken);
  return int(n);
}

void qz_stream_get_state(qz_stream_t *s, qz_stream_state_t *state_out) {
  if (s == nullptr || state_out == nullptr) return;
  std::shared_lock<std::shared_mutex> guard(s->lock);
  *state_out = s->state;
}

uint16_t qz_stream_hash16(const void *data, int32_t len, uint32_t init) {
  if (len <= 0 || data == nullptr) return uint16_t(init & 0xFFFF);
  const auto *p = static_cast<const uint8_t *>(data);
  uint32_t s1 = init & 0xFF;
  uint32_t s2 = (init >> 8) & 0xFF;
  // Reducing once per block gives the same result as reducing after every byte: with at most
  // 5000 bytes per block, s2 stays below 255 + 5000 * 255 + 5000^2 * 255 / 2 < 2^32.
  size_t n = size_t(len);
  while (n > 0) {
    const size_t block = std::min<size_t>(n, 5000);
    size_t i = 0;
    // Four bytes at a time: s2 gains 4 * s1 plus the bytes weighted 4, 3, 2, 1.
    for (; i + 4 <= block; i += 4) {
      const uint32_t b0 = p[i], b1 = p[i + 1], b2 = p[i + 2], b3 = p[i + 3];
      s2 += 4 * s1 + 4 * b0 + 3 * b1 + 2 * b2 + b3;
      s1 += b0 + b1 + b2 + b3;
    }
    for (; i < block; ++i) {
      s1 += p[i];
      s2 += s1;
    }
    s1 %= 255;
    s2 %= 255;
    p += block;
    n -= block;
  }
  return uint16_t(s2 << 8 | s1);
}

qz_ostream_t *qz_ostream_create(void) {
  auto *os = static_cast<qz_ostream_t *>(std::calloc(1, sizeof(qz_ostream_t)));
  if (os == nullptr) return nullptr;
  qz_ostream_reset(os);
  return os;
}

void qz_ostream_destroy(qz_ostream_t *os) { std::free(os); }

void qz_ostream_reset(qz_ostream_t *os) {
  if (os == nullptr) return;
  os->ofs = 0;
  os->cur_size = 0;
  os->last_fridx = 0xFFFFFFFFu;
  os->counter = 0;
}

void qz_ostream_set_cfg(qz_ostream_t *os, const qz_ostream_cfg_t *cfg) {
  if (os == nullptr || cfg == nullptr) return;
  os->cfg = cfg->cfg;
}

void qz_ostream_get_cfg(const qz_ostream_t *os, qz_ostream_cfg_t *cfg_out) {
  if (os == nullptr || cfg_out == nullptr) return;
  cfg_out->cfg = os->cfg;
}

int qz_ostream_mkhdr(qz_ostream_t *os, void *hdr, const void *frame_hdr, const void *data,
                     int32_t n) {
  if (os == nullptr || hdr == nullptr || frame_hdr == nullptr || n < 0) return -1;
  if (os->cfg != 0 && n > 0 && data == nullptr) return -1;
  auto *h = static_cast<uint8_t *>(hdr);
  const auto *fh = static_cast<const uint8_t *>(frame_hdr);
  const uint32_t fridx = load_le16(fh + raw_off::kIndex);
  const uint32_t frsize = load_le32(fh + raw_off::kSize);
  std::memset(h, 0, kHdrLen);
  store_le16(h, QZ_STREAM_SYNC);
  store_le16(h + off::kSidx, uint16_t(os->counter));
  os->counter += 1;
  uint8_t flags = 0;
  if (fridx == os->last_fridx) {
    if (os->ofs < os->cur_size) {
      os->ofs += uint32_t(n);
    } else {
      VV_LOG_WRN("[%s] qz_ostream: ofs %u > frame size %u, force fr_bound\n", "qz_ostream_mkhdr",
                 os->ofs, os->cur_size);
      flags |= QZ_STREAM_FLAG_BOUND;
      os->ofs = uint32_t(n);
    }
    os->cur_size = frsize;
  } else {
    flags |= QZ_STREAM_FLAG_BOUND;
    os->last_fridx = fridx;
    os->cur_size = frsize;
    os->ofs = uint32_t(n);
  }
  store_le32(h + off::kLen, uint32_t(n));
  std::memcpy(h + off::kFrameHdr, fh, kFrameHdrLen);
  h[off::kFlags] = flags;
  h[off::kFlags2] = os->cfg & QZ_STREAM_FLAG2_SUM;
  if (os->cfg != 0 && n > 0) {
    store_le32(h + off::kDataSum, veriviri::wire::sum_words(static_cast<const uint8_t *>(data),
                                                      size_t(n)));
  }
  store_le16(h + off::kHdrSum, qz_stream_hash16(h, off::kHdrSum, 0));
  return n;
}

}  // extern "C"
