// Recording files in the ONI container: a writer used during capture and a reader used by the
// replay transport. Internal to the library; the layout is described at the top of oni.cpp.
//
// Threads: none inside. A recording or a reader is used by one thread at a time; the capture
// side and the replay transport serialise their calls with their own locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace veriviri {

// Record types of the container.
enum oni_record_type_t : uint32_t {
  RECORD_INT_PROPERTY = 3,
  RECORD_REAL_PROPERTY = 4,
  RECORD_STRING_PROPERTY = 5,
  RECORD_GENERAL_PROPERTY = 6,
  RECORD_NODE_REMOVED = 7,
  RECORD_NODE_DATA_BEGIN = 8,
  RECORD_NODE_STATE_READY = 9,
  RECORD_NEW_DATA = 10,
  RECORD_END = 11,
  RECORD_NODE_ADDED_OLD = 12,
  RECORD_NODE_ADDED = 13,
  RECORD_SEEK_TABLE = 14,
};

// Property type codes given to the writer and reported to the reader's callback.
enum oni_prop_type_t : int {
  ONI_PROP_GENERAL = 0,  // bytes
  ONI_PROP_INT = 1,      // 64-bit integer
  ONI_PROP_REAL = 2,     // double
  ONI_PROP_STRING = 90,  // NUL-terminated text
};

// Node types.
enum : uint32_t {
  ONI_NODE_DEVICE = 1,
  ONI_NODE_DEPTH = 2,
  ONI_NODE_IMAGE = 3,
  ONI_NODE_INVALID = 4,
  ONI_NODE_IR = 5,
};

constexpr int ONI_MAX_NODES = 8;
// Size of the writer's record build buffer. Headers and fields are assembled in it; frame
// payloads and seek tables are written from their own memory and may be of any size.
constexpr size_t ONI_REC_BUF_SIZE = 3146025;
// Largest record (header excluded) the reader accepts. A record must also lie inside the file.
constexpr uint64_t ONI_PLAY_MAX_RECORD = 256u << 20;
// Longest stored string, terminating NUL included.
constexpr uint32_t ONI_MAX_STRING = 256;

// Description of a node given to oni_rec_node_add.
struct oni_node_desc_t {
  uint32_t node_type;     // ONI_NODE_*
  const char *name;       // may be null: the node takes the name of its type
  uint32_t pixel_format;  // pixel format code of the peer's API (100, 101, 203, ...)
  uint32_t max_depth;
  uint32_t width;
  uint32_t height;
  uint32_t bytes_per_pixel;
  uint32_t fps;
};

struct oni_rec_t;
struct oni_rec_node_t;
struct oni_play_t;

// One seek table entry as stored in the file (20 packed bytes).
struct oni_seek_entry_t {
  uint64_t timestamp;
  uint32_t config_id;
  uint64_t offset;  // file offset of the frame's RECORD_NEW_DATA
};

// A node of an open reader. Fields are read-only for callers.
struct oni_play_node_t {
  oni_play_t *owner = nullptr;
  uint32_t node_type = 0;
  char codec[4] = {};
  uint32_t num_frames = 0;  // as the node-added record states it
  uint64_t min_ts = 0;
  uint64_t max_ts = 0;
  uint64_t seek_table_offset = 0;
  uint32_t node_id = 0;
  char name[ONI_MAX_STRING + 1] = {};
  uint32_t frames_read = 0;  // playback position
  uint64_t added_end = 0;    // file offset just after the node-added record
  std::vector<oni_seek_entry_t> seek;
  bool has_seek = false;  // the seek table was present and matched the frame count
  bool valid = false;
};

// Property callback: value is 8 bytes for ONI_PROP_INT / ONI_PROP_REAL, the text with its NUL
// for ONI_PROP_STRING (len = text length + 1), the bytes for ONI_PROP_GENERAL. The pointers are
// valid during the call only. oni_play_cur_node(reader) names the node.
typedef void (*oni_prop_cb_t)(oni_play_t *reader, int type, const char *name, const void *value,
                              uint32_t len, void *arg);

