// The stream header's codec and checksums. Word sums for the payload checksum have an SSE2 path:
// 32-bit lanes add with wrap-around, so four lane sums folded at the end equal the scalar
// wrapping sum.
#include "core/wire.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace veriviri::wire {

// Reads exactly bytes 0 to 33 of hdr. The SSE2 path covers 0 to 31 and the loop covers the rest.
uint16_t hash16_hdr34(const uint8_t *hdr) {
  // Starting from 0, after n bytes s1 = sum of b[i] and s2 = sum of (n - i) * b[i]; both stay
  // far below 2^32 for n = 34 and are reduced once at the end.
  uint32_t s1 = 0;
  uint32_t s2 = 0;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  // Two unaligned loads: bytes 0 to 15 and 16 to 31.
  const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(hdr));
  const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(hdr + 16));
  // Byte sums: the sum of absolute differences against zero, per 8-byte half.
  const __m128i sad = _mm_add_epi64(_mm_sad_epu8(x0, zero), _mm_sad_epu8(x1, zero));
  // Each 64-bit lane of a SAD result holds the sum of its 8 bytes; adding the two lanes gives the
  // total of bytes 0 to 31.
  s1 = uint32_t(_mm_cvtsi128_si32(sad)) + uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(sad, 8)));
  // Weighted sums: bytes widened to 16 bits, multiplied by their weights 34 ... 3 and added
  // in pairs into 32-bit lanes.
  const __m128i w0 = _mm_setr_epi16(34, 33, 32, 31, 30, 29, 28, 27);
  const __m128i w1 = _mm_setr_epi16(26, 25, 24, 23, 22, 21, 20, 19);
  const __m128i w2 = _mm_setr_epi16(18, 17, 16, 15, 14, 13, 12, 11);
  const __m128i w3 = _mm_setr_epi16(10, 9, 8, 7, 6, 5, 4, 3);
  // The bytes are widened to 16 bits. _mm_madd_epi16 multiplies them by the weights and adds
  // adjacent products into 32-bit lanes, so byte i gets weight 34 - i.
  __m128i acc = _mm_madd_epi16(_mm_unpacklo_epi8(x0, zero), w0);
  acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpackhi_epi8(x0, zero), w1));
  acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpacklo_epi8(x1, zero), w2));
  acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpackhi_epi8(x1, zero), w3));
  // Folding adds the upper 8 bytes, then the upper 4, which leaves the total in lane 0.
  acc = _mm_add_epi32(acc, _mm_srli_si128(acc, 8));
  acc = _mm_add_epi32(acc, _mm_srli_si128(acc, 4));
  s2 = uint32_t(_mm_cvtsi128_si32(acc));
  // Without SSE2, i stays 0 and the loop sums all 34 bytes.
  i = 32;
#endif
  for (; i < 34; ++i) {
    s1 += hdr[i];
    // The weights continue the vector part: byte 32 gets 2, byte 33 gets 1.
    s2 += uint32_t(34 - i) * hdr[i];
  }
  // Example: a header that is zero except for byte 0 = 1 gives s1 1 and s2 34, so the result is
  // 0x2201, with the s2 residue in the high byte.
  return uint16_t((s2 % 255) << 8 | (s1 % 255));
}

uint16_t crc16_xmodem(const uint8_t *data, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    // Most significant bit first: each byte enters the high half, then over 8 shifts 0x1021 is
    // XORed in whenever the top bit leaves.
    crc = uint16_t(crc ^ (uint16_t(data[i]) << 8));
    for (int b = 0; b < 8; ++b) {
      crc = (crc & 0x8000) != 0 ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
  }
  return crc;
}

uint32_t sum_words(const uint8_t *data, size_t n) {
  size_t words = n / 4;
  uint32_t sum = 0;
  size_t i = 0;
#if defined(__SSE2__) && (defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
  __m128i a0 = _mm_setzero_si128(), a1 = _mm_setzero_si128();
  __m128i a2 = _mm_setzero_si128(), a3 = _mm_setzero_si128();
  // Each pass adds 64 bytes (16 words) into four lane accumulators; a tail of fewer than 16 words
  // goes to the scalar loop.
  for (; i + 16 <= words; i += 16) {
    const uint8_t *p = data + i * 4;
    a0 = _mm_add_epi32(a0, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    a1 = _mm_add_epi32(a1, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16)));
    a2 = _mm_add_epi32(a2, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32)));
    a3 = _mm_add_epi32(a3, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48)));
  }
  __m128i acc = _mm_add_epi32(_mm_add_epi32(a0, a1), _mm_add_epi32(a2, a3));
  uint32_t lanes[4];
  _mm_storeu_si128(reinterpret_cast<__m128i *>(lanes), acc);
  // Lane sums wrap modulo 2^32, and addition modulo 2^32 is order-free, so this equals the scalar
  // sum.
  sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
