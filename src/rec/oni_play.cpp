// Recording reader of the ONI container (layout: see oni_rec.cpp). Version 1.0.0 files, with
// 24-byte record headers and node-added records without a seek table, are read too.
//
// Recordings are outside data. Every length is checked against the record, every record
// against the file and ONI_PLAY_MAX_RECORD; damaged bytes between records are skipped up to
// the next record magic. Frame payloads in the plain codec are read straight into the
// caller's buffer; other records go through a buffer grown to the record's size.
// Diagnostics are printed to standard output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "rec/oni.h"
#include "rec/oni_format.h"

namespace veriviri {

using oni::Cursor;
using oni::load_le32;
using oni::load_le64;

namespace {

constexpr size_t kCacheSize = 64 * 1024;  // read-ahead for headers and small records
constexpr size_t kScanBlock = 128;        // the magic is searched at offsets 0..124 of a block

struct RecHeader {
  uint32_t type = 0;
  uint32_t node_id = 0;
  uint32_t fields_size = 0;
  uint32_t payload_size = 0;
  uint64_t undo = 0;
  uint64_t pos = 0;  // file offset of the record
};

// Where the payload of a frame record goes while a node's frames are read.
struct FrameSink {
  oni_play_node_t *node = nullptr;  // null: skip every frame payload
  uint8_t *dst = nullptr;           // null: positioning read, payload skipped
  uint32_t size = 0;
  std::vector<uint8_t> *grow = nullptr;  // non-null: grown to a larger frame up to max_size
  uint32_t max_size = 0;
  bool hit = false;        // a frame of the node was read
  int64_t stored = 0;      // bytes stored, -2 when decoding failed, -3 frame above max_size
};

}  // namespace

struct oni_play_t {
  int fd = -1;
  uint64_t file_size = 0;
  uint64_t pos = 0;
  std::unique_ptr<uint8_t[]> cache;
  size_t cache_cap = 0;
  uint64_t cache_off = 0;
  size_t cache_len = 0;

  uint32_t max_node_id = 0;
  std::unique_ptr<oni_play_node_t[]> nodes;  // index = node id - 1
  uint32_t nodes_defined = 0;
  bool old_format = false;
  uint64_t data_start = veriviri::oni::kFileHeaderSize;
  bool data_start_set = false;

  RecHeader last;
  // Decoded fields of the last record.
  const char *prop_name = nullptr;
  const void *prop_value = nullptr;
  uint32_t prop_len = 0;
  uint64_t frame_ts = 0;
  uint32_t frame_no = 0;
  const uint8_t *payload = nullptr;
  uint32_t payload_len = 0;
  std::vector<uint8_t> rdbuf;

  oni_prop_cb_t cb = nullptr;
  void *cb_arg = nullptr;
  bool opened = false;

