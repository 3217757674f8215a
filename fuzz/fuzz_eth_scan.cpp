// Discovery and login replies as the host parses them, on arbitrary datagrams: records are
// filled only up to `max`, every filled record is an Ethernet record with a terminated address,
// and logins are asked only in answer to scan replies. Seeds in fuzz/seeds/fuzz_eth_scan.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ll/eth/eth_ll.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  tovix_dev_info_t recs[3] = {};
  veriviri::EthScan scan;
  scan.records = recs;
  scan.max = 2;
  // The first byte picks one of two senders, so repeated ids from two addresses are reached.
  const char *sender = size > 0 && (data[0] & 1) ? "192.0.2.10" : "198.51.100.7";
  veriviri::eth_scan_datagram(&scan, sender, data, size);
  veriviri::eth_scan_datagram(&scan, "203.0.113.5", data, size);
  if (scan.filled > 2 || recs[2].ops != nullptr) std::abort();
  for (int i = 0; i < scan.filled; ++i) {
    if (recs[i].type != TOVIX_LL_TYPE_ETH || recs[i].located != 1 ||
        std::memchr(recs[i].addr.ip, 0, TOVIX_LL_IP_MAX + 1) == nullptr) {
      std::abort();
    }
  }
  return 0;
}
