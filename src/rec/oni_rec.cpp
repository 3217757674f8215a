// Recording writer of the ONI container.
//
// File layout (little-endian): a 24-byte file header ("NI10", version 1.0.1.0, global max
// timestamp, max node id), then records. Each record starts with a 28-byte header ("NIR\0",
// type, node id, fields size including the header, payload size, 64-bit undo position),
// followed by its fields and its payload. Strings in fields are a 32-bit length counting the
// NUL, then the bytes with the NUL.
//
// Headers and fields are assembled in the build buffer; frame payloads and seek tables go to
// the file straight from their own memory, so frames and tables of any size are recorded.
#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "rec/oni.h"
#include "rec/oni_format.h"

namespace veriviri {

struct oni_rec_node_t {
  oni_rec_t *rec = nullptr;
  bool data_begun = false;
  bool removed = false;
  uint32_t node_type = 0;
  uint32_t pixel_format = 0;
  uint32_t max_depth = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bytes_per_pixel = 0;
  uint32_t fps = 0;
  uint32_t node_id = 0;
  char codec[4] = {'N', 'O', 'N', 'E'};
  std::string name;
  uint64_t added_pos = 0;
  uint64_t last_data_pos = 0;
  uint32_t frames = 0;
  uint64_t last_ts = 0;
  // Offset of the last record that set each property name: the undo chain.
  std::map<std::string, uint64_t> props;
  // The seek table payload as it goes to the file: 20 zero bytes, then one entry per frame.
  std::vector<uint8_t> seek;
  bool seek_lost = false;  // memory ran out while the table grew
};

struct oni_rec_t {
  FILE *file = nullptr;
  std::unique_ptr<uint8_t[]> buf;  // ONI_REC_BUF_SIZE bytes
  uint64_t pos = 0;                // write cursor
  uint16_t max_node_id = 0;
  int used_slots = 0;
  std::unique_ptr<oni_rec_node_t> slots[ONI_MAX_NODES];
};

namespace {

using oni::Writer;

const char *type_name(uint32_t type) {
  switch (type) {
    case ONI_NODE_DEVICE: return "Device";
    case ONI_NODE_DEPTH: return "Depth";
    case ONI_NODE_IMAGE: return "Image";
    case ONI_NODE_IR: return "IR";
    default: return "Invalid";
  }
}

bool put_bytes(oni_rec_t *r, const void *data, size_t len) {
  if (len == 0) return true;
  if (std::fwrite(data, 1, len, r->file) != len) return false;
  r->pos += len;
  return true;
}

bool seek_to(oni_rec_t *r, uint64_t pos) {
  if (fseeko(r->file, static_cast<off_t>(pos), SEEK_SET) != 0) return false;
  r->pos = pos;
  return true;
}

// Starts a record in the build buffer: the header with the sizes filled in by finish().
Writer begin(oni_rec_t *r, uint32_t type, uint32_t node_id, uint64_t undo) {
  Writer w(r->buf.get(), ONI_REC_BUF_SIZE);
  w.bytes(veriviri::oni::kRecordMagic, 4);
  w.u32(type);
  w.u32(node_id);
  w.u32(0);  // fields size
  w.u32(0);  // payload size
  w.u64(undo);
  return w;
}

// Completes the header and writes fields and payload. Returns the record size or 0.
size_t finish(oni_rec_t *r, Writer &w, const void *payload, size_t payload_len) {
  if (!w.ok() || payload_len > UINT32_MAX) return 0;
  const size_t fields = w.size();
  w.patch_u32(12, static_cast<uint32_t>(fields));
  w.patch_u32(16, static_cast<uint32_t>(payload_len));
  if (!put_bytes(r, r->buf.get(), fields)) return 0;
  if (!put_bytes(r, payload, payload_len)) return 0;
  return fields + payload_len;
}

// Node-added record, also used to rewrite it in place at removal (same length).
size_t write_node_added(oni_rec_node_t *n, uint32_t frames, uint64_t max_ts, uint64_t seek_pos) {
  oni_rec_t *r = n->rec;
  Writer w = begin(r, RECORD_NODE_ADDED, n->node_id, 0);
  w.str(n->name.c_str());
  w.u32(n->node_type);
  w.bytes(n->codec, 4);
  w.u32(frames);
  w.u64(0);
  w.u64(max_ts);
  w.u64(seek_pos);
  return finish(r, w, nullptr, 0);
}

uint32_t pixel_format_mask(uint32_t fmt) {
  switch (fmt) {
    case 100: case 101: case 102: case 103: case 203: return 8;
    case 200: return 1;
    case 201: return 2;
    case 202: return 4;
    case 204: return 16;
    default: return 0;
  }
}

uint32_t legacy_pixel_format(uint32_t fmt) {
  switch (fmt) {
    case 100: case 101: case 102: case 103: case 203: return 4;
    case 200: return 1;
    case 201: return 2;
    case 202: return 3;
    case 204: return 5;
    default: return 0;
  }
}

int64_t now_us() {
  const auto t = veriviri::platform::time_of_day();
  return t.sec * 1000000 + (t.usec / 1000) * 1000;
}

void write_std_props(oni_rec_node_t *n) {
  auto put_int = [n](const char *name, int64_t v) {
    oni_rec_prop_write(n, ONI_PROP_INT, name, &v, 8);
  };
  put_int("oniRequiredFrameSize",
          static_cast<int64_t>(n->height) * n->width * n->bytes_per_pixel);
  put_int("xnIsGenerating", 1);
  if (n->pixel_format == 100 || n->pixel_format == 101) put_int("xnDeviceMaxDepth", n->max_depth);
  put_int("xnSupportedMapOutputModesCount", 1);
  uint8_t mode[12];
  veriviri::oni::store_le32(mode, n->width);
  veriviri::oni::store_le32(mode + 4, n->height);
  veriviri::oni::store_le32(mode + 8, n->fps);
  oni_rec_prop_write(n, ONI_PROP_GENERAL, "xnSupportedMapOutputModes", mode, sizeof mode);
  oni_rec_prop_write(n, ONI_PROP_GENERAL, "xnMapOutputMode", mode, sizeof mode);
  if (n->pixel_format != 0) {
    uint8_t mask[4];
    veriviri::oni::store_le32(mask, pixel_format_mask(n->pixel_format));
    oni_rec_prop_write(n, ONI_PROP_GENERAL, "xnSupportedPixelFormats", mask, sizeof mask);
    put_int("xnPixelFormat", legacy_pixel_format(n->pixel_format));
    put_int("oniPixelFormat", n->pixel_format);
  }
  // The peer's file player hands no frame of a map node to its stream without this property.
  const uint8_t cropping[12] = {};
  oni_rec_prop_write(n, ONI_PROP_GENERAL, "xnCropping", cropping, sizeof cropping);
}

}  // namespace

oni_rec_t *oni_rec_create(const char *path) {
  if (!path) return nullptr;
  std::unique_ptr<oni_rec_t> r(new (std::nothrow) oni_rec_t);
  if (!r) return nullptr;
  r->buf.reset(new (std::nothrow) uint8_t[ONI_REC_BUF_SIZE]);
  if (!r->buf) return nullptr;
  r->file = std::fopen(path, "wb+");
  if (!r->file) return nullptr;
  uint8_t hdr[veriviri::oni::kFileHeaderSize];
  veriviri::oni::make_file_header(hdr, 0);
  if (!put_bytes(r.get(), hdr, sizeof hdr)) {
    std::fclose(r->file);
    return nullptr;
  }
  return r.release();
}

oni_rec_node_t *oni_rec_node_add(oni_rec_t *rec, const oni_node_desc_t *desc) {
  if (!rec || !desc || rec->used_slots >= ONI_MAX_NODES) return nullptr;
  std::unique_ptr<oni_rec_node_t> n(new (std::nothrow) oni_rec_node_t);
  if (!n) return nullptr;
  try {
    n->name = desc->name ? desc->name : type_name(desc->node_type);
    if (n->name.size() > ONI_MAX_STRING - 1) n->name.resize(ONI_MAX_STRING - 1);
    n->seek.assign(veriviri::oni::kSeekEntrySize, 0);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  n->rec = rec;
  n->node_type = desc->node_type;
  n->pixel_format = desc->pixel_format;
  n->max_depth = desc->max_depth;
  n->width = desc->width;
  n->height = desc->height;
  n->bytes_per_pixel = desc->bytes_per_pixel;
  n->fps = desc->fps;
  n->node_id = ++rec->max_node_id;
  n->added_pos = rec->pos;
  oni_rec_node_t *node = n.get();
  rec->slots[rec->used_slots++] = std::move(n);

  write_node_added(node, UINT32_MAX, UINT64_MAX, 0);
  if (node->node_type != ONI_NODE_DEVICE) write_std_props(node);
  Writer w = begin(rec, RECORD_NODE_STATE_READY, node->node_id, 0);
  finish(rec, w, nullptr, 0);
  return node;
}

int oni_rec_prop_write(oni_rec_node_t *node, int type, const char *name, const void *value,
                       uint32_t len) {
  if (!node || node->removed || !node->rec || !name) return 0;
  uint32_t record_type;
  switch (type) {
    case ONI_PROP_INT: record_type = RECORD_INT_PROPERTY; break;
    case ONI_PROP_REAL: record_type = RECORD_REAL_PROPERTY; break;
    case ONI_PROP_STRING: record_type = RECORD_STRING_PROPERTY; break;
    case ONI_PROP_GENERAL: record_type = RECORD_GENERAL_PROPERTY; break;
    default: return 0;
  }
  if (!value && (type != ONI_PROP_GENERAL || len != 0)) return 0;
  oni_rec_t *r = node->rec;
  const std::string key(name, strnlen(name, ONI_MAX_STRING - 1));
  uint64_t undo = 0;
  try {
    uint64_t &slot = node->props[key];
    undo = slot;
    slot = r->pos;
  } catch (const std::bad_alloc &) {
    // The chain link is lost; the property itself is still recorded.
  }
  Writer w = begin(r, record_type, node->node_id, undo);
  w.str(key.c_str());
  const void *payload = nullptr;
  size_t payload_len = 0;
  switch (type) {
    case ONI_PROP_INT:
    case ONI_PROP_REAL:
      w.u32(8);
      w.bytes(value, 8);
      break;
    case ONI_PROP_STRING:
      w.str(static_cast<const char *>(value));
      break;
    default:
      w.u32(len);
      // Small values join the fields in the buffer; large ones are written from the caller's
      // memory right after them. The file bytes are the same.
      if (len <= w.room()) {
        w.bytes(value, len);
      } else {
        payload = value;
        payload_len = len;
      }
      break;
  }
  if (!w.ok()) return 0;
  // The general value belongs to the fields: the header counts it there.
  const size_t fields = w.size() + payload_len;
  if (fields > UINT32_MAX) return 0;
  w.patch_u32(12, static_cast<uint32_t>(fields));
  w.patch_u32(16, 0);
  if (!put_bytes(r, r->buf.get(), w.size())) return 0;
  if (!put_bytes(r, payload, payload_len)) return 0;
  return static_cast<int>(fields);
}

void oni_rec_frame_write(oni_rec_node_t *node, const void *data, uint32_t len, uint64_t ts_us) {
  if (!node || node->removed || !node->rec || !data) return;
  oni_rec_t *r = node->rec;
  if (!node->data_begun) {
    Writer w = begin(r, RECORD_NODE_DATA_BEGIN, node->node_id, 0);
    w.u32(UINT32_MAX);
    w.u64(UINT64_MAX);
    finish(r, w, nullptr, 0);
    node->data_begun = true;
  }
  if (ts_us == 0) ts_us = static_cast<uint64_t>(now_us());
  node->frames++;
  node->last_ts = ts_us;
  const uint64_t at = r->pos;
  Writer w = begin(r, RECORD_NEW_DATA, node->node_id, node->last_data_pos);
  w.u64(ts_us);
  w.u32(node->frames);
  finish(r, w, data, len);
  node->last_data_pos = at;
  if (!node->seek_lost) {
    uint8_t e[veriviri::oni::kSeekEntrySize];
    veriviri::oni::store_le64(e, ts_us);
    veriviri::oni::store_le32(e + 8, 0);
    veriviri::oni::store_le64(e + 12, at);
    try {
      node->seek.insert(node->seek.end(), e, e + sizeof e);
    } catch (const std::bad_alloc &) {
      node->seek_lost = true;
      std::vector<uint8_t>().swap(node->seek);
    }
  }
  std::fflush(r->file);
}

void oni_rec_node_remove(oni_rec_node_t *node) {
  if (!node || node->removed || !node->rec) return;
  oni_rec_t *r = node->rec;
  Writer w = begin(r, RECORD_NODE_REMOVED, node->node_id, node->added_pos);
  finish(r, w, nullptr, 0);

  // A table that could not be kept whole (memory ran out, or it outgrows the 32-bit payload
  // size) is written empty; its node then reads forward only.
  const uint64_t table_pos = r->pos;
  const bool table_ok = !node->seek_lost && node->seek.size() <= UINT32_MAX;
  w = begin(r, RECORD_SEEK_TABLE, node->node_id, 0);
  finish(r, w, table_ok ? node->seek.data() : nullptr, table_ok ? node->seek.size() : 0);
  const uint64_t end = r->pos;
  if (seek_to(r, node->added_pos)) {
    write_node_added(node, node->frames, node->last_ts, table_pos);
    seek_to(r, end);
  }
  std::fflush(r->file);

  node->removed = true;
  std::map<std::string, uint64_t>().swap(node->props);
  std::vector<uint8_t>().swap(node->seek);
}

void oni_rec_close(oni_rec_t *rec) {
  if (!rec) return;
  for (auto &slot : rec->slots) {
    if (slot) oni_rec_node_remove(slot.get());
  }
  Writer w = begin(rec, RECORD_END, 0, 0);
  finish(rec, w, nullptr, 0);
  if (seek_to(rec, 0)) {
    uint8_t hdr[veriviri::oni::kFileHeaderSize];
    veriviri::oni::make_file_header(hdr, rec->max_node_id);
    put_bytes(rec, hdr, sizeof hdr);
  }
  std::fclose(rec->file);
  delete rec;
}

}  // namespace veriviri
