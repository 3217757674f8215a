// The qzif packet codec: message table, framing, the send-side length rules and the decoder's
// resynchronisation over garbage, cut packets, bad checksums and wrong lengths.
#include "ll/eth/qzif.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "veriviri/log.h"

namespace veriviri {
namespace {

using Bytes = std::vector<uint8_t>;

struct Seen {
  uint8_t msg;
  uint8_t index;
  Bytes payload;
};

std::vector<Seen> g_seen;
Bytes g_wire;

// Sender callback for the codec: it appends the frame to g_wire and reports all `n` bytes as
// taken, which send counts as success (SenderTakingTooFewBytesFails shows that a short count fails
// the send).
int to_wire(qzif_packet *, const uint8_t *b, size_t n) {
  g_wire.insert(g_wire.end(), b, b + n);
  return static_cast<int>(n);
}

// Decoder callback: the message id and index are read from the whole packet at the header offsets,
// and the `n` payload bytes are copied, because the buffer is not kept after decode returns.
void collect(qzif_packet *, const uint8_t *pkt, const uint8_t *payload, uint32_t n) {
  g_seen.push_back({pkt[kQzifOffMsg], pkt[kQzifOffIndex], Bytes(payload, payload + n)});
}

// Builds a framed packet and expects the builder to fill exactly payload size plus kQzifOverhead
// bytes; for example, a 20-byte payload gives 29 bytes, as FramingAndChecksum shows.
Bytes packet(uint8_t msg, const Bytes &payload, uint8_t index = 0) {
  Bytes out(payload.size() + kQzifOverhead);
  EXPECT_EQ(qzif_packet_build(out.data(), out.size(), index, msg, payload.data(),
                              static_cast<uint32_t>(payload.size()), nullptr, 0),
            out.size());
  return out;
}

// An RDP_RPL payload carrying `items` parameter items.
Bytes rdp_rpl(uint8_t items) {
  // The item count sits at offset kQzifItemCountRpl, and the items follow the byte after it; with
  // 3 items this is 145 bytes, which VariableLengthRules reads as 85 plus 60.
  Bytes p(kQzifItemCountRpl + 1 + items * kQzifItemSize, 0);
  p[0] = 1;
  p[kQzifItemCountRpl] = items;
  return p;
}

class QzifTest : public ::testing::Test {
 protected:
  // The log is set up once for the suite so that test::logged can capture the codec's messages in
  // every test.
  static void SetUpTestSuite() { qz_log_init(nullptr, nullptr, "QZ"); }
  static void TearDownTestSuite() { qz_log_uninit(nullptr); }
  // Both globals are emptied and ctx is reinitialised with to_wire as sender, so each test starts
  // with an empty wire and the packet index back at 0.
  void SetUp() override {
    g_seen.clear();
    g_wire.clear();
    qzif_packet_cfg_t cfg{to_wire, nullptr, 0};
    qzif_packet_init(&ctx, &cfg, nullptr);
  }
  // Decodes `b`, returning the bytes consumed; the log goes to `log`.
  int decode(const Bytes &b, std::string *log = nullptr) {
    int used = 0;
    // The return value is the number of bytes consumed; any tail the decoder leaves is the
    // caller's to keep and resubmit with more data.
    std::string out = test::logged(
        [&] { used = qzif_packet_decode(&ctx, b.data(), static_cast<int>(b.size()), collect); });
    if (log) *log = out;
    return used;
  }
  // Zero-initialised; tests set ctx.debug directly to switch packet logging on and off.
  qzif_packet_t ctx{};
};

TEST_F(QzifTest, TableHas27UniqueIdsWithTheirLengths) {
  size_t n = 0;
  const qzif_msg_def_t *t = qzif_msg_table(&n);
  ASSERT_EQ(n, 27u);
  std::set<uint8_t> ids;
  for (size_t i = 0; i < n; ++i) {
    ids.insert(t[i].id);
    // Each id must map back to its own table entry, and the set must end up with one entry per
    // row, so no id repeats.
    EXPECT_EQ(qzif_msg_find(t[i].id), &t[i]);
  }
  EXPECT_EQ(ids.size(), 27u);
  EXPECT_EQ(qzif_msg_find(0x00), nullptr);
  EXPECT_EQ(qzif_msg_find(0xFF), nullptr);
  EXPECT_STREQ(qzif_msg_find(QZIF_STA_REQ)->name, "STA_REQ");
  EXPECT_EQ(qzif_msg_find(QZIF_STA_REQ)->fixed_len, 91u);
  EXPECT_EQ(qzif_msg_find(QZIF_SUB_RPL)->fixed_len, 18u);
}

TEST_F(QzifTest, FramingAndChecksum) {
  ASSERT_EQ(qzif_packet_send(&ctx, QZIF_SUB_REQ, Bytes(20, 0x11).data(), 20, nullptr, 0, nullptr),
            1);
  // A 20-byte payload plus 9 bytes of framing makes 29 bytes on the wire.
  ASSERT_EQ(g_wire.size(), 29u);
  EXPECT_EQ(g_wire[0], 0xBE);
  EXPECT_EQ(g_wire[1], 0xBD);
  EXPECT_EQ(g_wire[2], 0);
  EXPECT_EQ(g_wire[3], QZIF_SUB_REQ);
  // The total length, 29, is stored little-endian in four bytes and counts the whole frame, not
  // only the payload.
  EXPECT_EQ(Bytes(g_wire.begin() + 4, g_wire.begin() + 8), (Bytes{29, 0, 0, 0}));
  uint8_t x = 0;
  // The last byte is the bitwise NOT of the XOR of every byte before it.
  for (size_t i = 0; i + 1 < g_wire.size(); ++i) x ^= g_wire[i];
  EXPECT_EQ(g_wire.back(), static_cast<uint8_t>(~x));
}

TEST_F(QzifTest, SendJoinsTwoPartsAndChecksLengths) {
  // RDP_REQ with 2 items: header of 21 bytes in part 1, the items in part 2.
  Bytes head(21, 0);
  // Byte 20 of the RDP_REQ header is the item count; with 2 items the expected payload is 21 + 2 *
  // 20 = 61 bytes.
  head[20] = 2;
  Bytes items(40, 0x5A);
  EXPECT_EQ(qzif_packet_send(&ctx, QZIF_RDP_REQ, head.data(), 21, items.data(), 40, nullptr), 1);
  ASSERT_EQ(decode(g_wire), static_cast<int>(g_wire.size()));
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].payload.size(), 61u);
  EXPECT_EQ(g_seen[0].payload[60], 0x5A);

