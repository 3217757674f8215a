// Opens fuzzed recordings and reads everything in them: records, every frame of every node,
// seeks and rewinds. Also feeds the input to the "16zT" decoder directly.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_file.h"
#include "rec/oni.h"

using namespace veriviri;

namespace {

// Set once in LLVMFuzzerInitialize; every input overwrites this same file.
std::string g_path;
std::vector<uint8_t> g_frame(1 << 16);

// Folds the type, current node id, first name character and every value byte into the sum behind
// `arg`, so each property value is read in full.
void on_prop(oni_play_t *reader, int type, const char *name, const void *value, uint32_t len,
             void *arg) {
  auto *sum = static_cast<uint32_t *>(arg);
  oni_play_node_t *node = oni_play_cur_node(reader);
  *sum += static_cast<uint32_t>(type) + (node ? node->node_id : 0) + (name ? name[0] : 0);
  const auto *v = static_cast<const uint8_t *>(value);
  for (uint32_t k = 0; k < len; ++k) *sum += v[k];
}

void read_all_frames(oni_play_t *p, uint32_t size) {
  // Node ids run from 1 through the maximum inclusive; ids with no node are skipped.
  for (uint32_t id = 1; id <= oni_play_max_node_id(p); ++id) {
    oni_play_node_t *n = oni_play_node_by_id(p, id);
    if (!n) continue;
    uint64_t ts;
    uint32_t no;
    // At most 64 frames per node, stopping at the first read that returns zero or less.
    for (int k = 0; k < 64 && oni_play_node_read_frame(n, g_frame.data(), size, &ts, &no) > 0; ++k) {
    }
    // Seeks with each of the last argument's values 0, 1 and 2, including a negative offset, then
    // reads once more.
    oni_play_node_seek(n, 2, 0);
    oni_play_node_read_frame(n, g_frame.data(), size, &ts, &no);
    oni_play_node_seek(n, -1, 1);
    oni_play_node_seek(n, 0, 2);
    oni_play_node_seek(n, 0, 0);
    // The timestamp and number pointers are null here.
    oni_play_node_read_frame(n, g_frame.data(), size, nullptr, nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_path = veriviri::fuzz::scratch_path("fuzz_oni", ".oni");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Starts as the buffer's capacity; the decoder gets the raw input, not the file.
  size_t out = g_frame.size();
  oni_16zt_decode(data, size, g_frame.data(), &out);

  if (!veriviri::fuzz::write_input(g_path, data, size)) return 0;

  uint32_t sum = 0;
  oni_play_t *p = oni_play_open(g_path.c_str(), on_prop, &sum);
  if (!p) return 0;
  read_all_frames(p, static_cast<uint32_t>(g_frame.size()));
  oni_play_rewind(p);
  for (int k = 0; k < 256 && oni_play_read_record(p) > 0; ++k) oni_play_cur_node(p);
  oni_play_rewind(p);
  read_all_frames(p, 7);  // a destination too small for most frames
  oni_play_close(p);
  return 0;
}