// Writer. None of these functions logs; a failed write leaves a shorter file.

// Creates the file (truncating it) and writes the file header. Null on failure.
oni_rec_t *oni_rec_create(const char *path);
// Adds a node and writes its node-added record and standard properties. Null when all
// 8 slots have been used or memory is short.
oni_rec_node_t *oni_rec_node_add(oni_rec_t *rec, const oni_node_desc_t *desc);
// Writes one property record; returns the record's size in bytes, 0 when nothing was written.
// For ONI_PROP_INT and ONI_PROP_REAL value points at 8 bytes and len is ignored; for
// ONI_PROP_STRING value is a NUL-terminated text and len is ignored.
int oni_rec_prop_write(oni_rec_node_t *node, int type, const char *name, const void *value,
                       uint32_t len);
// Appends one frame of len bytes. ts_us 0 means the current time.
void oni_rec_frame_write(oni_rec_node_t *node, const void *data, uint32_t len, uint64_t ts_us);
// Finishes a node: removal record, seek table, final node-added record. Idempotent.
void oni_rec_node_remove(oni_rec_node_t *node);
// Finishes every node, writes the end record and the final header, closes the file and frees
// the recording with its nodes.
void oni_rec_close(oni_rec_t *rec);

// Reader. Diagnostics go to standard output.

// Opens a recording and reads its records up to the first frame data, passing properties
// to cb. Null on failure.
oni_play_t *oni_play_open(const char *path, oni_prop_cb_t cb, void *arg);
void oni_play_close(oni_play_t *p);
// Resets every node's position to 0 and seeks to the first frame data. 0 or -1.
int oni_play_rewind(oni_play_t *p);
// Reads the next record: its type, 0 at end of file, -1 on error.
int oni_play_read_record(oni_play_t *p);
// The node of the last record read, or null when it is not defined.
oni_play_node_t *oni_play_cur_node(oni_play_t *p);
// Reads the next frame of the node into dst: bytes stored, 0 at end of file or when decoding
// fails, -1 on error. ts_ms and frame_no may be null.
int oni_play_node_read_frame(oni_play_node_t *node, void *dst, uint32_t size, uint64_t *ts_ms,
                             uint32_t *frame_no);
// As oni_play_node_read_frame into `dst` (`size` bytes) when the frame fits there. A larger frame
// of at most `max_size` bytes goes into `spill`, grown to its size (never shrunk: the result,
// not spill's size, is the frame's size), and *spilled tells so; a frame above `max_size` is
// passed over: the result is then -2, with its time stamp and number stored and the position
// past it. A "16zT" frame must fit `dst`.
int oni_play_node_read_frame_into(oni_play_node_t *node, void *dst, uint32_t size,
                                  std::vector<uint8_t> *spill, uint32_t max_size, uint64_t *ts_ms,
                                  uint32_t *frame_no, bool *spilled);
// Passes to the property callback, in file order, every property record between the node's
// node-added record and the current position (the settings recorded for the frame read
// next), and leaves the position where it was. 0, or -1 when a record on the way is damaged.
int oni_play_node_props_to_here(oni_play_node_t *node);
// Moves the node's position. origin 0 absolute, 1 from the current position, 2 from the end,
// other values keep the position. Returns the new position or -1.
int64_t oni_play_node_seek(oni_play_node_t *node, int64_t offset, int origin);

// Lookups over the reader's node table.
uint32_t oni_play_max_node_id(const oni_play_t *p);
oni_play_node_t *oni_play_node_by_id(oni_play_t *p, uint32_t id);
oni_play_node_t *oni_play_node_by_name(oni_play_t *p, const char *name);

// Decodes one "16zT" frame. On input *size is the destination's size in bytes, on success it
// holds the decoded size. Values are stored little-endian; dst needs no alignment. Returns false on malformed input or when the output does not fit.
bool oni_16zt_decode(const uint8_t *src, size_t src_len, void *dst, size_t *size);

}  // namespace veriviri