  // Refusals: empty SCN_REQ, one item too few, unknown id.
  g_wire.clear();
  std::string log = test::logged([&] {
    EXPECT_EQ(qzif_packet_send(&ctx, QZIF_SCN_REQ, nullptr, 0, nullptr, 0, nullptr), 0);
    // With only 20 item bytes the payload is 41 bytes, while the count of 2 demands 61, so the
    // send is refused before anything reaches the wire.
    EXPECT_EQ(qzif_packet_send(&ctx, QZIF_RDP_REQ, head.data(), 21, items.data(), 20, nullptr), 0);
    EXPECT_EQ(qzif_packet_send(&ctx, 0x77, head.data(), 21, nullptr, 0, nullptr), 0);
  });
  EXPECT_TRUE(g_wire.empty());
  EXPECT_NE(log.find("PACK_SEND: SCN_REQ wrong payload len 0 (expect 19) !"), std::string::npos)
      << log;
  EXPECT_NE(log.find("PACK_SEND: RDP_REQ wrong payload len 41 (expect 61) !"), std::string::npos);
  EXPECT_NE(log.find("PACK_SEND: unknown packet: 0x77"), std::string::npos);
}

TEST_F(QzifTest, IndexCountsPerContextAndWraps) {
  const Bytes p(20, 0);
  // 258 sends cross the 8-bit index wrap: index 255 is followed by 0 and then 1.
  for (int i = 0; i < 258; ++i) {
    ASSERT_EQ(qzif_packet_send(&ctx, QZIF_STP_REQ, p.data(), 20, nullptr, 0, nullptr), 1);
  }
  decode(g_wire);
  ASSERT_EQ(g_seen.size(), 258u);
  EXPECT_EQ(g_seen[0].index, 0);
  EXPECT_EQ(g_seen[255].index, 255);
  EXPECT_EQ(g_seen[256].index, 0);
  EXPECT_EQ(g_seen[257].index, 1);
}

TEST_F(QzifTest, SenderTakingTooFewBytesFails) {
  // A captureless lambda that reports one byte fewer than it was given, so send must treat the
  // write as failed and return 0.
  qzif_packet_cfg_t cfg{[](qzif_packet *, const uint8_t *, size_t n) { return int(n) - 1; },
                        nullptr, 0};
  qzif_packet_init(&ctx, &cfg, nullptr);
  std::string log = test::logged([&] {
    EXPECT_EQ(qzif_packet_send(&ctx, QZIF_STP_REQ, Bytes(20).data(), 20, nullptr, 0, nullptr), 0);
  });
  EXPECT_NE(log.find("PACK_SEND: STP_REQ send failed."), std::string::npos) << log;
}