#endif
  // Example: n = 70 gives 17 words, 16 through the vector path and 1 here; bytes 68 and 69 are
  // ignored.
  for (; i < words; ++i) sum += load_le32(data + i * 4);
  return sum;
}

void WordSum::add(const uint8_t *data, size_t n) {
  // A partial word from the previous piece is completed first, so the words stay aligned to the
  // payload's start.
  if (carry_len > 0) {
    const size_t take = n < size_t(4 - carry_len) ? n : size_t(4 - carry_len);
    std::memcpy(carry + carry_len, data, take);
    carry_len = uint8_t(carry_len + take);
    data += take;
    n -= take;
    // A piece too short to complete the word only grows the carry: 2 carried bytes plus a 1-byte
    // piece give 3, and nothing is summed.
    if (carry_len < 4) return;
    sum += load_le32(carry);
    carry_len = 0;
  }
  sum += sum_words(data, n);
  const size_t tail = n % 4;
  if (tail > 0) {
    // carry_len is 0 here, so the tail goes to the start of carry. Example: 10 remaining bytes sum
    // 2 words and carry 2 bytes.
    std::memcpy(carry, data + n - tail, tail);
    carry_len = uint8_t(tail);
  }
}

uint16_t encode_stream_header(const StreamHeader &h, uint8_t *out) {
  store_le16(out + stream_off::kSync, kStreamSync);
  store_le16(out + stream_off::kSidx, h.sidx);
  store_le32(out + stream_off::kLen, h.len);
  std::memcpy(out + stream_off::kFrameHdr, h.frame_hdr, kRawHeaderSize);
  store_le32(out + stream_off::kDataSum, h.data_sum);
  out[stream_off::kFlags] = h.flags;
  out[stream_off::kFlags2] = h.flags2;
  // The sum covers bytes 0 to 33, so it is computed only after every other field, including the
  // sync word, is written.
  const uint16_t sum = hash16_hdr34(out);
  store_le16(out + stream_off::kHdrSum, sum);
  return sum;
}

StreamHeader decode_stream_header(const uint8_t *in, bool *sum_ok) {
  StreamHeader h;
  h.sidx = load_le16(in + stream_off::kSidx);
  h.len = load_le32(in + stream_off::kLen);
  std::memcpy(h.frame_hdr, in + stream_off::kFrameHdr, kRawHeaderSize);
  h.data_sum = load_le32(in + stream_off::kDataSum);
  h.flags = in[stream_off::kFlags];
  h.flags2 = in[stream_off::kFlags2];
  h.hdr_sum = load_le16(in + stream_off::kHdrSum);
  if (sum_ok != nullptr) {
    *sum_ok = load_le16(in + stream_off::kSync) == kStreamSync && hash16_hdr34(in) == h.hdr_sum;
  }
  return h;
}

void encode_lens_record(const tovix_lens_param_t &lens, uint8_t (&out)[kLensRecordSize]) {
  // The order is the record's layout: cx, cy, fx, fy, then the five dcoeff values.
  const double v[9] = {lens.cx,        lens.cy,        lens.fx,        lens.fy,       lens.dcoeff[0],
                       lens.dcoeff[1], lens.dcoeff[2], lens.dcoeff[3], lens.dcoeff[4]};
  for (int i = 0; i < 9; ++i) {
    uint64_t bits;
    // memcpy moves the double's bit pattern into an integer without violating aliasing rules, and
    // it is then stored little-endian.
    std::memcpy(&bits, &v[i], 8);
    store_le64(out + 8 * i, bits);
  }
  // The sides are stored as their 32-bit pattern; decode reads them back signed.
  store_le32(out + 72, uint32_t(lens.img_w));
  store_le32(out + 76, uint32_t(lens.img_h));
}

bool decode_lens_record(const uint8_t *data, size_t len, tovix_lens_param_t *lens) {
  // Every check runs before *lens is written, so a refused record leaves it untouched.
  if (data == nullptr || lens == nullptr || len != kLensRecordSize) return false;
  double v[9];
  for (int i = 0; i < 9; ++i) {
    const uint64_t bits = load_le64(data + 8 * i);
    std::memcpy(&v[i], &bits, 8);
    // Any NaN or infinity refuses the record.
    if (!std::isfinite(v[i])) return false;
  }
  const int32_t sizes[2] = {load_le_i32(data + 72), load_le_i32(data + 76)};
  for (int32_t side : sizes) {
    // A side of 0, 4097 or a negative value refuses the record.
    if (side < 1 || side > kMaxLensImageSide) return false;
  }
  // v[2] and v[3] are fx and fy.
  if (v[2] == 0.0 || v[3] == 0.0) return false;
  *lens = tovix_lens_param_t{v[0], v[1], v[2], v[3], {v[4], v[5], v[6], v[7], v[8]},
                             sizes[0], sizes[1]};
  return true;
}

}  // namespace veriviri::wire
