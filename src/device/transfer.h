// Data and firmware transfer internals: the protocol's constants and records, the write path
// with its progress report, and the waits of the finishing step that tests shorten.
#pragma once

#include <atomic>
#include <cstdint>

#include "veriviri/transfer.h"

namespace veriviri {

// Every exchange uses command 204; the value selects the step.
constexpr uint8_t kXferCmd = 204;
constexpr uint16_t kXferSubInfo = 0, kXferSubBegin = 1, kXferSubAck = 4, kXferSubErase = 7,
                   kXferSubPayload = 17;
// Record lengths of the exchanges.
constexpr uint32_t kXferInfoLen = 16, kXferBeginLen = 12, kXferEraseLen = 13, kXferAckLen = 13,
                   kXferPayloadReqLen = 12;
// Acknowledgement status: begin accepted, erase running, erase done and ready for data.
constexpr uint8_t kXferAckBegin = 3, kXferAckErasing = 4, kXferAckReady = 1;
// Image bytes per data packet (not 65536), its header (CRC-16, length), and the upload block.
constexpr uint32_t kXferChunk = 65530;
constexpr uint32_t kXferPacketHeader = 6;
constexpr uint32_t kXferUploadBlock = 450;
// A block the camera reports as holding no valid data.
constexpr uint32_t kXferNoData = 0xFFFFFFFFu;

// The finishing waits after a transfer of types 2 and 3, and after the reset of types 0 and 1.
extern std::atomic<uint32_t> g_xfer_store_wait_ms;
extern std::atomic<uint32_t> g_xfer_reset_wait_ms;

// The write path of tovix_bin_data_write with a progress callback (may be null).
int bin_data_write(tovix_dev_info_t *ll, uint8_t type, uint16_t version, const char *path,
                   tovix_xfer_progress_cb_t cb, void *cb_arg);

}  // namespace veriviri