TEST_F(QzifTest, BackToBackPacketsAndACutTail) {
  const Bytes a = packet(QZIF_DEV_HTB, Bytes(20, 1));
  const Bytes b = packet(QZIF_SUB_RPL, Bytes(18, 2));
  Bytes buf = a;
  buf.insert(buf.end(), b.begin(), b.end());
  EXPECT_EQ(decode(buf), static_cast<int>(buf.size()));
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[1].msg, QZIF_SUB_RPL);

  // Every cut inside the second packet leaves exactly its bytes with the caller.
  for (size_t cut = 1; cut < b.size(); ++cut) {
    g_seen.clear();
    Bytes part = a;
    part.insert(part.end(), b.begin(), b.begin() + cut);
    EXPECT_EQ(decode(part), static_cast<int>(a.size())) << "cut " << cut;
    EXPECT_EQ(g_seen.size(), 1u);
  }
}

TEST_F(QzifTest, ResynchronisesOverBadBytes) {
  const Bytes good = packet(QZIF_STP_REQ, Bytes(20, 3));
  struct Case {
    const char *name;
    Bytes front;
    const char *message;
  };
  Bytes bad_sum = packet(QZIF_WRP_RPL, Bytes(84, 4));
  // Flipping the low bit of the checksum keeps the frame's length valid but makes its sum fail.
  bad_sum.back() ^= 0x01;
  Bytes wrong_len = packet(QZIF_SUB_REQ, Bytes(20, 0));
  // The length field's low byte goes from 29 to 30; SUB_REQ has a 20-byte fixed payload.
  wrong_len[4] = 30;  // header claims 21 payload bytes
  Bytes unknown = packet(QZIF_SUB_REQ, Bytes(20, 0));
  unknown[3] = 0x77;
  Bytes huge = packet(QZIF_STA_RPL, Bytes(84, 0));
  // Byte 7 is the top byte of the little-endian total length.
  huge[7] = 0xFF;  // a total length near 4 GiB
  const Case cases[] = {
      {"garbage", Bytes{1, 2, 3, 0xBE, 5}, "PACK_DEC: skipping 5 bytes"},
      {"checksum", bad_sum, "PACK_DEC: packet WRP_RPL checksum failed."},
      {"length", wrong_len, "PACK_DEC: SUB_REQ wrong payload length in header"},
      {"unknown id", unknown, "PACK_DEC: skip unknown packet : 0x77"},
      {"oversized", huge, "PACK_DEC: STA_RPL wrong payload length in header"},
  };
  for (const Case &c : cases) {
    g_seen.clear();
    Bytes buf = c.front;
    buf.insert(buf.end(), good.begin(), good.end());
    std::string log;
    // Each bad front must be skipped completely, so the whole buffer is consumed and only the good
    // packet behind it is reported.
    EXPECT_EQ(decode(buf, &log), static_cast<int>(buf.size())) << c.name;
    ASSERT_EQ(g_seen.size(), 1u) << c.name;
    EXPECT_EQ(g_seen[0].msg, QZIF_STP_REQ) << c.name;
    EXPECT_NE(log.find(c.message), std::string::npos) << c.name << ": " << log;
  }
}

TEST_F(QzifTest, VariableLengthRules) {
  // An RDP_RPL announcing 3 items is 85 + 60 bytes of payload, nothing else.
  EXPECT_EQ(decode(packet(QZIF_RDP_RPL, rdp_rpl(3))), 145 + 9);
  ASSERT_EQ(g_seen.size(), 1u);
  // Both shorter and longer payloads than 3 items allow are refused, whether off by one byte or by
  // a whole 20-byte item.
  for (int delta : {-20, -1, 1, 20}) {
    g_seen.clear();
    Bytes p = rdp_rpl(3);
    p.resize(p.size() + delta);
    Bytes pkt(p.size() + kQzifOverhead);
    // Frame it by hand: the builder refuses such a payload.
    pkt[0] = 0xBE, pkt[1] = 0xBD, pkt[3] = QZIF_RDP_RPL;
    const uint32_t total = static_cast<uint32_t>(pkt.size());
    std::memcpy(&pkt[4], &total, 4);
    std::copy(p.begin(), p.end(), pkt.begin() + 8);
    uint8_t x = 0;
    for (size_t i = 0; i + 1 < pkt.size(); ++i) x ^= pkt[i];
    pkt.back() = static_cast<uint8_t>(~x);
    std::string log;
    decode(pkt, &log);
    EXPECT_TRUE(g_seen.empty()) << delta;
    EXPECT_NE(log.find("RDP_RPL wrong payload length in header"), std::string::npos) << delta;
  }
  // A header whose count has not arrived yet is kept, not refused.
  const Bytes upl = packet(QZIF_UPL_DAT, [] {
    // An 8-byte UPL_DAT header whose bytes 4 to 7 hold the count 100 little-endian, followed by
    // 100 data bytes.
    Bytes p(8 + 100, 7);
    p[4] = 100, p[5] = p[6] = p[7] = 0;
    return p;
  }());
  g_seen.clear();
  // The first 10 bytes hold the frame header but not the count field, so decode consumes nothing
  // and waits for more data.
  EXPECT_EQ(decode(Bytes(upl.begin(), upl.begin() + 10)), 0);
  EXPECT_EQ(decode(upl), static_cast<int>(upl.size()));
  EXPECT_EQ(g_seen.size(), 1u);
}