  ~oni_play_t() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

void refresh_size(oni_play_t *p) {
  struct stat st;
  if (fstat(p->fd, &st) == 0 && st.st_size >= 0) p->file_size = static_cast<uint64_t>(st.st_size);
}

// Reads n bytes at `off` with pread, retrying short reads. Returns the bytes read, -1 on error.
int64_t pread_full(int fd, void *dst, size_t n, uint64_t off) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, static_cast<uint8_t *>(dst) + got, n - got,
                              static_cast<off_t>(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(got);
}

// Reads up to n bytes at the current position without moving it.
int64_t peek(oni_play_t *p, void *dst, size_t n) {
  if (n >= p->cache_cap / 2) return pread_full(p->fd, dst, n, p->pos);
  if (p->pos < p->cache_off || p->pos + n > p->cache_off + p->cache_len) {
    const int64_t r = pread_full(p->fd, p->cache.get(), p->cache_cap, p->pos);
    if (r < 0) {
      p->cache_len = 0;
      return -1;
    }
    p->cache_off = p->pos;
    p->cache_len = static_cast<size_t>(r);
  }
  const uint64_t avail = p->cache_off + p->cache_len - p->pos;
  const size_t take = avail < n ? static_cast<size_t>(avail) : n;
  std::memcpy(dst, p->cache.get() + (p->pos - p->cache_off), take);
  return static_cast<int64_t>(take);
}

int64_t read_at_pos(oni_play_t *p, void *dst, size_t n) {
  const int64_t r = peek(p, dst, n);
  if (r > 0) p->pos += static_cast<uint64_t>(r);
  return r;
}

size_t header_size(const oni_play_t *p) {
  return p->old_format ? veriviri::oni::kOldRecordHeaderSize : veriviri::oni::kRecordHeaderSize;
}

// Finds the next record magic from the current position. 1 found (position on it),
// 0 end of file, -1 read error.
int scan_magic(oni_play_t *p) {
  const uint64_t start = p->pos;
  uint8_t blk[kScanBlock];
  for (;;) {
    const int64_t got = peek(p, blk, sizeof blk);
    if (got < 0) {
      std::printf("cannot find record header: fpos=0x%" PRIx64 "\n", p->pos);
      return -1;
    }
    for (int64_t k = 0; k + 4 <= got; ++k) {
      if (std::memcmp(blk + k, veriviri::oni::kRecordMagic, 4) == 0) {
        p->pos += static_cast<uint64_t>(k);
        if (p->pos != start) {
          std::printf("ONI: unknown %llu data before: fpos=0x%llx\n",
                      static_cast<unsigned long long>(p->pos - start),
                      static_cast<unsigned long long>(p->pos));
        }
        return 1;
      }
    }
    if (got < static_cast<int64_t>(sizeof blk)) {
      p->pos += static_cast<uint64_t>(got);
      return 0;
    }
    p->pos += sizeof blk - 3;  // a magic may straddle two blocks
  }
}

// Reads and checks a record header at the next magic. Returns 1 with h filled and the
// position after the header, 0 at end of file, -1 on error.
int read_header(oni_play_t *p, RecHeader *h) {
  const int s = scan_magic(p);
  if (s <= 0) return s;
  const size_t hsize = header_size(p);
  uint8_t b[veriviri::oni::kRecordHeaderSize];
  h->pos = p->pos;
  const int64_t got = read_at_pos(p, b, hsize);
  if (got < 0) {
    std::printf("read record header failed: fpos=0x%" PRIx64 ", errno=%d\n", h->pos, errno);
    return -1;
  }
  if (static_cast<size_t>(got) < hsize) return 0;  // a header cut off by the end of the file
  if (std::memcmp(b, veriviri::oni::kRecordMagic, 4) != 0) {
    std::printf("wrong record magic: 0x%x, fpos=%" PRIu64 "\n", load_le32(b), h->pos);
    return -1;
  }
  h->type = load_le32(b + 4);
  h->node_id = load_le32(b + 8);
  h->fields_size = load_le32(b + 12);
  h->payload_size = load_le32(b + 16);
  h->undo = p->old_format ? load_le32(b + 20) : load_le64(b + 20);
  if (h->type > RECORD_SEEK_TABLE) {
    std::printf("unsupported record type: 0x%x\n", h->type);
    return -1;
  }
  if (h->type < RECORD_INT_PROPERTY) {
    std::printf("rec type not support: 0x%x\n", h->type);
    return -1;
  }
  if (h->fields_size < hsize) {
    std::printf("parse record failed: type=0x%x, rd_idx/len=%d/%d\n", h->type, 0,
                static_cast<int>(h->fields_size));
    return -1;
  }
  const uint64_t rest = uint64_t{h->fields_size} - hsize + h->payload_size;
  if (rest > ONI_PLAY_MAX_RECORD) {
    std::printf("No more space in rdbuf : field size = %" PRIu64 ", buf rem = %" PRIu64 "\n", rest,
                ONI_PLAY_MAX_RECORD);
    return -1;
  }
  if (p->pos + rest > p->file_size) refresh_size(p);
  if (p->pos + rest > p->file_size) {
    std::printf("parse record failed: fpos=%" PRIu64 "\n", h->pos);
    return -1;
  }
  return 1;
}

// Reads n bytes of the current record into dst; the record is known to lie in the file.
bool read_body(oni_play_t *p, void *dst, size_t n) {
  if (n == 0) return true;
  const int64_t got = read_at_pos(p, dst, n);
  if (got != static_cast<int64_t>(n)) {
    std::printf("parse record failed: fpos=%" PRIu64 "\n", p->pos);
    return false;
  }
  return true;
}

bool grow(oni_play_t *p, size_t n) {
  if (p->rdbuf.size() >= n) return true;
  try {
    p->rdbuf.resize(n);
  } catch (const std::bad_alloc &) {
    std::printf("No more space in rdbuf : field size = %zu, buf rem = %zu\n", n, p->rdbuf.size());
    return false;
  }
  return true;
}

bool grow_vec(std::vector<uint8_t> *v, size_t n) {
  try {
    if (v->size() < n) v->resize(n);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

// A string field. Returns false when its length runs past the record or exceeds
// ONI_MAX_STRING (every string a reader hands on fits a buffer of ONI_MAX_STRING bytes, the
// node names included); a text without its NUL is taken as empty.
bool get_string(Cursor &c, const char **out, uint32_t *len) {
  uint32_t n = 0;
  const uint8_t *s;
  if (!c.u32(&n) || n > ONI_MAX_STRING || !c.take(n, &s)) {
    std::printf("wrong string (size outrange): nsize=%d\n", static_cast<int>(n));
    return false;
  }
  if (n == 0 || s[n - 1] != 0) {
    std::printf("wrong string (not terminated): nsize=%d\n", static_cast<int>(n));
    *out = "";
    *len = 1;
    return true;
  }
  *out = reinterpret_cast<const char *>(s);
  *len = static_cast<uint32_t>(std::strlen(*out) + 1);
  return true;
}

void deliver(oni_play_t *p, int type) {
  if (p->cb) p->cb(p, type, p->prop_name, p->prop_value, p->prop_len, p->cb_arg);
}

bool parse_fail(const RecHeader &h, size_t used, size_t len) {
  std::printf("parse record failed: type=0x%x, rd_idx/len=%d/%d\n", h.type, static_cast<int>(used),
              static_cast<int>(len));
  return false;
}

// Loads the seek table of a node from the record at its seek table offset. A table whose size
// does not match the node's frame count is dropped. False when the record there is not a seek
// table.
bool load_seek_table(oni_play_t *p, oni_play_node_t *n) {
  n->has_seek = false;
  if (n->seek_table_offset == 0 || n->seek_table_offset >= p->file_size) return true;
  const uint64_t back = p->pos;
  p->pos = n->seek_table_offset;
  RecHeader h;
  const int r = read_header(p, &h);
  if (r <= 0 || h.type != RECORD_SEEK_TABLE) {
    if (r >= 0) std::printf("expect RECORD_SEEK_TABLE but get 0x%x\n", r > 0 ? h.type : 0);
    p->pos = back;
    return false;
  }
  const size_t fields = h.fields_size - header_size(p);
  const uint64_t len = h.payload_size;
  const uint64_t entries = len >= veriviri::oni::kSeekEntrySize
                               ? len / veriviri::oni::kSeekEntrySize - 1 : 0;
  if (fields != 0 || len % veriviri::oni::kSeekEntrySize != 0 || len == 0 ||
      entries != n->num_frames) {
    std::printf("seek table of node %u does not match its %u frames, ignored\n", n->node_id,
                n->num_frames);
    p->pos = back;
    return true;
  }
  std::vector<uint8_t> raw;
  try {
    raw.resize(len);
    n->seek.resize(entries);
  } catch (const std::bad_alloc &) {
    std::printf("seek table of node %u too large, ignored\n", n->node_id);
    n->seek.clear();
    p->pos = back;
    return true;
  }
  if (!read_body(p, raw.data(), raw.size())) {
    n->seek.clear();
    p->pos = back;
    return false;
  }
  for (uint64_t k = 0; k < entries; ++k) {
    const uint8_t *e = raw.data() + (k + 1) * veriviri::oni::kSeekEntrySize;
    n->seek[k] = {load_le64(e), load_le32(e + 8), load_le64(e + 12)};
  }
  n->has_seek = true;
  p->pos = back;
  return true;
}

bool decode_node_added(oni_play_t *p, const RecHeader &h, Cursor &c) {
  const char *name;
  uint32_t name_len;
  if (!get_string(c, &name, &name_len)) return false;
  const int words = p->old_format ? 7 : 9;
  const uint8_t *w;
  if (!c.take(4 * static_cast<size_t>(words), &w)) return false;
  if (h.node_id == 0 || h.node_id > p->max_node_id) {
    std::printf("node id out of range in node-added record: %u\n", h.node_id);
    return true;
  }
  oni_play_node_t *n = &p->nodes[h.node_id - 1];
  if (n->valid) return true;
  n->owner = p;
  n->node_id = h.node_id;
  std::memcpy(n->name, name, name_len);
  n->name[name_len - 1] = 0;
  n->node_type = load_le32(w);
  std::memcpy(n->codec, w + 4, 4);
  n->num_frames = load_le32(w + 8);
  n->min_ts = load_le64(w + 12);
  n->max_ts = load_le64(w + 20);
  n->seek_table_offset = p->old_format ? 0 : load_le64(w + 28);
  n->added_end = p->pos;
  n->frames_read = 0;
  n->valid = true;
  p->nodes_defined++;
  if (!p->old_format && !load_seek_table(p, n)) return false;
  return true;
}

// Reads the next record. With a sink, frame payloads are skipped except those of the sink's
// node, which go to the sink's destination. Returns the type, 0 at end of file, -1 on error.
int read_record(oni_play_t *p, FrameSink *sink) {
  RecHeader h;
  const int r = read_header(p, &h);
  if (r <= 0) return r;
  p->last = h;
  p->prop_name = nullptr;
  p->prop_value = nullptr;
  p->prop_len = 0;
  p->payload = nullptr;
  p->payload_len = 0;
  const size_t fields = h.fields_size - header_size(p);
  const uint64_t rest = fields + uint64_t{h.payload_size};
  if (rest == 0) return static_cast<int>(h.type);

  if (h.type == RECORD_NEW_DATA && sink) {
    uint8_t f[12];
    if (fields != sizeof f) {
      parse_fail(h, 0, static_cast<size_t>(rest));
      return -1;
    }
    if (!read_body(p, f, sizeof f)) return -1;
    p->frame_ts = load_le64(f);
    p->frame_no = load_le32(f + 8);
    oni_play_node_t *n = sink->node;
    const bool mine = n && h.node_id == n->node_id;
    if (!mine || !sink->dst) {
      p->pos += h.payload_size;
      sink->hit = mine;
      return static_cast<int>(h.type);
    }
    sink->hit = true;
    if (std::memcmp(n->codec, "16zT", 4) == 0) {
      if (!grow(p, h.payload_size) || !read_body(p, p->rdbuf.data(), h.payload_size)) return -1;
      size_t out = sink->size;
      if (!oni_16zt_decode(p->rdbuf.data(), h.payload_size, sink->dst, &out)) {
        sink->stored = -2;
      } else {
        sink->stored = static_cast<int64_t>(out);
      }
    } else {
      if (sink->grow != nullptr && h.payload_size > sink->size) {
        if (h.payload_size > sink->max_size || !grow_vec(sink->grow, h.payload_size)) {
          p->pos += h.payload_size;
          sink->stored = -3;
          return static_cast<int>(h.type);
        }
        sink->dst = sink->grow->data();
        sink->size = h.payload_size;
      }
      const uint32_t take = h.payload_size < sink->size ? h.payload_size : sink->size;
      if (!read_body(p, sink->dst, take)) return -1;
      p->pos += h.payload_size - take;
      sink->stored = take;
    }
    return static_cast<int>(h.type);
  }

  if (!grow(p, static_cast<size_t>(rest)) || !read_body(p, p->rdbuf.data(), static_cast<size_t>(rest)))
    return -1;
  const uint8_t *b = p->rdbuf.data();
  Cursor c(b, static_cast<size_t>(rest));
  const uint8_t *q = nullptr;
  switch (h.type) {
    case RECORD_INT_PROPERTY:
    case RECORD_REAL_PROPERTY: {
      uint32_t name_len, size;
      if (!get_string(c, &p->prop_name, &name_len) || !c.u32(&size) || !c.take(8, &q)) break;
      p->prop_value = q;
      p->prop_len = 8;
      if (c.used() == rest)
        deliver(p, h.type == RECORD_INT_PROPERTY ? ONI_PROP_INT : ONI_PROP_REAL);
      break;
    }
    case RECORD_STRING_PROPERTY: {
      uint32_t name_len;
      const char *text;
      if (!get_string(c, &p->prop_name, &name_len) || !get_string(c, &text, &p->prop_len)) break;
      p->prop_value = text;
      if (c.used() == rest) deliver(p, ONI_PROP_STRING);
      break;
    }
    case RECORD_GENERAL_PROPERTY: {
      uint32_t name_len, size;
      if (!get_string(c, &p->prop_name, &name_len) || !c.u32(&size) || !c.take(size, &q)) break;
      p->prop_value = q;
      p->prop_len = size;
      if (c.used() == rest) deliver(p, ONI_PROP_GENERAL);
      break;
    }
    case RECORD_NODE_DATA_BEGIN:
      c.take(12, &q);
      break;
    case RECORD_NEW_DATA: {
      uint64_t ts;
      uint32_t no;
      if (!c.u64(&ts) || !c.u32(&no) || c.used() != fields) break;
      p->frame_ts = ts;
      p->frame_no = no;
      c.take(h.payload_size, &q);
      p->payload = q;
      p->payload_len = h.payload_size;
      break;
    }
    case RECORD_NODE_ADDED_OLD:
    case RECORD_NODE_ADDED:
      // The older form is reported as the current one.
      p->last.type = RECORD_NODE_ADDED;
      if (!decode_node_added(p, h, c) && c.used() == rest) return -1;  // bad seek table
      break;
    case RECORD_SEEK_TABLE:
      if (fields != 0) break;
      c.take(h.payload_size, &q);
      p->payload = q;
      p->payload_len = h.payload_size;
      break;
    default:
      break;
  }
  if (c.used() != rest) {
    parse_fail(h, c.used(), static_cast<size_t>(rest));
    return -1;
  }
  return static_cast<int>(p->last.type);
}

// Reads records until a frame of the node. Stores the result of the frame in sink.
int next_frame(oni_play_node_t *n, FrameSink *sink) {
  oni_play_t *p = n->owner;
  sink->node = n;
  for (;;) {
    sink->hit = false;
    const int r = read_record(p, sink);
    if (r <= 0) return r;
    if (r == RECORD_NEW_DATA && sink->hit) return r;
  }
}

void rewind_nodes(oni_play_t *p) {
  for (uint32_t k = 0; k < p->max_node_id; ++k) p->nodes[k].frames_read = 0;
  p->pos = p->data_start;
}

}  // namespace

oni_play_t *oni_play_open(const char *path, oni_prop_cb_t cb, void *arg) {
  if (!path) return nullptr;
  std::unique_ptr<oni_play_t> p(new (std::nothrow) oni_play_t);
  if (!p) return nullptr;
  p->cb = cb;
  p->cb_arg = arg;
  p->fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (p->fd < 0) {
    std::printf("open file failed: %s\n", path);
    return nullptr;
  }
  refresh_size(p.get());
  // Small files need no more than their size (and a scan block) of read-ahead.
  p->cache_cap = p->file_size + kScanBlock < kCacheSize ? p->file_size + kScanBlock : kCacheSize;
  p->cache.reset(new (std::nothrow) uint8_t[p->cache_cap]);
  if (!p->cache) return nullptr;
  uint8_t hdr[veriviri::oni::kFileHeaderSize];
  const int64_t got = read_at_pos(p.get(), hdr, sizeof hdr);
  if (got != static_cast<int64_t>(sizeof hdr)) {
    std::printf("parse file header failed: fpos=%u\n", got > 0 ? static_cast<unsigned>(got) : 0u);
    return nullptr;
  }
  if (std::memcmp(hdr, veriviri::oni::kFileMagic, 4) != 0) {
    std::printf("wrong oni file: id=%u\n", load_le32(hdr));
    return nullptr;
  }
  p->old_format = hdr[4] == 1 && hdr[5] == 0 && veriviri::oni::load_le16(hdr + 6) == 0;
  p->max_node_id = load_le32(hdr + 20);
  if (p->max_node_id > ONI_MAX_NODES) {
    std::printf("max node id too large: %d\n", static_cast<int>(p->max_node_id));
    return nullptr;
  }
  if (p->max_node_id == 0) {
    // The header is finished when the recording is closed; 0 means it never was.
    std::printf("no nodes in file (max node id 0): %s\n", path);
    return nullptr;
  }
  p->nodes.reset(new (std::nothrow) oni_play_node_t[p->max_node_id]);
  if (!p->nodes) return nullptr;
  for (uint32_t k = 0; k < p->max_node_id; ++k) {
    p->nodes[k].owner = p.get();
    p->nodes[k].node_id = k + 1;
  }
  oni_play_node_t *top = &p->nodes[p->max_node_id - 1];
  FrameSink skip_frames;
  for (;;) {
    const int r = read_record(p.get(), &skip_frames);
    if (r < 0) return nullptr;
    if (r == 0) {
      if (top->valid) break;
      std::printf("Cannot find string with max node id %u in file %s\n", p->max_node_id, path);
      return nullptr;
    }
    if (r == RECORD_NODE_DATA_BEGIN) {
      if (!p->data_start_set) {
        p->data_start = p->pos;
        p->data_start_set = true;
      }
      if (top->valid) break;
    }
  }
  p->opened = true;
  return p.release();
}

void oni_play_close(oni_play_t *p) { delete p; }

int oni_play_rewind(oni_play_t *p) {
  if (!p || !p->opened) return -1;
  rewind_nodes(p);
  return 0;
}

int oni_play_read_record(oni_play_t *p) {
  if (!p || !p->opened) return -1;
  return read_record(p, nullptr);
}

oni_play_node_t *oni_play_cur_node(oni_play_t *p) {
  if (!p) return nullptr;
  const uint32_t id = p->last.node_id;
  if (id == 0 || id > p->max_node_id || !p->nodes[id - 1].valid) return nullptr;
  return &p->nodes[id - 1];
}

namespace {

// Reads the next frame of the node through `sink`; the result of oni_play_node_read_frame, or
// -2 for a frame above the sink's max_size (passed over).
int read_frame(oni_play_node_t *node, FrameSink *sink, uint64_t *ts_ms, uint32_t *frame_no) {
  oni_play_t *p = node->owner;
  const int r = next_frame(node, sink);
  if (r <= 0) return r;
  if (sink->stored == -2) {
    std::printf("oni decompress data failed\n");
    return 0;
  }
  if (ts_ms) *ts_ms = p->frame_ts / 1000;
  if (frame_no) *frame_no = p->frame_no;
  node->frames_read++;
  return sink->stored < 0 ? -2 : static_cast<int>(sink->stored);
}

}  // namespace

int oni_play_node_read_frame(oni_play_node_t *node, void *dst, uint32_t size, uint64_t *ts_ms,
                             uint32_t *frame_no) {
  if (!node || !node->valid || !node->owner || !dst) return -1;
  FrameSink sink;
  sink.dst = static_cast<uint8_t *>(dst);
  sink.size = size;
  return read_frame(node, &sink, ts_ms, frame_no);
}

int oni_play_node_read_frame_into(oni_play_node_t *node, void *dst, uint32_t size,
                                  std::vector<uint8_t> *spill, uint32_t max_size, uint64_t *ts_ms,
                                  uint32_t *frame_no, bool *spilled) {
  if (!node || !node->valid || !node->owner || !dst || !spill || !spilled) return -1;
  FrameSink sink;
  sink.dst = static_cast<uint8_t *>(dst);
  sink.size = size;
  sink.grow = spill;
  sink.max_size = max_size;
  const int r = read_frame(node, &sink, ts_ms, frame_no);
  *spilled = r > 0 && sink.dst != dst;
  return r;
}

int oni_play_node_props_to_here(oni_play_node_t *node) {
  if (!node || !node->valid || !node->owner) return -1;
  oni_play_t *p = node->owner;
  const uint64_t end = p->pos;
  const RecHeader last = p->last;
  p->pos = node->added_end;
  FrameSink skip_frames;
  int r = 0;
  while (p->pos < end) {
    r = read_record(p, &skip_frames);
    if (r <= 0) break;
  }
  p->pos = end;
  p->last = last;
  return r < 0 ? -1 : 0;
}

int64_t oni_play_node_seek(oni_play_node_t *node, int64_t offset, int origin) {
  if (!node || !node->valid || !node->owner) return -1;
  oni_play_t *p = node->owner;
  // Far beyond any frame count; keeps the sums below from overflowing.
  constexpr int64_t kFar = int64_t{1} << 40;
  if (offset > kFar) offset = kFar;
  if (offset < -kFar) offset = -kFar;
  int64_t target;
  switch (origin) {
    case 0: target = offset; break;
    case 1: target = int64_t{node->frames_read} + offset; break;
    case 2: target = int64_t{node->num_frames} + offset; break;
    default: target = node->frames_read; break;
  }
  if (!node->has_seek) {
    // Forward reading only: back to the start, or staying where we are.
    if (target == 0) {
      rewind_nodes(p);
      return 0;
    }
    return target == int64_t{node->frames_read} && origin != 0 ? target : -1;
  }
  const int64_t frames = static_cast<int64_t>(node->seek.size());
  if (target < 0) target = 0;
  if (target > frames) target = frames;
  if (target == 0) {
    const uint64_t at = frames ? node->seek[0].offset : p->data_start;
    if (at > p->file_size) return -1;
    p->pos = at;
    node->frames_read = 0;
    return 0;
  }
  const uint64_t at = node->seek[static_cast<size_t>(target - 1)].offset;
  if (at > p->file_size) return -1;
  p->pos = at;
  FrameSink positioning;  // no destination: the frame is passed over, not decoded
  if (next_frame(node, &positioning) <= 0) return -1;
  node->frames_read = static_cast<uint32_t>(target);
  return target;
}

uint32_t oni_play_max_node_id(const oni_play_t *p) { return p ? p->max_node_id : 0; }

oni_play_node_t *oni_play_node_by_id(oni_play_t *p, uint32_t id) {
  if (!p || id == 0 || id > p->max_node_id || !p->nodes[id - 1].valid) return nullptr;
  return &p->nodes[id - 1];
}

oni_play_node_t *oni_play_node_by_name(oni_play_t *p, const char *name) {
  if (!p || !name) return nullptr;
  for (uint32_t k = 0; k < p->max_node_id; ++k) {
    if (p->nodes[k].valid && std::strcmp(p->nodes[k].name, name) == 0) return &p->nodes[k];
  }
  return nullptr;
}

}  // namespace veriviri
