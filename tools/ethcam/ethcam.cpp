// The emulated Ethernet camera: UDP discovery, login and connect orders, the router connection
// with its commands, and the capture stream, all on one libuv loop of the camera's own.
#include "ethcam.h"

#include <uv.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/wire.h"
#include "ll/eth/qzif.h"
#include "ll/uri.h"

namespace veriviri::ethcam {

using wire::load_le16;
using wire::load_le32;
using wire::store_le16;
using wire::store_le32;

namespace {

// Bytes of capture data the camera lets queue up on the socket before it skips a frame tick.
constexpr size_t kMaxQueuedBytes = 8u << 20;
// Echo value placed at offset 8 of each scan reply; a login request is accepted only when it
// returns the same value at offset 4.
constexpr uint32_t kScanEcho = 0x5EC0DE01;

// Owns the bytes of one asynchronous send: libuv reads `data` until the write or send completes,
// so the request's `data` points back here and the completion callback deletes the whole object.
// Only one of `req` and `udp` is used per send.
struct Bytes {
  uv_write_t req;
  uv_udp_send_t udp;
  std::vector<uint8_t> data;
};

// Each read gets its own malloc'd buffer, and every read callback frees it. On allocation failure
// the length is 0, which libuv reports to the read callback as an out-of-memory error.
void on_alloc(uv_handle_t *, size_t n, uv_buf_t *b) {
  b->base = static_cast<char *>(std::malloc(n));
  b->len = b->base ? n : 0;
}

}  // namespace

// All handles and members are used only on the loop thread, except `counts` (atomic, read by
// requests()) and the `want_*` flags (guarded by `ctl_lock`). `self` gives access to the Camera's
// configuration, model, token and atomics.
struct Camera::Impl {
  Camera *self = nullptr;
  uv_loop_t loop;
  std::thread thread;
  uv_udp_t bcast, ucast, login;
  uv_tcp_t *router = nullptr;
  uv_tcp_t *cap = nullptr;
  uv_timer_t frame_timer;
  uv_async_t wake;
  bool stopping = false;
  std::mutex ctl_lock;  // requests from other threads, run on the loop by `wake`
  bool want_stop = false, want_drop = false;
  std::string host_ip;
  uint16_t login_port = 0;
  qzif_packet_t codec{};
  std::vector<uint8_t> rx;
  std::array<std::atomic<uint32_t>, 256> counts{};
  std::vector<uint8_t> frame_buf;

  // ---- sending ----
  void udp_send(uv_udp_t *sock, const sockaddr *to, uint8_t msg, const uint8_t *p, uint32_t n) {
    // The packet is built into a buffer of payload size plus kQzifOverhead. If uv_udp_send refuses
    // the request, no callback will run, so the buffer is freed here.
    auto *b = new Bytes;
    b->data.resize(n + kQzifOverhead);
    qzif_packet_build(b->data.data(), b->data.size(), 0, msg, p, n, nullptr, 0);
    b->udp.data = b;
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char *>(b->data.data()),
                               static_cast<unsigned>(b->data.size()));
    if (uv_udp_send(&b->udp, sock, &buf, 1, to,
                    [](uv_udp_send_t *r, int) { delete static_cast<Bytes *>(r->data); }) != 0) {
      delete b;
    }
  }