TEST_F(QzifTest, TailsAndEmptyInput) {
  // A null buffer is rejected even with a nonzero length.
  EXPECT_EQ(qzif_packet_decode(&ctx, nullptr, 5, collect), 0);
  EXPECT_EQ(decode(Bytes{}), 0);
  // A trailing first sync byte stays; a tail without sync bytes is consumed.
  EXPECT_EQ(decode(Bytes{1, 2, 0xBE}), 2);
  EXPECT_EQ(decode(Bytes{1, 2, 3}), 3);
  // Fewer than 9 bytes behind a sync pattern stay with the caller.
  std::string log;
  // The leading 9 is skipped; the 4 bytes from the sync pattern are shorter than the 9-byte
  // minimum and stay unconsumed.
  EXPECT_EQ(decode(Bytes{9, 0xBE, 0xBD, 0, 1}, &log), 1);
  EXPECT_NE(log.find("PACK_DEC: packet (4 bytes) too short"), std::string::npos) << log;
  EXPECT_TRUE(g_seen.empty());
}

TEST_F(QzifTest, LoggingFollowsTheDebugLevel) {
  ctx.debug = 2;
  const Bytes p = packet(QZIF_SUB_REQ, Bytes(20, 0xAB), 7);
  std::string log;
  decode(p, &log);
  // At debug level 2 incoming packets are hex-dumped, with the length in four decimal digits: 07
  // is the index and 1D is 29.
  EXPECT_NE(log.find("---> IN(0029): [BE BD 07 F0 1D 00 00 00 AB "), std::string::npos) << log;
  EXPECT_NE(log.find("->SUB_REQ:[len=29][MSG(f0)][IDX:7]"), std::string::npos) << log;
  // A non-null cache flag adds the "(CACHE)" prefix to the outgoing log line.
  const uint8_t cached = 1;
  log = test::logged([&] {
    qzif_packet_send(&ctx, QZIF_SUB_REQ, Bytes(20).data(), 20, nullptr, 0, &cached);
  });
  EXPECT_NE(log.find("<---OUT(0029): ["), std::string::npos) << log;
  EXPECT_NE(log.find("(CACHE)<-SUB_REQ:[len=29][MSG(00f0)][IDX:0]"), std::string::npos) << log;
  // Long packets are dumped up to 257 bytes.
  Bytes upl(8 + 400, 0);
  // The count 0x0190 = 400 matches the 400 data bytes, giving a 417-byte frame that the dump cuts
  // short with "...".
  upl[4] = 0x90, upl[5] = 0x01;
  log = test::logged([&] {
    qzif_packet_send(&ctx, QZIF_UPL_DAT, upl.data(), static_cast<uint32_t>(upl.size()), nullptr,
                     0, nullptr);
  });
  EXPECT_NE(log.find("00 ... ]"), std::string::npos);
  // At debug level 0 decoding logs nothing about the packet.
  ctx.debug = 0;
  decode(p, &log);
  EXPECT_EQ(log.find("SUB_REQ"), std::string::npos) << log;
}

TEST_F(QzifTest, RecvReadsThroughTheReceiver) {
  // Static so that the captureless lambda below can read it and still convert to a plain receiver
  // function.
  static Bytes src;
  src = packet(QZIF_DEV_HTB, Bytes(20, 9));
  auto rx = [](qzif_packet *, uint8_t *buf, size_t n) {
    // The receiver copies at most `n` bytes, here the whole 29-byte packet.
    const size_t k = std::min(n, src.size());
    std::copy(src.begin(), src.begin() + k, buf);
    return static_cast<int>(k);
  };
  uint8_t buf[64];
  int size = sizeof(buf);
  EXPECT_EQ(qzif_packet_recv(&ctx, buf, &size, rx, collect), 29);
  EXPECT_EQ(size, 29);
  EXPECT_EQ(g_seen.size(), 1u);
  size = sizeof(buf);
  std::string log = test::logged([&] {
    // Without a receiver function, recv fails with -1 and logs the failure.
    EXPECT_EQ(qzif_packet_recv(&ctx, buf, &size, nullptr, collect), -1);
  });
  EXPECT_NE(log.find("PACK_RCV failed."), std::string::npos);
}

}  // namespace
}  // namespace veriviri
