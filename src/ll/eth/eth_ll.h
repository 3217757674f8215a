// Internal side of the Ethernet transport: its settings, the discovery reply handling (a pure
// step, so it can be fuzzed and tested without sockets) and the router's port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "veriviri/ll.h"

namespace veriviri {

// Default UDP port of discovery, login and connect orders.
constexpr uint16_t kEthDiscoveryPort = 10000;
// How long discovery listens for answers.
constexpr uint32_t kEthScanMs = 800;
// Budget of an open: the camera must join the router within it.
constexpr uint32_t kEthOpenBudgetMs = 6000;
// Wait for the reply of one command.
constexpr uint32_t kEthCmdTimeoutMs = 3000;
// Bytes from the router kept for reassembly.
constexpr size_t kEthRxBufferSize = 2146304;

// Settings read at library start (eth_ll_init) from VERIVIRI_ETH_DISCOVERY_PORT and
// VERIVIRI_ETH_INTERFACES.
struct EthSettings {
  uint16_t discovery_port = kEthDiscoveryPort;
  std::vector<std::string> interfaces;  // empty: every IPv4 interface
};
EthSettings eth_settings_from(const char *port_text, const char *interfaces_text);
const EthSettings &eth_ll_settings();
// The router's listening port, 0 while the transport is not started.
uint16_t eth_ll_router_port();
// The capture listener's port of an open device, 0 when not open.
uint16_t eth_ll_cap_port(const tovix_dev_info_t *dev);

// A login request discovery must send in answer to a scan reply.
struct EthLogin {
  std::string ip;
  uint16_t port;
  uint8_t payload[29];
};

// One discovery run: the records it fills and the logins it still has to send.
struct EthScan {
  tovix_dev_info_t *records = nullptr;
  int max = 0;
  int filled = 0;
  std::vector<EthLogin> logins;
};

// Handles one datagram from `sender_ip` (SCN_RPL: a login to send; LIN_RPL: a record filled
// unless refused or already listed). Returns false when nothing could be decoded.
bool eth_scan_datagram(EthScan *scan, const char *sender_ip, const uint8_t *data, size_t len);

// What the router does with one packet from a client that is new (state 0) or a host whose
// camera is absent (state 3): a DEV_HTB makes a new client the camera of `id` when the library
// opens or holds that camera and the client connects from its address; a SUB_REQ subscribes a
// client that connects over loopback. Anything else refused closes the client.
enum class RouterStep : uint8_t { kIgnore, kCamera, kSubscribe, kRefuseHtb, kRefuseSub };
RouterStep eth_router_step(uint8_t state, uint8_t msg, const char *peer, uint32_t id);

// The steps the router takes for `data` from such a client, decoded as the router decodes it:
// they end with a step that changes the client into a camera or closes it.
std::vector<RouterStep> eth_router_steps(uint8_t state, const char *peer, const uint8_t *data,
                                         size_t len);

}  // namespace veriviri
