// qzif packet decoding on arbitrary bytes: every good packet reaches the handler with a payload
// inside the buffer, and the decoder never consumes more than it was given. Seeds in
// fuzz/seeds/fuzz_qzif are real packets of every message the library reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ll/eth/qzif.h"

namespace {

const uint8_t *g_begin;
const uint8_t *g_end;

void check(veriviri::qzif_packet *, const uint8_t *pkt, const uint8_t *payload, uint32_t n) {
  if (pkt < g_begin || payload + n + 1 > g_end) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  veriviri::qzif_packet_t ctx{};
  g_begin = data;
  g_end = data + size;
  const int used = veriviri::qzif_packet_decode(&ctx, data, static_cast<int>(size), check);
  if (used < 0 || static_cast<size_t>(used) > size) std::abort();
  return 0;
}
