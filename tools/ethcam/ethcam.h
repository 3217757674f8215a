// An emulated Ethernet camera on real sockets, speaking the camera side of the qzif protocol
// around the shared camera model (tools/camsim):
//  - discovery: answers SCN_REQ (a broadcast to the discovery port) with SCN_RPL and LIN_REQ
//    with LIN_RPL carrying its token, or a refusal;
//  - CON_REQ on the discovery port: connects to the host's router from its own address and
//    announces itself with DEV_HTB;
//  - commands through the router: WRP, RDP, WRR, RDR, STA, STP and RST requests become calls of
//    the camera model, answered with the common reply (status 1 or the model's error text);
//  - STA_REQ: connects to the host's capture port and streams the model's chunked raw frames at
//    the frame rate of parameter 12 (STP_REQ ends the stream and closes the connection).
//
// The camera binds its unicast sockets and connects from `ip`, so several cameras can share one
// loopback (127.0.0.2, 127.0.0.3, ...); all of them hear broadcasts on 0.0.0.0.
// Threads: the camera runs its own event loop thread; the public functions may be called from
// any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "camsim.h"

namespace veriviri::ethcam {

struct Config {
  std::string ip = "127.0.0.1";
  uint16_t discovery_port = 10000;
  uint32_t device_id = 0x0E7C0001;
  uint32_t token = 0;          // 0: derived from the id
  bool refuse_login = false;
  camsim::Identity identity;
  camsim::StreamConfig stream;
};

// True when loopback is this process's only network interface (a private network namespace):
// the condition under which tests and benchmarks let discovery run.
bool only_loopback();

class Camera {
 public:
  explicit Camera(const Config &cfg);
  ~Camera();
  Camera(const Camera &) = delete;
  Camera &operator=(const Camera &) = delete;

  // Binds the sockets and starts the camera's thread; false (with a message on stderr) when a
  // socket cannot be bound.
  bool start();
  void stop();

  camsim::Camera &model() { return *model_; }
  const Config &config() const { return cfg_; }
  uint32_t token() const;
  // Whether the camera is connected to a router.
  bool joined() const { return joined_.load(); }
  // Frames written to the capture connection since the last start.
  uint64_t frames_streamed() const { return frames_.load(); }
  // Test controls: drop the router connection (the camera leaves); delay every reply.
  void drop_router();
  void set_reply_delay_ms(uint32_t ms) { reply_delay_ms_.store(ms); }
  // Requests received through the router, by message id.
  uint32_t requests(uint8_t msg) const;

  struct Impl;

 private:
  Config cfg_;
  std::unique_ptr<camsim::Camera> model_;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> joined_{false};
  std::atomic<uint64_t> frames_{0};
  std::atomic<uint32_t> reply_delay_ms_{0};
};

}  // namespace veriviri::ethcam
