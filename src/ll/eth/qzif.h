// The "qzif" packet codec of the Ethernet cameras: framing (sync 0xBE 0xBD, index, message id,
// total length, payload, complement-of-XOR checksum), the table of the 27 message ids with
// their payload lengths, a sender that frames a payload and hands it to a transport callback,
// and a decoder that scans a byte buffer, resynchronises on the sync pattern and dispatches every
// good packet. A codec context belongs to the thread that owns the socket it sends on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veriviri {

// Packet layout.
constexpr uint8_t kQzifSync0 = 0xBE;
constexpr uint8_t kQzifSync1 = 0xBD;
constexpr size_t kQzifOffIndex = 2;
constexpr size_t kQzifOffMsg = 3;
constexpr size_t kQzifOffLen = 4;
constexpr size_t kQzifHeaderSize = 8;
constexpr size_t kQzifOverhead = 9;  // header and checksum byte

// Message ids.
enum QzifMsg : uint8_t {
  QZIF_SCN_REQ = 0x01, QZIF_SCN_RPL = 0x81, QZIF_LIN_REQ = 0x02, QZIF_LIN_RPL = 0x82,
  QZIF_CON_REQ = 0x03, QZIF_CON_RPL = 0x83, QZIF_GET_HTB = 0x05, QZIF_DEV_HTB = 0x85,
  QZIF_RST_REQ = 0x40, QZIF_RST_RPL = 0xC0, QZIF_STA_REQ = 0x24, QZIF_STA_RPL = 0xA4,
  QZIF_STP_REQ = 0x25, QZIF_STP_RPL = 0xA5, QZIF_REC_REQ = 0x23, QZIF_REC_RPL = 0xA3,
  QZIF_RDP_REQ = 0x44, QZIF_RDP_RPL = 0xC4, QZIF_WRP_REQ = 0x43, QZIF_WRP_RPL = 0xC3,
  QZIF_RDR_REQ = 0x21, QZIF_RDR_RPL = 0xA1, QZIF_WRR_REQ = 0x20, QZIF_WRR_RPL = 0xA0,
  QZIF_UPL_DAT = 0x86, QZIF_SUB_REQ = 0xF0, QZIF_SUB_RPL = 0xF1,
};

// Payload offsets and sizes of the messages the library builds or reads.
constexpr size_t kQzifReplyText = 4;       // common reply: status [0-3], text [4-83]
constexpr size_t kQzifReplySize = 84;
constexpr size_t kQzifItemCountReq = 20;   // RDP_REQ/WRP_REQ item count, items from 21
constexpr size_t kQzifItemCountRpl = 84;   // RDP_RPL item count, items from 85
constexpr size_t kQzifRegCountReq = 25;    // RDR_REQ/WRR_REQ byte count [25-26], values from 27
constexpr size_t kQzifRegCountRpl = 89;    // RDR_RPL byte count [89-90], values from 91
constexpr size_t kQzifItemSize = 20;       // tovix_ll_param_item_t
constexpr size_t kQzifMaxReadItems = 51;   // keeps an RDP_RPL within 85 + 51 * 20 bytes

struct qzif_packet;

// Sender: takes the whole packet, returns the bytes it took.
typedef int (*qzif_sender_t)(qzif_packet *ctx, const uint8_t *bytes, size_t len);
// Receiver: reads up to `size` bytes into `buf`, returns the bytes read or a negative error.
typedef int (*qzif_receiver_t)(qzif_packet *ctx, uint8_t *buf, size_t size);
// Handler of one good packet: `pkt` points at its first byte, `payload` at its payload.
typedef void (*qzif_handler_t)(qzif_packet *ctx, const uint8_t *pkt, const uint8_t *payload,
                               uint32_t payload_len);

// One entry of the message table; `len_fn` gives a variable message's payload length from its
// payload, or -1 when `avail` bytes do not reach the field that holds it.
struct qzif_msg_def_t {
  const char *name;
  uint8_t id;
  bool variable;
  uint32_t fixed_len;
  int64_t (*len_fn)(const uint8_t *payload, size_t avail);
  qzif_handler_t handler;
};

struct qzif_packet_cfg_t {
  qzif_sender_t sender;
  qzif_receiver_t receiver;
  uint8_t debug;  // 0 silent, 1 one line per packet, 2 line and hex dump
};

// The codec context; fields in this order.
typedef struct qzif_packet {
  qzif_sender_t sender;
  qzif_receiver_t receiver;
  uint8_t debug;
  uint8_t index;  // index of the next packet sent
  void *user;
} qzif_packet_t;

// The 27 message definitions, and the entry of an id (null for an unknown id).
const qzif_msg_def_t *qzif_msg_table(size_t *count);
const qzif_msg_def_t *qzif_msg_find(uint8_t id);

void qzif_packet_init(qzif_packet_t *ctx, const qzif_packet_cfg_t *cfg, void *user);
// Frames part1 + part2 as one packet and hands it to the sender: 1 when all bytes were taken.
int qzif_packet_send(qzif_packet_t *ctx, uint8_t msg, const void *part1, uint32_t len1,
                     const void *part2, uint32_t len2, const uint8_t *cached);
// Decodes as many whole packets as `data` holds; returns the bytes consumed (the rest is an
// incomplete packet the caller keeps for the next call).
int qzif_packet_decode(qzif_packet_t *ctx, const uint8_t *data, int len, qzif_handler_t handler);
// Reads through `receiver` (or the context's) into `buf` and decodes it. `size` holds the
// buffer size on entry and the bytes consumed on return; returns the bytes read or -1.
int qzif_packet_recv(qzif_packet_t *ctx, uint8_t *buf, int *size, qzif_receiver_t receiver,
                     qzif_handler_t handler);

// Writes a packet to `out` (capacity `cap`) without a context: used by peers that build
// packets themselves (the emulated camera, tests, fuzz seeds). Returns the packet size, or 0
// when the id is unknown, the length does not match or `cap` is too small.
size_t qzif_packet_build(uint8_t *out, size_t cap, uint8_t index, uint8_t msg, const void *part1,
                         uint32_t len1, const void *part2, uint32_t len2);

// qzif debug level for a library log level: 0 gives 2, 1 gives 1, anything else 0.
inline uint8_t qzif_debug_for_log_level(uint32_t level) {
  return level == 0 ? 2 : level == 1 ? 1 : 0;
}

}  // namespace veriviri
