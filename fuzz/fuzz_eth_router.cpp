// The router's handling of bytes from a client it does not know yet (or a host whose camera is
// absent), on arbitrary input: decoded as the router decodes it, each packet gives one step,
// and nothing follows a step that turns the client into a camera or closes it. The first byte
// picks the client's state and address. Seeds in fuzz/seeds/fuzz_eth_router.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ll/eth/eth_ll.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t state = (data[0] & 1) ? 3 : 0;
  const char *peer = (data[0] & 2) ? "192.0.2.44" : "127.0.0.1";
  using veriviri::RouterStep;
  const auto steps = veriviri::eth_router_steps(state, peer, data + 1, size - 1);
  for (size_t i = 0; i < steps.size(); ++i) {
    const bool final = steps[i] == RouterStep::kCamera || steps[i] == RouterStep::kRefuseHtb ||
                       steps[i] == RouterStep::kRefuseSub;
    if (final && i + 1 != steps.size()) std::abort();
    // No camera is being opened here, so no client may become one.
    if (steps[i] == RouterStep::kCamera) std::abort();
  }
  return 0;
}