  // The bytes are copied because callers reuse their buffers (frame_buf is refilled every tick)
  // before libuv has sent them. Writes to a missing or closing handle are dropped without notice.
  static void tcp_write(uv_tcp_t *t, const uint8_t *p, size_t n) {
    if (t == nullptr || uv_is_closing(reinterpret_cast<uv_handle_t *>(t))) return;
    auto *b = new Bytes;
    b->data.assign(p, p + n);
    b->req.data = b;
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char *>(b->data.data()), static_cast<unsigned>(n));
    if (uv_write(&b->req, reinterpret_cast<uv_stream_t *>(t), &buf, 1,
                 [](uv_write_t *r, int) { delete static_cast<Bytes *>(r->data); }) != 0) {
      delete b;
    }
  }

  // Output hook of the router codec: it always reports all `n` bytes as sent, including when
  // tcp_write dropped them.
  static int router_sender(qzif_packet *ctx, const uint8_t *p, size_t n) {
    auto *im = static_cast<Impl *>(ctx->user);
    tcp_write(im->router, p, n);
    return static_cast<int>(n);
  }

  // ---- discovery ----
  static void on_udp(uv_udp_t *h, ssize_t n, const uv_buf_t *buf, const sockaddr *from, unsigned) {
    // The buffer is freed on every call, including n == 0, which libuv uses both for an empty
    // datagram and for "nothing more to read" (then `from` is null).
    auto *im = static_cast<Impl *>(h->data);
    if (n > 0 && from != nullptr) im->udp_datagram(h, reinterpret_cast<uint8_t *>(buf->base),
                                                   static_cast<size_t>(n), from);
    std::free(buf->base);
  }

  // The decode callback is a captureless lambda, so the socket and sender reach it through the
  // codec's user pointer.
  struct UdpCtx {
    Impl *im;
    uv_udp_t *sock;
    const sockaddr *from;
  };

  // A fresh codec is used for each datagram, so no partial packet carries over from one datagram
  // to the next.
  void udp_datagram(uv_udp_t *sock, const uint8_t *p, size_t n, const sockaddr *from) {
    UdpCtx ctx{this, sock, from};
    qzif_packet_t c{};
    c.user = &ctx;
    qzif_packet_decode(&c, p, static_cast<int>(n), [](qzif_packet *cc, const uint8_t *pkt,
                                                       const uint8_t *pl, uint32_t) {
      auto *u = static_cast<UdpCtx *>(cc->user);
      u->im->udp_packet(u->sock, pkt[kQzifOffMsg], pl, u->from);
    });
  }

  // A scan reply is sent from the login socket to the scanner's address, but at the port named in
  // payload bytes 1–2. It carries the device id at 0, the login port at 6 and the echo at 8. A
  // login reply carries the accept flag at 0, the token at 1 (0 when refused) and the device id at
  // 5. A connect order must start with the token; its host address is the zero-padded text in
  // bytes 4–67, and its router port is at 68.
  void udp_packet(uv_udp_t *sock, uint8_t msg, const uint8_t *p, const sockaddr *from) {
    const Config &cfg = self->cfg_;
    if (msg == QZIF_SCN_REQ && sock == &bcast && from->sa_family == AF_INET) {
      sockaddr_in to = *reinterpret_cast<const sockaddr_in *>(from);
      to.sin_port = htons(load_le16(p + 1));
      uint8_t rpl[28] = {};
      store_le32(rpl, cfg.device_id);
      store_le16(rpl + 6, login_port);
      store_le32(rpl + 8, kScanEcho);
      udp_send(&login, reinterpret_cast<const sockaddr *>(&to), QZIF_SCN_RPL, rpl, sizeof(rpl));
    } else if (msg == QZIF_LIN_REQ && sock == &login) {
      uint8_t rpl[25] = {};
      const bool ok = !cfg.refuse_login && load_le32(p) == cfg.device_id &&
                      load_le32(p + 4) == kScanEcho;
      rpl[0] = ok ? 1 : 0;
      store_le32(rpl + 1, ok ? self->token() : 0);
      store_le32(rpl + 5, cfg.device_id);
      udp_send(&login, from, QZIF_LIN_RPL, rpl, sizeof(rpl));
    } else if (msg == QZIF_CON_REQ && sock == &ucast && load_le32(p) == self->token()) {
      char host[65] = {};
      std::memcpy(host, p + 4, 64);
      host_ip = host;
      connect_router(load_le16(p + 68));
    }
  }

  // ---- router connection ----
  uv_tcp_t *connect_from_own_ip(const std::string &ip, uint16_t port, uv_connect_cb cb) {
    // Binding to the configured IP with port 0 makes the connection leave from the camera's own
    // address. The handle is returned before the connection completes, so the connect callback
    // must check that it is still the current one.
    auto *t = new uv_tcp_t;
    uv_tcp_init(&loop, t);
    t->data = this;
    sockaddr_in me{}, to{};
    uv_ip4_addr(self->cfg_.ip.c_str(), 0, &me);
    uv_ip4_addr(ip.c_str(), port, &to);
    uv_tcp_bind(t, reinterpret_cast<const sockaddr *>(&me), 0);
    uv_tcp_nodelay(t, 1);
    auto *req = new uv_connect_t;
    req->data = this;
    if (uv_tcp_connect(req, t, reinterpret_cast<const sockaddr *>(&to), cb) != 0) {
      delete req;
      close_tcp(t);
      return nullptr;
    }
    return t;
  }

  // The handle's memory is freed only in the close callback, as libuv requires. Null handles and
  // handles already closing are ignored, so a handle is never closed twice.
  static void close_tcp(uv_tcp_t *t) {
    if (t && !uv_is_closing(reinterpret_cast<uv_handle_t *>(t))) {
      uv_close(reinterpret_cast<uv_handle_t *>(t),
               [](uv_handle_t *h) { delete reinterpret_cast<uv_tcp_t *>(h); });
    }
  }

  // Only one router connection exists at a time; a connect order while one is open or pending is
  // ignored. In the callback, a failed connection, or one replaced or dropped meanwhile (`router`
  // no longer equals `t`), is closed. `router` is cleared only if it still points at that handle.
  // On success the codec is reset for the new link, and a QZIF_DEV_HTB packet with the device id
  // in its first 4 of 20 bytes is sent. joined_ is then set before reading starts.
  void connect_router(uint16_t port) {
    if (router != nullptr) return;
    router = connect_from_own_ip(host_ip, port, [](uv_connect_t *req, int status) {
      auto *im = static_cast<Impl *>(req->data);
      auto *t = reinterpret_cast<uv_tcp_t *>(req->handle);
      delete req;
      if (status < 0 || im->router != t) {
        if (im->router == t) im->router = nullptr;
        close_tcp(t);
        return;
      }
      qzif_packet_cfg_t cfg{router_sender, nullptr, 0};
      qzif_packet_init(&im->codec, &cfg, im);
      uint8_t htb[20] = {};
      store_le32(htb, im->self->cfg_.device_id);
      qzif_packet_send(&im->codec, QZIF_DEV_HTB, htb, sizeof(htb), nullptr, 0, nullptr);
      im->self->joined_.store(true);
      uv_read_start(reinterpret_cast<uv_stream_t *>(t), on_alloc, on_router_read);
    });
  }

  // `rx` is cleared so that a partial packet from this link cannot prefix the next connection's
  // data.
  void leave_router() {
    self->joined_.store(false);
    close_tcp(router);
    router = nullptr;
    rx.clear();
  }

  // n < 0 (error or end of stream) ends the link. Otherwise, bytes accumulate in `rx`, and decode
  // consumes whole packets and returns how many bytes it used. A trailing partial packet stays in
  // `rx` until the next read completes it.
  static void on_router_read(uv_stream_t *s, ssize_t n, const uv_buf_t *buf) {
    auto *im = static_cast<Impl *>(s->data);
    if (n < 0) {
      im->leave_router();
    } else if (n > 0) {
      im->rx.insert(im->rx.end(), buf->base, buf->base + n);
      const int used = qzif_packet_decode(&im->codec, im->rx.data(), static_cast<int>(im->rx.size()),
                                          [](qzif_packet *c, const uint8_t *pkt, const uint8_t *p,
                                             uint32_t len) {
                                            static_cast<Impl *>(c->user)->command(
                                                pkt[kQzifOffMsg], p, len);
                                          });
      im->rx.erase(im->rx.begin(), im->rx.begin() + used);
    }
    std::free(buf->base);
  }

  // The common reply: status 1, or 0 and the model's error text.
  std::vector<uint8_t> outcome() {
    // Reply of kQzifReplySize bytes: 1 in the first 4 bytes when the model reports done. Otherwise
    // it holds 0, followed at offset 4 by the model's status bytes from index 3 on.
    uint8_t st[camsim::kStatusLen];
    self->model_->status_reply(st);
    std::vector<uint8_t> r(kQzifReplySize, 0);
    store_le32(r.data(), st[0] == camsim::kStatusDone ? 1 : 0);
    if (st[0] != camsim::kStatusDone) std::memcpy(r.data() + 4, st + 3, camsim::kStatusLen - 4);
    return r;
  }

  // Every message is counted, even with a bad token or an unknown code. A bad token is answered
  // with the request code with its top bit set and the text at offset 4. Parameter requests carry
  // an item count at byte 20 and items of kQzifItemSize bytes from 21. A read reply appends that
  // count (0 when nothing was read) and then the items. A register read hands 7 request bytes to
  // the model and pads the reply to 91 bytes. It stores the byte count actually read at
  // kQzifRegCountRpl, followed by the values. A start request is answered before the stream
  // connects, and the stream connects only when the status is 1, to the port at byte 89. Unknown
  // codes get no reply.
  void command(uint8_t msg, const uint8_t *p, uint32_t n) {
    counts[msg].fetch_add(1);
    camsim::Camera &m = *self->model_;
    std::vector<uint8_t> rpl;
    if (load_le32(p) != self->token()) {
      rpl.assign(kQzifReplySize, 0);
      std::snprintf(reinterpret_cast<char *>(rpl.data() + 4), 80, "bad token");
      reply(msg | 0x80, rpl);
      return;
    }
    switch (msg) {
      case QZIF_WRP_REQ:
        m.command_out(camsim::kCmdParam, camsim::kValParamSet, p + 21, p[20] * kQzifItemSize);
        reply(QZIF_WRP_RPL, outcome());
        return;
      case QZIF_RDP_REQ: {
        const uint32_t bytes = p[20] * kQzifItemSize;
        std::vector<uint8_t> items(bytes);
        m.command_out(camsim::kCmdParam, camsim::kValParamGet, p + 21, bytes);
        const long got = m.command_in(camsim::kCmdParam, camsim::kValParamGet, items.data(), bytes);
        rpl = outcome();
        rpl.push_back(got > 0 ? p[20] : 0);
        if (got > 0) rpl.insert(rpl.end(), items.begin(), items.end());
        reply(QZIF_RDP_RPL, rpl);
        return;
      }
      case QZIF_WRR_REQ:
        m.command_out(camsim::kCmdControl, camsim::kValRegWrite, p + 20, n - 20);
        reply(QZIF_WRR_RPL, outcome());
        return;
      case QZIF_RDR_REQ: {
        const uint16_t bytes = load_le16(p + kQzifRegCountReq);
        std::vector<uint8_t> vals(bytes);
        m.command_out(camsim::kCmdControl, camsim::kValRegRead, p + 20, 7);
        const long got = m.command_in(camsim::kCmdControl, camsim::kValRegRead, vals.data(), bytes);
        rpl = outcome();
        rpl.resize(91, 0);
        const uint16_t have = got > 0 ? static_cast<uint16_t>(got) : 0;
        store_le16(rpl.data() + kQzifRegCountRpl, have);
        rpl.insert(rpl.end(), vals.begin(), vals.begin() + have);
        reply(QZIF_RDR_RPL, rpl);
        return;
      }
      case QZIF_RST_REQ:
        m.command_out(camsim::kCmdParam, camsim::kValReset, p + 20, 4);
        stop_stream();
        reply(QZIF_RST_RPL, outcome());
        return;
      case QZIF_STA_REQ: {
        m.command_out(camsim::kCmdControl, camsim::kValStart, p + 20, 4);
        rpl = outcome();
        reply(QZIF_STA_RPL, rpl);
        if (load_le32(rpl.data()) == 1) start_stream(load_le16(p + 89));
        return;
      }
      case QZIF_STP_REQ:
        m.command_out(camsim::kCmdControl, camsim::kValStop, nullptr, 0);
        stop_stream();
        reply(QZIF_STP_RPL, outcome());
        return;
      default:
        return;
    }
  }

  // One pending delayed reply, with its own timer and a copy of the payload; it is freed in the
  // timer's close callback.
  struct Delayed {
    uv_timer_t timer;
    Impl *im;
    uint8_t msg;
    std::vector<uint8_t> payload;
  };

  // The delay is read on every reply, so it can change while the camera runs. A delayed reply is
  // sent through whatever router link exists when its one-shot timer fires, and it is dropped if
  // there is none.
  void reply(uint8_t msg, const std::vector<uint8_t> &payload) {
    const uint32_t delay = self->reply_delay_ms_.load();
    if (delay == 0) {
      qzif_packet_send(&codec, msg, payload.data(), static_cast<uint32_t>(payload.size()), nullptr,
                       0, nullptr);
      return;
    }
    auto *d = new Delayed{{}, this, msg, payload};
    uv_timer_init(&loop, &d->timer);
    d->timer.data = d;
    uv_timer_start(&d->timer, [](uv_timer_t *t) {
      auto *dd = static_cast<Delayed *>(t->data);
      if (dd->im->router) {
        qzif_packet_send(&dd->im->codec, dd->msg, dd->payload.data(),
                         static_cast<uint32_t>(dd->payload.size()), nullptr, 0, nullptr);
      }
      uv_close(reinterpret_cast<uv_handle_t *>(t),
               [](uv_handle_t *h) { delete static_cast<Delayed *>(h->data); });
    }, delay, 0);
  }

  // ---- capture stream ----
  uint32_t frame_wire_bytes() const {
    // Payload of 8 bytes per pixel, split into chunks of chunk_bytes with 36 extra bytes each.
    // Example: 320 × 240 gives 614400 bytes. With 65536-byte chunks, that is 10 chunks, so 614400
    // + 360 = 614760 bytes.
    const camsim::StreamConfig &s = self->model_->stream_config();
    const uint32_t payload = uint32_t(s.width) * s.height * 8u;
    const uint32_t chunks = (payload + s.chunk_bytes - 1) / s.chunk_bytes;
    return payload + chunks * 36u;
  }

  // Any earlier stream is closed first and the frame count restarts at 0. After connecting, the
  // tick period is 1000 / rate ms in whole milliseconds. A missing or short parameter, 0 or
  // anything above 1000 falls back to 30. Example: 30 fps gives 33 ms, about 30.3 ticks per
  // second.
  void start_stream(uint16_t port) {
    stop_stream();
    self->frames_.store(0);
    cap = connect_from_own_ip(host_ip, port, [](uv_connect_t *req, int status) {
      auto *im = static_cast<Impl *>(req->data);
      auto *t = reinterpret_cast<uv_tcp_t *>(req->handle);
      delete req;
      if (status < 0 || im->cap != t) {
        if (im->cap == t) im->cap = nullptr;
        close_tcp(t);
        return;
      }
      // Reading only notices the host closing the stream.
      uv_read_start(reinterpret_cast<uv_stream_t *>(t), on_alloc,
                    [](uv_stream_t *s, ssize_t n, const uv_buf_t *b) {
                      std::free(b->base);
                      auto *ii = static_cast<Impl *>(s->data);
                      if (n < 0 && ii->cap == reinterpret_cast<uv_tcp_t *>(s)) ii->stop_stream();
                    });
      camsim::Value fps = im->self->model_->param(PARAM_FRAME_RATE_ID);
      uint32_t rate = fps.len >= 4 ? load_le32(fps.val) : 30;
      if (rate == 0 || rate > 1000) rate = 30;
      uv_timer_start(&im->frame_timer, on_frame_tick, 0, 1000 / rate);
    });
  }

  static constexpr uint8_t PARAM_FRAME_RATE_ID = 12;

  // A tick does nothing without a capture link or while the model is not streaming. It skips its
  // frame entirely when more than kMaxQueuedBytes still wait on the socket, so a slow host loses
  // frames instead of growing memory. The buffer is resized each tick because the model's stream
  // config can change between frames.
  static void on_frame_tick(uv_timer_t *t) {
    auto *im = static_cast<Impl *>(t->data);
    if (im->cap == nullptr || !im->self->model_->streaming()) return;
    if (uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t *>(im->cap)) > kMaxQueuedBytes) {
      return;
    }
    im->frame_buf.resize(im->frame_wire_bytes());
    const size_t n = im->self->model_->stream_read(im->frame_buf.data(), im->frame_buf.size());
    if (n == 0) return;
    tcp_write(im->cap, im->frame_buf.data(), n);
    im->self->frames_.fetch_add(1);
  }

  // With no stream open this only stops the timer, as close_tcp ignores null.
  void stop_stream() {
    uv_timer_stop(&frame_timer);
    close_tcp(cap);
    cap = nullptr;
  }

  // ---- loop ----
  static void on_wake(uv_async_t *a) {
    // The flags are read under the lock; several uv_async_send calls may merge into one wake, and
    // the flags keep each request. want_drop is consumed, but want_stop stays set. Stopping closes
    // every handle on the loop, which makes uv_run return so stop() can join the thread.
    auto *im = static_cast<Impl *>(a->data);
    bool stop, drop;
    {
      std::lock_guard<std::mutex> lk(im->ctl_lock);
      stop = im->want_stop;
      drop = im->want_drop;
      im->want_drop = false;
    }
    if (drop) im->leave_router();
    if (stop) {
      im->stop_stream();
      im->leave_router();
      uv_walk(&im->loop, [](uv_handle_t *h, void *) {
        if (!uv_is_closing(h)) uv_close(h, nullptr);
      }, nullptr);
    }
  }

  // UV_UDP_REUSEADDR lets the wildcard broadcast socket and the unicast socket share the discovery
  // port. On failure the handle is already initialised, so start() closes it along with the
  // others.
  bool bind_udp(uv_udp_t *u, const std::string &ip, uint16_t port) {
    uv_udp_init(&loop, u);
    u->data = this;
    sockaddr_in a{};
    uv_ip4_addr(ip.c_str(), port, &a);
    int r = uv_udp_bind(u, reinterpret_cast<const sockaddr *>(&a), UV_UDP_REUSEADDR);
    if (r == 0) r = uv_udp_recv_start(u, on_alloc, on_udp);
    if (r != 0) {
      std::fprintf(stderr, "ethcam: cannot bind udp %s:%u: %s\n", ip.c_str(), port, uv_strerror(r));
      return false;
    }
    return true;
  }
};

