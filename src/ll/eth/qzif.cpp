// The qzif packet codec: message table, framing, sending and decoding.
#include "ll/eth/qzif.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/wire.h"
#include "veriviri/log.h"

// Every log line of the codec goes to the debug level under the "QZIF" tag, with no device
// attached.
#define QZIF_LOG(...) qz_log(nullptr, QZ_LOG_DEBUG, "QZIF", __VA_ARGS__)

namespace veriviri {

namespace {

using wire::load_le16;
using wire::load_le32;
using wire::store_le32;

// Length of a variable message: `base` plus `mult` times the count held in `width` bytes at
// `at`. -1 when the payload does not reach the count yet.
template <size_t base, size_t at, size_t width, size_t mult>
int64_t var_len(const uint8_t *p, size_t avail) {
  // The count must be fully inside the bytes seen so far, so a payload shorter than `at + width`
  // gives -1 and the caller decides whether to wait or reject.
  if (avail < at + width) return -1;
  // Counts are one, two or four bytes, little-endian; for example RDP_REQ reads one byte at
  // payload offset 20, so a count of 3 gives 21 + 20 * 3 = 81 payload bytes.
  const uint32_t n = width == 1 ? p[at] : width == 2 ? load_le16(p + at) : load_le32(p + at);
  // Working in 64 bits keeps `mult` times a 32-bit count from overflowing.
  return static_cast<int64_t>(base) + static_cast<int64_t>(mult) * n;
}

// Stands in for a payload when only the position of a variable message's count matters.
const uint8_t kZeros[128] = {};

// Default handler of every table entry: a decoded packet is dropped unless the caller of
// qzif_packet_decode passes its own handler.
void ignore_packet(qzif_packet *, const uint8_t *, const uint8_t *, uint32_t) {}

#define FIXED(name, id, len) {name, id, false, len, nullptr, ignore_packet}
#define VAR(name, id, fn) {name, id, true, 0, fn, ignore_packet}

const qzif_msg_def_t kMsgTable[] = {
    FIXED("SCN_REQ", QZIF_SCN_REQ, 19),
    FIXED("SCN_RPL", QZIF_SCN_RPL, 28),
    FIXED("LIN_REQ", QZIF_LIN_REQ, 29),
    FIXED("LIN_RPL", QZIF_LIN_RPL, 25),
    FIXED("CON_REQ", QZIF_CON_REQ, 86),
    FIXED("CON_RPL", QZIF_CON_RPL, 21),
    FIXED("GET_HTB", QZIF_GET_HTB, 16),
    FIXED("DEV_HTB", QZIF_DEV_HTB, 20),
    FIXED("RST_REQ", QZIF_RST_REQ, 24),
    FIXED("RST_RPL", QZIF_RST_RPL, 84),
    FIXED("STA_REQ", QZIF_STA_REQ, 91),
    FIXED("STA_RPL", QZIF_STA_RPL, 84),
    FIXED("STP_REQ", QZIF_STP_REQ, 20),
    FIXED("STP_RPL", QZIF_STP_RPL, 84),
    FIXED("REC_REQ", QZIF_REC_REQ, 21),
    FIXED("REC_RPL", QZIF_REC_RPL, 84),
    VAR("RDP_REQ", QZIF_RDP_REQ, (var_len<21, 20, 1, 20>)),
    VAR("RDP_RPL", QZIF_RDP_RPL, (var_len<85, 84, 1, 20>)),
    VAR("WRP_REQ", QZIF_WRP_REQ, (var_len<21, 20, 1, 20>)),
    FIXED("WRP_RPL", QZIF_WRP_RPL, 84),
    FIXED("RDR_REQ", QZIF_RDR_REQ, 27),
    VAR("RDR_RPL", QZIF_RDR_RPL, (var_len<91, 89, 2, 1>)),
    VAR("WRR_REQ", QZIF_WRR_REQ, (var_len<27, 25, 2, 1>)),
    FIXED("WRR_RPL", QZIF_WRR_RPL, 84),
    VAR("UPL_DAT", QZIF_UPL_DAT, (var_len<8, 4, 4, 1>)),
    FIXED("SUB_REQ", QZIF_SUB_REQ, 20),
    FIXED("SUB_RPL", QZIF_SUB_RPL, 18),
};
constexpr size_t kMsgCount = sizeof(kMsgTable) / sizeof(kMsgTable[0]);
// The id map stores indices in a byte and uses 0xFF as "unknown", so the table must stay well
// under 255 entries.
static_assert(kMsgCount == 27, "the message table has 27 entries");

#undef FIXED
#undef VAR

// Id -> table index, 0xFF for an unknown id; built once by the first codec initialisation.
uint8_t g_id_map[256];
std::once_flag g_id_map_once;

void build_id_map() {
  std::memset(g_id_map, 0xFF, sizeof(g_id_map));
  // An id missing from the table keeps 0xFF; a table index is never 0xFF with 27 entries, so the
  // sentinel cannot clash.
  for (size_t i = 0; i < kMsgCount; ++i) g_id_map[kMsgTable[i].id] = static_cast<uint8_t>(i);
}

const qzif_msg_def_t *lookup(uint8_t id) {
  // The map is built here as well as in qzif_packet_init, so qzif_msg_find works before any
  // context is initialised.
  std::call_once(g_id_map_once, build_id_map);
  const uint8_t i = g_id_map[id];
  return i == 0xFF ? nullptr : &kMsgTable[i];
}

// Expected payload length of `def` for the given payload, -1 when it cannot be told yet.
int64_t expected_len(const qzif_msg_def_t &def, const uint8_t *payload, size_t avail) {
  // Fixed messages ignore the payload; variable ones read their count from it.
  return def.variable ? def.len_fn(payload, avail) : static_cast<int64_t>(def.fixed_len);
}

uint8_t checksum(const uint8_t *p, size_t n) {
  uint8_t x = 0;
  for (size_t i = 0; i < n; ++i) x ^= p[i];
  // The check byte is the inverted XOR of every byte before it, header included.
  return static_cast<uint8_t>(~x);
}

// Writes `prefix`, the bytes as "%02hhX " (at most `limit`, then "... ") and "]\n" raw.
void hex_dump(const char *prefix, const uint8_t *p, size_t n, size_t limit) {
  std::string s = prefix;
  char b[4];
  for (size_t i = 0; i < n && i < limit; ++i) {
    // Three characters plus the terminator fill `b` exactly.
    std::snprintf(b, sizeof(b), "%02hhX ", p[i]);
    s += b;
  }
  if (n > limit) s += "... ";
  s += "]\n";
  qz_log_raw(nullptr, QZ_LOG_DEBUG, "%s", s.c_str());
}

void log_packet(const qzif_packet_t *ctx, const qzif_msg_def_t &def, const uint8_t *pkt,
                uint32_t len, bool out, const uint8_t *cached) {
  // Level 2 adds a raw hex dump, capped at 257 bytes, on top of the one-line summary of level 1.
  if (ctx->debug >= 2) {
    char prefix[32];
    std::snprintf(prefix, sizeof(prefix), out ? "<---OUT(%04u): [" : "---> IN(%04u): [", len);
    hex_dump(prefix, pkt, len, 257);
  }
  if (ctx->debug >= 1) {
    if (out) {
      // "(CACHE)" is shown only when `cached` is non-null and points at a non-zero byte.
      QZIF_LOG("%s<-%s:[len=%u][MSG(%04x)][IDX:%u]\n", cached && *cached ? "(CACHE)" : "",
               def.name, len, def.id, pkt[kQzifOffIndex]);
    } else {
      QZIF_LOG("->%s:[len=%u][MSG(%x)][IDX:%u]\n", def.name, len, def.id, pkt[kQzifOffIndex]);
    }
  }
}

// Checks id and length of an outgoing packet; 0 with a message when they do not fit.
const qzif_msg_def_t *check_out(uint8_t msg, const void *part1, uint32_t len1, uint32_t len2) {
  const qzif_msg_def_t *def = lookup(msg);
  if (def == nullptr) {
    QZIF_LOG("[%s] PACK_SEND: unknown packet: 0x%x\n", "qzif_packet_send", msg);
    return nullptr;
  }
  // Summed in 64 bits so two large lengths cannot wrap to a matching value.
  const uint64_t given = static_cast<uint64_t>(len1) + len2;
  // A variable message takes its count from `part1` alone, so the count must lie within the first
  // `len1` bytes; without `part1` it is refused. Example: RDP_REQ with a 21-byte `part1` whose
  // byte 20 is 2 needs `len2` = 40.
  const int64_t want = part1 != nullptr || !def->variable
                           ? expected_len(*def, static_cast<const uint8_t *>(part1), len1)
                           : -1;
  if (want < 0 || given != static_cast<uint64_t>(want)) {
    QZIF_LOG("[%s] PACK_SEND: %s wrong payload len %u (expect %u) !\n", "qzif_packet_send",
             def->name, static_cast<unsigned>(given),
             static_cast<unsigned>(want < 0 ? 0 : want));
    return nullptr;
  }
  return def;
}

void frame(uint8_t *out, uint8_t index, uint8_t msg, const void *part1, uint32_t len1,
           const void *part2, uint32_t len2) {
  // Header, payload and check byte: this is the value stored in the length field.
  const uint32_t total = len1 + len2 + static_cast<uint32_t>(kQzifOverhead);
  out[0] = kQzifSync0;
  out[1] = kQzifSync1;
  out[kQzifOffIndex] = index;
  out[kQzifOffMsg] = msg;
  store_le32(out + kQzifOffLen, total);
  if (len1) std::memcpy(out + kQzifHeaderSize, part1, len1);
  if (len2) std::memcpy(out + kQzifHeaderSize + len1, part2, len2);
  // The check byte is the last one and covers all bytes before it.
  out[total - 1] = checksum(out, total - 1);
}

}  // namespace

const qzif_msg_def_t *qzif_msg_table(size_t *count) {
  if (count) *count = kMsgCount;
  return kMsgTable;
}

const qzif_msg_def_t *qzif_msg_find(uint8_t id) { return lookup(id); }

void qzif_packet_init(qzif_packet_t *ctx, const qzif_packet_cfg_t *cfg, void *user) {
  std::call_once(g_id_map_once, build_id_map);
  *ctx = qzif_packet_t{};
  if (cfg != nullptr) {
    ctx->sender = cfg->sender;
    ctx->receiver = cfg->receiver;
    ctx->debug = cfg->debug;
  }
  ctx->user = user;
  // Without a sender every qzif_packet_send fails, since the send result is taken as -1.
  if (ctx->sender == nullptr) {
    QZIF_LOG("[%s] qzif_packet init without default sender!\n", "qzif_packet_init");
  }
}

size_t qzif_packet_build(uint8_t *out, size_t cap, uint8_t index, uint8_t msg, const void *part1,
                         uint32_t len1, const void *part2, uint32_t len2) {
  // Unlike qzif_packet_send, building uses the caller's index and leaves any context untouched; 0
  // means a bad id or length or a buffer too small.
  if (check_out(msg, part1, len1, len2) == nullptr) return 0;
  const size_t total = static_cast<size_t>(len1) + len2 + kQzifOverhead;
  if (total > cap) return 0;
  frame(out, index, msg, part1, len1, part2, len2);
  return total;
}

int qzif_packet_send(qzif_packet_t *ctx, uint8_t msg, const void *part1, uint32_t len1,
                     const void *part2, uint32_t len2, const uint8_t *cached) {
  const qzif_msg_def_t *def = check_out(msg, part1, len1, len2);
  if (def == nullptr) return 0;
  const size_t total = static_cast<size_t>(len1) + len2 + kQzifOverhead;
  auto *buf = static_cast<uint8_t *>(std::malloc(total));
  if (buf == nullptr) {
    QZIF_LOG("[%s] PACK_SEND: %s malloc failed\n", "qzif_packet_send", def->name);
    return 0;
  }
  // Each framed packet takes the next index from the context.
  frame(buf, ctx->index++, msg, part1, len1, part2, len2);
  log_packet(ctx, *def, buf, static_cast<uint32_t>(total), true, cached);
  const int sent = ctx->sender != nullptr ? ctx->sender(ctx, buf, total) : -1;
  std::free(buf);
  // A partial write counts as failure; the buffer is already freed either way.
  if (sent < 0 || static_cast<size_t>(sent) != total) {
    QZIF_LOG("[%s] PACK_SEND: %s send failed.\n", "qzif_packet_send", def->name);
    return 0;
  }
  return 1;
}

int qzif_packet_decode(qzif_packet_t *ctx, const uint8_t *data, int len, qzif_handler_t handler) {
  // Returns how many bytes were consumed; the caller keeps the rest for the next call with more
  // data appended.
  if (data == nullptr || len <= 0) return 0;
  const size_t n = static_cast<size_t>(len);
  size_t pos = 0;
  while (pos < n) {
    // Find the sync pattern; a lone first sync byte at the very end waits for more bytes.
    size_t s = pos;
    while (s < n && !(data[s] == kQzifSync0 && (s + 1 == n || data[s + 1] == kQzifSync1))) ++s;
    // Bytes before a sync pattern are counted as consumed and never seen again.
    if (s > pos) {
      QZIF_LOG("[%s] PACK_DEC: skipping %d bytes\n", "qzif_packet_decode",
               static_cast<int>(s - pos));
      if (ctx->debug >= 2) hex_dump("----SKIP: [", data + pos, s - pos, s - pos);
      pos = s;
    }
    if (pos >= n) break;
    const size_t left = n - pos;
    // Too few bytes for even an empty packet: stop and leave them for later.
    if (left < kQzifOverhead) {
      QZIF_LOG("[%s] PACK_DEC: packet (%d bytes) too short \n", "qzif_packet_decode",
               static_cast<int>(left));
      break;
    }
    const uint8_t *pkt = data + pos;
    const qzif_msg_def_t *def = lookup(pkt[kQzifOffMsg]);
    // An unknown id drops only the first sync byte, so the search resumes one byte further on.
    if (def == nullptr) {
      QZIF_LOG("[%s] PACK_DEC: skip unknown packet : 0x%x\n", "qzif_packet_decode",
               pkt[kQzifOffMsg]);
      ++pos;
      continue;
    }
    const uint64_t total = load_le32(pkt + kQzifOffLen);
    const uint8_t *payload = pkt + kQzifHeaderSize;
    // Negative when the header claims fewer bytes than the overhead; `want` then stays -1 and the
    // packet is rejected.
    const int64_t payload_len = static_cast<int64_t>(total) - static_cast<int64_t>(kQzifOverhead);
    const size_t avail = left - kQzifHeaderSize;
    int64_t want = -1;
    if (payload_len >= 0) {
      const size_t have = std::min<size_t>(avail, static_cast<size_t>(payload_len));
      want = expected_len(*def, payload, have);
      // A variable message whose count lies inside its payload but beyond the bytes received
      // so far waits for them; a count outside its own payload is a wrong length.
      if (want < 0 && have < static_cast<size_t>(payload_len) &&
          def->len_fn(kZeros, std::min<size_t>(sizeof(kZeros), payload_len)) >= 0) {
        break;
      }
    }
    if (want < 0 || payload_len != want) {
      QZIF_LOG("[%s] PACK_DEC: %s wrong payload length in header\n", "qzif_packet_decode",
               def->name);
      ++pos;
      continue;
    }
    // The header and length are consistent but the packet is not complete yet: stop at its start.
    if (total > left) break;
    if (checksum(pkt, total - 1) != pkt[total - 1]) {
      QZIF_LOG("[%s] PACK_DEC: packet %s checksum failed.\n", "qzif_packet_decode", def->name);
      ++pos;
      continue;
    }
    log_packet(ctx, *def, pkt, static_cast<uint32_t>(total), false, nullptr);
    // A handler passed to this call overrides the table's handler for every message.
    qzif_handler_t h = handler != nullptr ? handler : def->handler;
    if (h != nullptr) {
      h(ctx, pkt, payload, static_cast<uint32_t>(payload_len));
    } else {
      QZIF_LOG("[%s] PACK_DEC: packet %s no recv handler.\n", "qzif_packet_decode", def->name);
    }
    // Only a fully checked packet advances past its whole length; every failure above advances one
    // byte.
    pos += total;
  }
  return static_cast<int>(pos);
}

int qzif_packet_recv(qzif_packet_t *ctx, uint8_t *buf, int *size, qzif_receiver_t receiver,
                     qzif_handler_t handler) {
  qzif_receiver_t rx = receiver != nullptr ? receiver : ctx->receiver;
  const int cap = size != nullptr ? *size : 0;
  // A missing receiver, buffer or capacity is treated as a failed read.
  const int got = rx != nullptr && buf != nullptr && cap > 0 ? rx(ctx, buf, cap) : -1;
  if (got < 0) {
    QZIF_LOG("[%s] PACK_RCV failed.\n", "qzif_packet_recv");
    if (size) *size = 0;
    return -1;
  }
  const int used = qzif_packet_decode(ctx, buf, got, handler);
  // On success `*size` becomes the bytes consumed, which may be fewer than the `got` returned; the
  // caller must keep `buf[*size..got)` for the next read.
  if (size) *size = used;
  return got;
}

}  // namespace veriviri