// True when every interface is named "lo", including when there are none. False when the list
// cannot be read.
bool only_loopback() {
  uv_interface_address_t *list = nullptr;
  int n = 0;
  if (uv_interface_addresses(&list, &n) != 0) return false;
  bool only_lo = true;
  for (int i = 0; i < n; ++i) only_lo = only_lo && std::string(list[i].name) == "lo";
  uv_free_interface_addresses(list, n);
  return only_lo;
}

Camera::Camera(const Config &cfg)
    : cfg_(cfg), model_(std::make_unique<camsim::Camera>(cfg.identity, cfg.stream)) {}

Camera::~Camera() { stop(); }

// A configured token of 0 means the token is derived from the device id.
uint32_t Camera::token() const {
  return cfg_.token != 0 ? cfg_.token : eth_token_from_id(cfg_.device_id);
}

// Counts belong to the running Impl, so they read 0 before start and after stop and restart from 0
// on each start.
uint32_t Camera::requests(uint8_t msg) const { return impl_ ? impl_->counts[msg].load() : 0; }

// A second call while running does nothing. The timer and async handle are initialised before any
// bind so a failed start can close them too. The login socket's system-chosen port is read back
// for the scan replies. From the moment the thread runs, all Impl work happens on the loop thread.
// On failure every handle is closed and the loop run until their close callbacks finish, so the
// loop can be closed.
bool Camera::start() {
  if (impl_) return true;
  auto im = std::make_unique<Impl>();
  im->self = this;
  uv_loop_init(&im->loop);
  uv_timer_init(&im->loop, &im->frame_timer);
  im->frame_timer.data = im.get();
  uv_async_init(&im->loop, &im->wake, Impl::on_wake);
  im->wake.data = im.get();
  bool ok = im->bind_udp(&im->bcast, "0.0.0.0", cfg_.discovery_port) &&
            im->bind_udp(&im->ucast, cfg_.ip, cfg_.discovery_port) &&
            im->bind_udp(&im->login, cfg_.ip, 0);
  if (ok) {
    sockaddr_in a{};
    int len = sizeof(a);
    uv_udp_getsockname(&im->login, reinterpret_cast<sockaddr *>(&a), &len);
    im->login_port = ntohs(a.sin_port);
    Impl *p = im.get();
    im->thread = std::thread([p] { uv_run(&p->loop, UV_RUN_DEFAULT); });
    impl_ = std::move(im);
    return true;
  }
  uv_walk(&im->loop, [](uv_handle_t *h, void *) {
    if (!uv_is_closing(h)) uv_close(h, nullptr);
  }, nullptr);
  uv_run(&im->loop, UV_RUN_DEFAULT);
  uv_loop_close(&im->loop);
  return false;
}

// The flag is set under the lock before waking the loop, and the thread is joined before the loop
// and Impl are freed. joined_ is cleared last, after no loop callback can set it again.
void Camera::stop() {
  if (!impl_) return;
  {
    std::lock_guard<std::mutex> lk(impl_->ctl_lock);
    impl_->want_stop = true;
  }
  uv_async_send(&impl_->wake);
  impl_->thread.join();
  uv_loop_close(&impl_->loop);
  impl_.reset();
  joined_.store(false);
}

// Returns at once; the link is closed and joined_ cleared later, on the loop thread.
void Camera::drop_router() {
  if (!impl_) return;
  {
    std::lock_guard<std::mutex> lk(impl_->ctl_lock);
    impl_->want_drop = true;
  }
  uv_async_send(&impl_->wake);
}

}  // namespace veriviri::ethcam
