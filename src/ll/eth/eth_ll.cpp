// The Ethernet transport: UDP discovery and login, the process-wide router (a topic server named
// "eth-router" with one worker), one device thread per open camera with its router connection
// and capture listener, and synchronous commands in qzif packets.
//
// Threads: the application threads call the operations; the router thread runs the topic
// server's main loop and its worker thread calls the router callbacks; each open device has a
// device thread that owns its sockets and calls the capture callback. Application threads never
// touch a socket: a request goes into the device's request slot (req_lock) and the device
// thread sends it (async wake-up); the reply comes back through req_cond.
#include "ll/eth/eth_ll.h"

#include <uv.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/log_internal.h"
#include "core/wire.h"
#include "ll/eth/qzif.h"
#include "ll/ll_dispatch.h"
#include "ll/thserver/thserver.h"

// Errors go to qz_log with a null context and the ETH-ERR tag, unlike the VV_LOG_* calls elsewhere
// in the file.
#define ETH_ERR(...) qz_log(nullptr, QZ_LOG_ERROR, "ETH-ERR", __VA_ARGS__)

namespace veriviri {

namespace {

using wire::load_le16;
using wire::load_le32;
using wire::store_le16;
using wire::store_le32;

// Router client states.
enum : uint8_t { kCliNew = 0, kCliCamera = 1, kCliHostLinked = 2, kCliHostAlone = 3 };

// Converts libuv's monotonic nanosecond clock to milliseconds; the open loop measures its budget
// with it.
uint64_t mono_ms() { return uv_hrtime() / 1000000u; }

// Any 127.x.x.x text counts as loopback, and the router lets only such peers subscribe.
bool is_loopback(const char *ip) { return std::strncmp(ip, "127.", 4) == 0; }

// ---- process-wide state ----

struct EthGlobal {
  std::mutex lock;
  // Notified whenever router_state changes, so eth_ll_init can wait for the router's outcome.
  std::condition_variable cond;
  int router_state = 0;  // 0 starting, 1 ready, -1 failed
  // Set once the server exists and cleared under the lock before it is destroyed, so stop_router
  // never stops a destroyed server.
  thserver_t *router = nullptr;
  std::thread thread;
  std::atomic<uint16_t> router_port{0};
  // The debug level of every qzif codec; it is reloaded before each decode, so eth_ll_set_debug
  // takes effect on live connections.
  std::atomic<uint8_t> qzif_debug{2};
  EthSettings settings;
  // Cameras the library opens or has open: device id -> the camera's address. The router
  // accepts DEV_HTB only for these, and only from that address.
  std::mutex peers_lock;
  std::map<uint32_t, std::string> peers;
};

// Never destroyed: a process that ends without tovix_uninit must not find a running router
// thread in a static destructor (std::thread would end it with std::terminate).
EthGlobal &g() {
  static EthGlobal *state = new EthGlobal();
  return *state;
}

// ---- settings ----

std::vector<std::string> split_names(const char *text) {
  std::vector<std::string> out;
  if (text == nullptr) return out;
  std::string cur;
  // Splits on commas, trims spaces and tabs, and drops blank entries; for example " eth0 , ,wlan0"
  // gives eth0 and wlan0.
  for (const char *p = text;; ++p) {
    if (*p == ',' || *p == '\0') {
      size_t a = cur.find_first_not_of(" \t"), b = cur.find_last_not_of(" \t");
      if (a != std::string::npos) out.push_back(cur.substr(a, b - a + 1));
      cur.clear();
      if (*p == '\0') break;
    } else {
      cur += *p;
    }
  }
  return out;
}

// IPv4 interfaces that discovery may use, after the VERIVIRI_ETH_INTERFACES filter.
struct Iface {
  std::string name;
  uint32_t addr;  // host byte order
  uint32_t mask;
};

std::vector<Iface> ipv4_interfaces() {
  std::vector<Iface> out;
  uv_interface_address_t *list = nullptr;
  int n = 0;
  // If libuv cannot list interfaces, the result is empty and discovery sends nothing.
  if (uv_interface_addresses(&list, &n) != 0) return out;
  const auto &allowed = g().settings.interfaces;
  for (int i = 0; i < n; ++i) {
    if (list[i].address.address4.sin_family != AF_INET) continue;
    // An empty allow-list admits every IPv4 interface; otherwise the name must equal one entry
    // exactly.
    bool ok = allowed.empty();
    for (const std::string &a : allowed) ok = ok || a == list[i].name;
    if (!ok) continue;
    // Address and mask are kept in host order, so the subnet and broadcast arithmetic works on
    // plain integers.
    out.push_back({list[i].name, ntohl(list[i].address.address4.sin_addr.s_addr),
                   ntohl(list[i].netmask.netmask4.sin_addr.s_addr)});
  }
  uv_free_interface_addresses(list, n);
  return out;
}

std::string ip_text(uint32_t host_order) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(host_order);
  // 16 bytes hold the longest dotted IPv4 text plus its terminator.
  char buf[16] = {};
  uv_ip4_name(&sa, buf, sizeof(buf));
  return buf;
}

// ---- UDP helpers (a loop of the calling thread) ----

struct UdpSend {
  uv_udp_send_t req;
  std::vector<uint8_t> bytes;
};

bool udp_send(uv_udp_t *sock, const std::string &ip, uint16_t port, uint8_t msg,
              const void *payload, uint32_t len) {
  sockaddr_in to{};
  if (uv_ip4_addr(ip.c_str(), port, &to) != 0) return false;
  // The send request and its copy of the packet share one heap block. The block lives until
  // libuv's send callback deletes it, after this function has returned.
  auto *s = new (std::nothrow) UdpSend;
  if (s == nullptr) exit_out_of_memory("udp_send");
  // Leaves room for the payload plus the qzif framing; a build that returns 0 counts as failure.
  s->bytes.resize(len + kQzifOverhead);
  if (qzif_packet_build(s->bytes.data(), s->bytes.size(), 0, msg, payload, len, nullptr, 0) == 0) {
    delete s;
    return false;
  }
  s->req.data = s;
  uv_buf_t b = uv_buf_init(reinterpret_cast<char *>(s->bytes.data()),
                           static_cast<unsigned>(s->bytes.size()));
  const int r = uv_udp_send(&s->req, sock, &b, 1, reinterpret_cast<const sockaddr *>(&to),
                            [](uv_udp_send_t *req, int) { delete static_cast<UdpSend *>(req->data); });
  // When libuv refuses the send, its callback never runs, so the block is freed here.
  if (r != 0) delete s;
  return r == 0;
}

void close_loop(uv_loop_t *loop) {
  // Closes every handle still open, then runs the loop so their close callbacks (which delete heap
  // handles) fire before the loop itself is closed.
  uv_walk(loop, [](uv_handle_t *h, void *) {
    if (!uv_is_closing(h)) uv_close(h, nullptr);
  }, nullptr);
  uv_run(loop, UV_RUN_DEFAULT);
  uv_loop_close(loop);
}

}  // namespace

// ---- settings and discovery step (declared in eth_ll.h) ----

EthSettings eth_settings_from(const char *port_text, const char *interfaces_text) {
  EthSettings s;
  // Unset or empty text keeps the default port without a warning.
  if (port_text != nullptr && *port_text != '\0') {
    char *end = nullptr;
    const long v = std::strtol(port_text, &end, 10);
    // Only a whole decimal number in 1..65535 is taken; for example "80x", "0" or "70000" keep the
    // default and log a warning.
    if (end != nullptr && *end == '\0' && v > 0 && v <= 65535) {
      s.discovery_port = static_cast<uint16_t>(v);
    } else {
      VV_LOG_WRN("[%s] VERIVIRI_ETH_DISCOVERY_PORT=%s is not a port; using %u\n",
                 "eth_settings_from", port_text, kEthDiscoveryPort);
    }
  }
  s.interfaces = split_names(interfaces_text);
  return s;
}

const EthSettings &eth_ll_settings() { return g().settings; }
uint16_t eth_ll_router_port() { return g().router_port.load(); }

namespace {

// Per-datagram context for scan_packet. packets counts the packets decoded, which tells
// eth_scan_datagram whether the datagram held any.
struct ScanCtx {
  EthScan *scan;
  const char *sender;
  int packets;
};

void scan_packet(qzif_packet *ctx, const uint8_t *pkt, const uint8_t *p, uint32_t n) {
  auto *sc = static_cast<ScanCtx *>(ctx->user);
  EthScan *scan = sc->scan;
  ++sc->packets;
  const uint8_t msg = pkt[kQzifOffMsg];
  // A scan reply with at least 12 payload bytes queues a login to the sender. The id comes from
  // bytes 0..3 and the port from bytes 6..7. The login payload is the id followed by reply bytes
  // 8..11.
  if (msg == QZIF_SCN_RPL && n >= 12) {
    const uint32_t id = load_le32(p);
    VV_LOG_INF("[%s]   TOVIX device (ETH) candidate [id=0x%x] @ %s\n", "eth_ll_dev_list", id,
               sc->sender);
    EthLogin login{sc->sender, load_le16(p + 6), {}};
    store_le32(login.payload, id);
    std::memcpy(login.payload + 4, p + 8, 4);
    scan->logins.push_back(login);
  } else if (msg == QZIF_LIN_RPL && n >= 9) {
    const uint32_t token = load_le32(p + 1);
    const uint32_t id = load_le32(p + 5);
    if (p[0] == 0) {
      VV_LOG_WRN("[%s] Login to dev failed: id=0x%x (ip=%s)\n", "eth_ll_dev_list", id,
                 sc->sender);
      return;
    }
    // A camera reached through several interfaces answers more than once; the first record for an
    // id wins and later ones are skipped.
    for (int i = 0; i < scan->filled; ++i) {
      const tovix_dev_info_t &r = scan->records[i];
      if (r.type == TOVIX_LL_TYPE_ETH && r.id == id) {
        VV_LOG_INF("[%s]   TOVIX device (ETH) %s skipped (same with %s)\n", "eth_ll_dev_list",
                   sc->sender, r.addr.ip);
        return;
      }
    }
    // Once every record is filled, later logins are dropped without a message.
    if (scan->filled >= scan->max) return;
    VV_LOG_INF("[%s]   TOVIX device (ETH) found [id=0x%x, token=0x%x] @ %s\n",
               "eth_ll_dev_list", id, token, sc->sender);
    tovix_dev_info_t &r = scan->records[scan->filled++];
    r.type = TOVIX_LL_TYPE_ETH;
    // The sender text is cut to the record's buffer and always terminated.
    std::snprintf(r.addr.ip, TOVIX_LL_IP_MAX + 1, "%s", sc->sender);
    r.token = token;
    r.id = id;
    r.located = 1;
    r.ops = &eth_ll_ops;
  } else {
    VV_LOG_WRN("[%s] get wrong udp pk(len=%d): id=0x%x\n", "eth_ll_dev_list",
               static_cast<int>(n + kQzifOverhead), msg);
  }
}

}  // namespace

bool eth_scan_datagram(EthScan *scan, const char *sender_ip, const uint8_t *data, size_t len) {
  ScanCtx sc{scan, sender_ip, 0};
  qzif_packet_t codec;
  // The codec only decodes here; its send hook returns -1.
  qzif_packet_cfg_t cfg{[](qzif_packet *, const uint8_t *, size_t) { return -1; }, nullptr,
                        g().qzif_debug.load()};
  qzif_packet_init(&codec, &cfg, &sc);
  // The length is clipped to 65536 before the conversion to int.
  qzif_packet_decode(&codec, data, static_cast<int>(std::min<size_t>(len, 65536)), scan_packet);
  // A datagram that yields no packet at all makes the result false.
  if (sc.packets == 0) {
    VV_LOG_WRN("[%s]  decode udp pk failed: len=%d\n", "eth_ll_dev_list", static_cast<int>(len));
    return false;
  }
  return true;
}

namespace {

// ---- discovery on a loop of the calling thread ----

struct Discovery {
  // Holds the scan state and every handle of the calling thread's private loop. Keeping it on the
  // heap gives the handles a fixed address while the loop runs.
  EthScan scan;
  uv_loop_t loop;
  uv_udp_t reply;
  uv_timer_t timer;
  // True from uv_udp_recv_start until the first stop, so stopping twice does nothing and replies
  // after the end are ignored.
  bool receiving = false;
};

void stop_receiving(Discovery *d) {
  if (d->receiving) {
    uv_udp_recv_stop(&d->reply);
    d->receiving = false;
  }
}

// Ends the scan: no more replies are read and the loop runs out.
void finish_scan(Discovery *d) {
  stop_receiving(d);
  // Both the timer and a full record set can end the scan, so each close is guarded against
  // closing the same handle twice.
  if (!uv_is_closing(reinterpret_cast<uv_handle_t *>(&d->timer))) {
    uv_timer_stop(&d->timer);
    uv_close(reinterpret_cast<uv_handle_t *>(&d->timer), nullptr);
  }
  if (!uv_is_closing(reinterpret_cast<uv_handle_t *>(&d->reply))) {
    uv_close(reinterpret_cast<uv_handle_t *>(&d->reply), nullptr);
  }
}

void on_scan_recv(uv_udp_t *h, ssize_t n, const uv_buf_t *buf, const sockaddr *from, unsigned) {
  auto *d = static_cast<Discovery *>(h->data);
  // Empty reads, non-IPv4 senders and datagrams after the scan ended are skipped, but their buffer
  // is still freed below.
  if (n > 0 && from != nullptr && from->sa_family == AF_INET && d->receiving) {
    char ip[17] = {};
    uv_ip4_name(reinterpret_cast<const sockaddr_in *>(from), ip, 16);
    eth_scan_datagram(&d->scan, ip, reinterpret_cast<const uint8_t *>(buf->base),
                      static_cast<size_t>(n));
    // Logins go out from the reply socket, so the login replies come back to this same callback.
    for (const EthLogin &l : d->scan.logins) {
      if (!udp_send(&d->reply, l.ip, l.port, QZIF_LIN_REQ, l.payload, sizeof(l.payload))) {
        ETH_ERR("[%s] send LIN_REQ pk failed\n", "eth_ll_dev_list");
      }
    }
    d->scan.logins.clear();
    // All records filled: the scan ends at once instead of at the timer.
    if (d->scan.filled >= d->scan.max) finish_scan(d);
  }
  // The buffer comes from the malloc in eth_ll_dev_list's alloc callback; free of null does
  // nothing when that allocation failed.
  std::free(buf->base);
}

int eth_ll_dev_list(tovix_dev_info_t *records, int max) {
  if (records == nullptr || max <= 0) return 0;
  // Records are zeroed first, so unfilled ones stay empty and the return value counts only filled
  // records.
  std::memset(records, 0, sizeof(*records) * static_cast<size_t>(max));
  auto d = std::make_unique<Discovery>();
  d->scan.records = records;
  d->scan.max = max;
  uv_loop_init(&d->loop);
  int r = uv_udp_init(&d->loop, &d->reply);
  d->reply.data = d.get();
  sockaddr_in any{};
  // Bound to port 0 so the system picks the reply port, which is read back below and carried in
  // every scan request.
  uv_ip4_addr("0.0.0.0", 0, &any);
  if (r != 0) {
    ETH_ERR("[%s] %s: uv_udp_init fail\n", "eth_ll_dev_list", uv_strerror(r));
    close_loop(&d->loop);
    return 0;
  }
  r = uv_udp_bind(&d->reply, reinterpret_cast<const sockaddr *>(&any), UV_UDP_REUSEADDR);
  if (r != 0) {
    ETH_ERR("[%s] %s: Cannot bind UDP port\n", "eth_ll_dev_list", uv_strerror(r));
    close_loop(&d->loop);
    return 0;
  }
  sockaddr_in mine{};
  int namelen = sizeof(mine);
  uv_udp_getsockname(&d->reply, reinterpret_cast<sockaddr *>(&mine), &namelen);
  const uint16_t reply_port = ntohs(mine.sin_port);
  VV_LOG_DBG("[%s] udp port: %d\n", "eth_ll_dev_list", reply_port);
  r = uv_udp_recv_start(&d->reply,
                        [](uv_handle_t *, size_t s, uv_buf_t *b) {
                          // Each read gets a fresh buffer of the suggested size; a failed
                          // allocation yields a zero-length buffer.
                          b->base = static_cast<char *>(std::malloc(s));
                          b->len = b->base ? s : 0;
                        },
                        on_scan_recv);
  if (r != 0) {
    ETH_ERR("[%s] %s: uv_udp_recv_start failed\n", "eth_ll_dev_list", uv_strerror(r));
    close_loop(&d->loop);
    return 0;
  }
  d->receiving = true;
  const std::vector<Iface> ifaces = ipv4_interfaces();
  VV_LOG_DBG("[%s] probe tovix eth device (max=%d) in %d eth if\n", "eth_ll_dev_list", max,
             static_cast<int>(ifaces.size()));
  // Without a usable interface nothing is broadcast and 0 is returned.
  if (ifaces.empty()) {
    close_loop(&d->loop);
    return 0;
  }
  // The 19-byte scan request starts with byte 10, then the reply port little-endian at bytes 1..2;
  // the rest is zero.
  uint8_t scn[19] = {10};
  store_le16(scn + 1, reply_port);
  const uint16_t port = g().settings.discovery_port;
  bool ok = true;
  for (const Iface &i : ifaces) {
    const std::string bc = ip_text(i.addr | ~i.mask);
    VV_LOG_DBG("[%s]    probe through eth=%s: bc=%s\n", "eth_ll_dev_list", i.name.c_str(),
               bc.c_str());
    // Each interface gets its own socket bound to its address, so the broadcast leaves through
    // that interface. Replies reach the shared reply socket by the port in the request.
    auto *s = new uv_udp_t;
    r = uv_udp_init(&d->loop, s);
    if (r != 0) {
      ETH_ERR("[%s] %s: uv_udp_init fail\n", "eth_ll_dev_list", uv_strerror(r));
      delete s;
      ok = false;
      break;
    }
    s->data = s;
    sockaddr_in from{};
    uv_ip4_addr(ip_text(i.addr).c_str(), 0, &from);
    r = uv_udp_bind(s, reinterpret_cast<const sockaddr *>(&from), UV_UDP_REUSEADDR);
    if (r == 0) r = uv_udp_set_broadcast(s, 1);
    if (r != 0) {
      ETH_ERR("[%s] %s: uv_udp_bind failed", "eth_ll_dev_list", uv_strerror(r));
      uv_close(reinterpret_cast<uv_handle_t *>(s),
               [](uv_handle_t *h) { delete reinterpret_cast<uv_udp_t *>(h); });
      ok = false;
      break;
    }
    if (!udp_send(s, bc, port, QZIF_SCN_REQ, scn, sizeof(scn))) {
      ETH_ERR("[%s] send SCN_REQ pk failed\n", "eth_ll_dev_list");
    }
    // Closed once the datagram is out (close waits for pending sends).
    uv_close(reinterpret_cast<uv_handle_t *>(s),
             [](uv_handle_t *h) { delete reinterpret_cast<uv_udp_t *>(h); });
  }
  if (ok) {
    uv_timer_init(&d->loop, &d->timer);
    d->timer.data = d.get();
    // The timer bounds the scan at kEthScanMs. The loop returns once finish_scan has closed the
    // timer and reply socket and every interface socket has closed.
    r = uv_timer_start(&d->timer, [](uv_timer_t *t) { finish_scan(static_cast<Discovery *>(t->data)); },
                       kEthScanMs, 0);
    if (r != 0) ETH_ERR("[%s] %s: start timer failed\n", "eth_ll_dev_list", uv_strerror(r));
    else uv_run(&d->loop, UV_RUN_DEFAULT);
  }
  // Also closes whatever is still open when a setup step failed or the timer could not start.
  close_loop(&d->loop);
  return d->scan.filled;
}

// ---- router (topic server callbacks, on its worker thread) ----

struct RouterClient {
  // The router's state for one connection. It is calloc'd on connect and handed to the topic
  // server as client data.
  qzif_packet_t codec;
  thserver_client_t *client;
  char addr[16];
  uint16_t port;
  // The device id this host subscribed to; once linked, the host's raw bytes are sent to this
  // topic.
  uint8_t topic[4];
  bool refused;  // closed by the router: the rest of its bytes are dropped
};

// Encoded replies go straight back to the same connection, and the full length is reported as
// sent.
int router_send_back(qzif_packet *ctx, const uint8_t *bytes, size_t len) {
  auto *rc = static_cast<RouterClient *>(ctx->user);
  thserver_client_send(rc->client, nullptr, 0, bytes, len);
  return static_cast<int>(len);
}

void refuse(RouterClient *rc, const char *what) {
  // The flag is set before the close, so bytes that still arrive on this connection are not
  // decoded.
  rc->refused = true;
  VV_LOG_WRN("[%s] refused %s from %s@%d: connection closed\n", "eth_router_qzif_pk_received",
             what, rc->addr, rc->port);
  thserver_client_close(rc->client, nullptr, 0);
}

void eth_router_qzif_pk_received(qzif_packet *ctx, const uint8_t *pkt, const uint8_t *p,
                                 uint32_t) {
  auto *rc = static_cast<RouterClient *>(ctx->user);
  thserver_client_t *c = rc->client;
  const uint8_t msg = pkt[kQzifOffMsg];
  // The first four payload bytes are the device id. It is checked against peers for a heartbeat
  // and used as the topic for a subscribe.
  switch (eth_router_step(thserver_client_state(c), msg, rc->addr, load_le32(p))) {
    case RouterStep::kIgnore:
      return;
    case RouterStep::kRefuseHtb:
      refuse(rc, "DEV_HTB");
      return;
    case RouterStep::kRefuseSub:
      refuse(rc, "SUB_REQ");
      return;
    // A heartbeat from the address recorded for the id turns this connection into the camera; from
    // then on its bytes are published under its id.
    case RouterStep::kCamera:
      VV_LOG_TRC("[%s] htb..\n", "eth_router_qzif_pk_received");
      thserver_client_set_state(c, kCliCamera);
      _ht_cli_detach(c, p, 4);
      return;
    case RouterStep::kSubscribe: {
      // found tells whether the camera's connection is already present. Only then is the host
      // linked; otherwise it stays alone and may subscribe again.
      const bool found = thserver_has_client(c, p, 4);
      VV_LOG_TRC("[%s] con: %d..\n", "eth_router_qzif_pk_received", found ? 1 : 0);
      thserver_client_set_state(c, found ? kCliHostLinked : kCliHostAlone);
      thserver_subscribe(c, p, 4, false);
      std::memcpy(rc->topic, p, 4);
      // The 18-byte SUB_RPL starts with 1 and the found flag; eth_ll_dev_open treats 1,1 as the
      // camera having joined.
      uint8_t rpl[18] = {1, static_cast<uint8_t>(found ? 1 : 0)};
      qzif_packet_send(&rc->codec, QZIF_SUB_RPL, rpl, sizeof(rpl), nullptr, 0, nullptr);
      return;
    }
  }
}

void eth_router_entry_callback(thserver_client_t *c, const uint8_t *data, size_t len) {
  auto *rc = static_cast<RouterClient *>(thserver_client_data(c));
  // A camera publishes raw bytes under its id, and a linked host sends raw bytes to its topic.
  // Only new and alone clients are decoded as qzif packets, and only while not refused.
  switch (thserver_client_state(c)) {
    case kCliCamera: {
      size_t idlen = 0;
      const uint8_t *id = thserver_client_id(c, &idlen);
      thserver_publish(c, id, idlen, data, len);
      break;
    }
    case kCliHostLinked:
      thserver_client_send(c, rc->topic, 4, data, len);
      break;
    default:
      if (rc->refused) break;
      rc->codec.debug = g().qzif_debug.load();
      qzif_packet_decode(&rc->codec, data, static_cast<int>(len), eth_router_qzif_pk_received);
      break;
  }
}

void eth_router_client_connected(thserver_client_t *c, const char *addr, uint16_t port) {
  // calloc leaves refused false and every other field zero until set below.
  auto *rc = static_cast<RouterClient *>(std::calloc(1, sizeof(RouterClient)));
  if (rc == nullptr) exit_out_of_memory("eth_router_client_connected");
  qzif_packet_cfg_t cfg{router_send_back, nullptr, g().qzif_debug.load()};
  qzif_packet_init(&rc->codec, &cfg, rc);
  rc->client = c;
  std::snprintf(rc->addr, sizeof(rc->addr), "%s", addr);
  rc->port = port;
  thserver_client_set_data(c, rc, true);
  VV_LOG_DBG("[%s] [%s@%d] Client connected\n", "eth_router_client_connected", addr, port);
}

void eth_router_client_disconnect(thserver_client_t *c, const char *addr, uint16_t port) {
  size_t idlen = 0;
  const uint8_t *id = thserver_client_id(c, &idlen);
  // When a camera connection drops, its subscribers get a SUB_RPL of 1,0. ll_on_qzif_pk_received
  // reads that as the device having disconnected.
  if (thserver_client_state(c) == kCliCamera && idlen == 4) {
    VV_LOG_DBG("[%s] send sub_rpl : disconnect msg \n", "eth_router_client_disconnect");
    uint8_t rpl[18] = {1, 0};
    uint8_t pkt[18 + kQzifOverhead];
    qzif_packet_build(pkt, sizeof(pkt), 0, QZIF_SUB_RPL, rpl, sizeof(rpl), nullptr, 0);
    thserver_publish(c, id, idlen, pkt, sizeof(pkt));
  }
  VV_LOG_DBG("[%s] [%s@%d] Client disconnected\n", "eth_router_client_disconnect", addr, port);
}

void eth_router_entry() {
  EthGlobal &st = g();
  VV_LOG_DBG("[%s] eth router thread enter\n", "eth_router_entry");
  thserver_cfg_t cfg{};
  cfg.name = "eth-router";
  cfg.workers = 1;
  // The router listens on all addresses at a system-chosen port, with one worker thread.
  cfg.addr = "0.0.0.0";
  cfg.port = 0;
  cfg.policy = THSERVER_LB;
  cfg.on_data = eth_router_entry_callback;
  cfg.on_connected = eth_router_client_connected;
  cfg.on_disconnected = eth_router_client_disconnect;
  thserver_t *srv = thserver_init(&cfg);
  // A failed init reports -1 at once, so eth_ll_init stops waiting.
  if (srv == nullptr) {
    ETH_ERR("[%s] eth router init failed\n", "eth_router_entry");
    std::lock_guard<std::mutex> lk(st.lock);
    st.router_state = -1;
    st.cond.notify_all();
    return;
  }
  {
    std::lock_guard<std::mutex> lk(st.lock);
    st.router = srv;
  }
  // thserver_run blocks until the server stops. Its ready callback publishes the chosen port and
  // state 1 to the waiting eth_ll_init.
  thserver_run(srv, [](thserver_t *s, void *) {
    EthGlobal &gs = g();
    gs.router_port.store(thserver_port(s));
    VV_LOG_DBG("[%s] router ready: port=%d\n", "eth_router_on_ready", thserver_port(s));
    std::lock_guard<std::mutex> lk(gs.lock);
    gs.router_state = 1;
    gs.cond.notify_all();
  }, nullptr);
  {
    // Once the run ends, router is cleared and state set to -1 under the lock, before the server
    // is destroyed.
    std::lock_guard<std::mutex> lk(st.lock);
    st.router = nullptr;
    st.router_state = -1;
    st.cond.notify_all();
  }
  thserver_destroy(srv);
  st.router_port.store(0);
  VV_LOG_DBG("[%s] eth router thread exit\n", "eth_router_entry");
}

void stop_router() {
  EthGlobal &st = g();
  {
    std::lock_guard<std::mutex> lk(st.lock);
    // Stopping under the lock means the server cannot be cleared and destroyed between the check
    // and the call. The join happens outside the lock because the router thread takes it on its
    // way out.
    if (st.router) thserver_stop(st.router);
  }
  if (st.thread.joinable()) st.thread.join();
}

bool eth_ll_init() {
  EthGlobal &st = g();
  // Calling init again while the router thread exists succeeds without rereading the settings.
  if (st.thread.joinable()) return true;
  // The environment is read at each start, with defaults for missing or invalid values.
  st.settings = eth_settings_from(std::getenv("VERIVIRI_ETH_DISCOVERY_PORT"),
                                  std::getenv("VERIVIRI_ETH_INTERFACES"));
  st.router_state = 0;
  try {
    st.thread = std::thread(eth_router_entry);
  } catch (...) {
    ETH_ERR("[%s] %s: create router thread failed\n", "eth_ll_init", "std::thread");
    return false;
  }
  std::unique_lock<std::mutex> lk(st.lock);
  // The router is ready within milliseconds; a router that cannot start fails the init after a
  // bounded wait instead of holding the library start forever.
  const bool done = st.cond.wait_for(lk, std::chrono::seconds(5),
                                     [&] { return st.router_state != 0; });
  if (done && st.router_state == 1) return true;
  lk.unlock();
  ETH_ERR("[%s] %s: router did not start\n", "eth_ll_init", done ? "failed" : "timeout");
  // stop_router stops the server if one exists and joins the thread before the failure is
  // returned.
  stop_router();
  return false;
}

void eth_ll_uninit() { stop_router(); }

void eth_ll_set_debug(uint32_t level) { g().qzif_debug.store(qzif_debug_for_log_level(level)); }

// ---- open devices ----

struct EthDev {
  // The transport record this state belongs to; it is passed back to the capture callback.
  tovix_dev_info_t *dev = nullptr;
  qzif_packet_t codec{};
  std::mutex cb_lock;  // on_cap / on_cap_arg
  tovix_ll_cap_cb_t on_cap = nullptr;
  void *on_cap_arg = nullptr;
  std::thread thread;
  std::mutex start_lock;
  std::condition_variable start_cond;
  int start_state = 0;  // 0 pending, 1 connected to the router, -1 failed
  uv_loop_t loop;
  uv_tcp_t router;
  uv_tcp_t listener;
  // The accepted capture stream, at most one; owned by the device thread and deleted when it
  // closes.
  uv_tcp_t *cap = nullptr;
  uv_async_t send_async;
  uv_async_t stop_async;
  // The capture listener's port, sent to the camera by cap_start; 0 until the listener is up.
  std::atomic<uint16_t> cap_port{0};
  // Set only once the camera has joined. Cleared when the router connection fails or the camera's
  // departure is reported.
  std::atomic<bool> connected{false};
  std::string cam_ip;
  uint32_t token = 0;
  // One command at a time; the slot below is guarded by req_lock.
  std::mutex cmd_lock;
  std::mutex req_lock;
  std::condition_variable req_cond;
  // The request id awaiting a reply, 0 when none; a reply matches when its id with the top bit
  // cleared equals it.
  uint8_t pending_cmd = 0;
  bool has_request = false;
  uint8_t req_id = 0;
  std::vector<uint8_t> req;
  uint8_t reply_id = 0;
  std::vector<uint8_t> reply;
  bool have_reply = false;
  // The first two bytes of the latest SUB_RPL: the accepted flag and whether the camera is linked.
  uint8_t sub_rpl[2] = {};
  // Reassembly buffer for router bytes, sized kEthRxBufferSize at open; its first rx_fill bytes
  // hold data not yet decoded.
  std::vector<uint8_t> rx;
  size_t rx_fill = 0;
  // Where the device thread's loop reads router and capture bytes (allocated on first use).
  std::vector<char> rx_scratch, cap_scratch;
};

EthDev *priv(tovix_dev_info_t *dev) { return dev ? static_cast<EthDev *>(dev->priv) : nullptr; }

struct TcpWrite {
  uv_write_t req;
  std::vector<uint8_t> bytes;
};

// The device codec's send hook, run on the device thread. It copies the bytes into a write request
// that frees itself when libuv is done, and returns -1 if the write cannot be queued.
int dev_send_router(qzif_packet *ctx, const uint8_t *bytes, size_t len) {
  auto *d = static_cast<EthDev *>(ctx->user);
  auto *w = new (std::nothrow) TcpWrite;
  if (w == nullptr) exit_out_of_memory("dev_send_router");
  w->bytes.assign(bytes, bytes + len);
  w->req.data = w;
  uv_buf_t b = uv_buf_init(reinterpret_cast<char *>(w->bytes.data()), static_cast<unsigned>(len));
  if (uv_write(&w->req, reinterpret_cast<uv_stream_t *>(&d->router), &b, 1,
               [](uv_write_t *r, int) { delete static_cast<TcpWrite *>(r->data); }) != 0) {
    delete w;
    return -1;
  }
  return static_cast<int>(len);
}

void close_if_open(uv_handle_t *h, uv_close_cb cb = nullptr) {
  // Handles already closing are skipped, so the stop path can run over any mix of open and closed
  // handles.
  if (h != nullptr && h->loop != nullptr && !uv_is_closing(h)) uv_close(h, cb);
}

void lose_router(EthDev *d) {
  // Marks the camera unreachable and abandons the pending request; the woken req_dev_cmd then
  // finds no reply and fails.
  d->connected.store(false);
  std::lock_guard<std::mutex> lk(d->req_lock);
  d->pending_cmd = 0;
  d->has_request = false;
  d->req_cond.notify_all();
}

// Picks the warning text for an unmatched reply; ids not listed get the reset text.
const char *orphan_message(uint8_t reply) {
  switch (reply) {
    case QZIF_RDP_RPL: return "[%s]  Orphan RDP_RPL: host not issuing RDP_REQ\n";
    case QZIF_WRP_RPL: return "[%s]  Orphan WRP_RPL: host not issuing WRP_RPL\n";
    case QZIF_RDR_RPL: return "[%s]  Orphan RDR_RPL: host not issuing RDR_RPL\n";
    case QZIF_WRR_RPL: return "[%s]  Orphan WRR_RPL: host not issuing WRR_RPL\n";
    case QZIF_STA_RPL: return "[%s]  Orphan STA_RPL: host not issuing STA_RPL\n";
    case QZIF_STP_RPL: return "[%s]  Orphan STP_RPL: host not issuing STP_RPL\n";
    default: return "[%s]  Orphan RST_RPL: host not issuing RST_RPL\n";
  }
}

void deliver(EthDev *d, const uint8_t *data, uint32_t len) {
  // The callback runs on the device thread under cb_lock, so cap_start cannot swap it while a
  // frame is being delivered.
  std::lock_guard<std::mutex> lk(d->cb_lock);
  if (d->on_cap) d->on_cap(d->dev, 0, data, len, d->on_cap_arg);
}

void ll_on_qzif_pk_received(qzif_packet *ctx, const uint8_t *pkt, const uint8_t *p, uint32_t n) {
  auto *d = static_cast<EthDev *>(ctx->user);
  const uint8_t msg = pkt[kQzifOffMsg];
  switch (msg) {
    case QZIF_UPL_DAT:
      // Upload data carries 8 bytes ahead of the bytes handed to the capture callback.
      deliver(d, p + 8, n - 8);
      return;
    case QZIF_DEV_HTB:
      return;
    case QZIF_WRR_RPL: case QZIF_RDR_RPL: case QZIF_STA_RPL: case QZIF_STP_RPL:
    case QZIF_RST_RPL: case QZIF_WRP_RPL: case QZIF_RDP_RPL: {
      std::lock_guard<std::mutex> lk(d->req_lock);
      // A reply for anything other than the request in flight is logged and dropped; this includes
      // a late reply after a timeout.
      if (d->pending_cmd != (msg & 0x7F)) {
        VV_LOG_WRN(orphan_message(msg), "ll_on_qzif_pk_received");
        return;
      }
      if (d->have_reply) {
        VV_LOG_WRN("[%s] cmd_ret not freed: cmd=%d\n", "ll_on_qzif_pk_received", d->reply_id);
      }
      // The whole payload is kept for req_dev_cmd, which checks its status word.
      d->reply.assign(p, p + n);
      d->reply_id = msg;
      d->have_reply = true;
      d->pending_cmd = 0;
      d->req_cond.notify_all();
      return;
    }
    case QZIF_SUB_RPL: {
      std::lock_guard<std::mutex> lk(d->req_lock);
      // An unrequested SUB_RPL with flag 0 is the router's notice that the camera left.
      if (d->pending_cmd != QZIF_SUB_REQ && p[1] == 0) {
        VV_LOG_WRN("[%s]  Device disconnected..\n", "ll_on_qzif_pk_received");
        d->connected.store(false);
      }
      d->reply_id = QZIF_SUB_RPL;
      d->sub_rpl[0] = p[0];
      d->sub_rpl[1] = p[1];
      // Any SUB_RPL ends the wait of the pending request. A non-subscribe command ended this way
      // finds no reply and fails.
      d->pending_cmd = 0;
      d->has_request = false;
      d->req_cond.notify_all();
      return;
    }
    default:
      VV_LOG_WRN("[%s]  Unknown msg_id: 0x%x\n", "ll_on_qzif_pk_received", msg);
  }
}

void ll_on_read(uv_stream_t *s, ssize_t n, const uv_buf_t *buf) {
  auto *d = static_cast<EthDev *>(s->data);
  // A read error or end of stream loses the router, which fails waiting commands, and reading
  // stops.
  if (n < 0) {
    VV_LOG_WRN("[%s]  ll read failed: ret=%d\n", "ll_on_read", static_cast<int>(n));
    lose_router(d);
    uv_read_stop(s);
    return;
  }
  if (n == 0) return;
  size_t take = static_cast<size_t>(n);
  // Bytes beyond the buffer's free room are dropped with a warning.
  if (d->rx_fill + take > d->rx.size()) {
    VV_LOG_WRN("[%s] Data truncated: %d bytes\n", "ll_on_read",
               static_cast<int>(d->rx_fill + take - d->rx.size()));
    take = d->rx.size() - d->rx_fill;
  }
  std::memcpy(d->rx.data() + d->rx_fill, buf->base, take);
  d->rx_fill += take;
  d->codec.debug = g().qzif_debug.load();
  // The decoder returns how many leading bytes formed whole packets. The unfinished tail is moved
  // to the front to wait for more bytes.
  const int used = qzif_packet_decode(&d->codec, d->rx.data(), static_cast<int>(d->rx_fill),
                                      ll_on_qzif_pk_received);
  if (used > 0) {
    std::memmove(d->rx.data(), d->rx.data() + used, d->rx_fill - static_cast<size_t>(used));
    d->rx_fill -= static_cast<size_t>(used);
  } else if (d->rx_fill == d->rx.size()) {
    VV_LOG_WRN("[%s] Need more bytes to decode packet: qzif buffer may be too small (sz=%d)\n",
               "ll_on_read", static_cast<int>(d->rx.size()));
    d->rx_fill = 0;
  }
}

// Read buffers of the device thread's handles (whose data is the device): router bytes are
// read into a scratch area and copied into the reassembly buffer, capture bytes go from theirs
// to the assembler. Per device rather than per thread, so that no thread of the application
// carries them.
void scratch_buf(std::vector<char> *scratch, size_t size, uv_buf_t *buf) {
  // The scratch vector is resized only when the size changes, so later reads reuse the same
  // storage. Each read is consumed before the next one arrives.
  if (scratch->size() != size) scratch->resize(size);
  buf->base = scratch->data();
  buf->len = scratch->size();
}

void rx_alloc(uv_handle_t *h, size_t, uv_buf_t *buf) {
  // 64 KiB per router read; capture reads below use 256 KiB.
  scratch_buf(&static_cast<EthDev *>(h->data)->rx_scratch, 65536, buf);
}

void cap_alloc(uv_handle_t *h, size_t, uv_buf_t *buf) {
  scratch_buf(&static_cast<EthDev *>(h->data)->cap_scratch, 256 * 1024, buf);
}

void ll_on_tcp_cap_read(uv_stream_t *s, ssize_t n, const uv_buf_t *buf) {
  auto *d = static_cast<EthDev *>(s->data);
  if (n > 0) {
    // Capture bytes are passed on as they arrive, without framing at this level.
    deliver(d, reinterpret_cast<const uint8_t *>(buf->base), static_cast<uint32_t>(n));
  } else if (n < 0) {
    // End of stream and connection reset are the usual end of a capture, so they are not logged as
    // errors.
    if (n != UV_EOF && n != UV_ECONNRESET) {
      ETH_ERR("[%s] %s:  read cap tcp failed\n", "ll_on_tcp_cap_read",
              uv_strerror(static_cast<int>(n)));
    }
    VV_LOG_DBG("[%s] tcp cap closed\n", "ll_on_tcp_cap_read");
    close_if_open(reinterpret_cast<uv_handle_t *>(s),
                  [](uv_handle_t *h) { delete reinterpret_cast<uv_tcp_t *>(h); });
    // Clearing the slot lets a new capture stream from the camera be accepted.
    if (d->cap == reinterpret_cast<uv_tcp_t *>(s)) d->cap = nullptr;
  }
}

void drop_tcp(uv_tcp_t *t) {
  // The handle is deleted in the close callback, once libuv no longer uses it.
  uv_close(reinterpret_cast<uv_handle_t *>(t),
           [](uv_handle_t *h) { delete reinterpret_cast<uv_tcp_t *>(h); });
}

void ll_on_tcp_cap_connection(uv_stream_t *server, int status) {
  auto *d = static_cast<EthDev *>(server->data);
  if (status < 0) {
    ETH_ERR("[%s] %s: tcp connect failed\n", "ll_on_tcp_cap_connection", uv_strerror(status));
    return;
  }
  VV_LOG_DBG("[%s] new cap client\n", "ll_on_tcp_cap_connection");
  // Every connection is accepted first, so a refused one can still be closed properly.
  auto *t = new uv_tcp_t;
  uv_tcp_init(&d->loop, t);
  t->data = d;
  int r = uv_accept(server, reinterpret_cast<uv_stream_t *>(t));
  if (r != 0) {
    ETH_ERR("[%s] %s: Accept new TCP connection error\n", "ll_on_tcp_cap_connection",
            uv_strerror(r));
    drop_tcp(t);
    return;
  }
  // A second stream is refused; so is a stream from anywhere but the open camera.
  if (d->cap != nullptr) {
    VV_LOG_WRN("[%s] cap sock already setup!\n", "ll_on_tcp_cap_connection");
    drop_tcp(t);
    return;
  }
  sockaddr_storage ss{};
  int len = sizeof(ss);
  char ip[17] = {};
  if (uv_tcp_getpeername(t, reinterpret_cast<sockaddr *>(&ss), &len) == 0 &&
      ss.ss_family == AF_INET) {
    uv_ip4_name(reinterpret_cast<const sockaddr_in *>(&ss), ip, 16);
  }
  if (d->cam_ip != ip) {
    VV_LOG_WRN("[%s] capture stream from %s refused: the camera is %s\n",
               "ll_on_tcp_cap_connection", ip, d->cam_ip.c_str());
    drop_tcp(t);
    return;
  }
  r = uv_read_start(reinterpret_cast<uv_stream_t *>(t), cap_alloc, ll_on_tcp_cap_read);
  if (r != 0) {
    ETH_ERR("[%s] %s: worker uv_read_start failed\n", "ll_on_tcp_cap_connection", uv_strerror(r));
    drop_tcp(t);
    return;
  }
  d->cap = t;
}

void signal_start(EthDev *d, int state) {
  std::lock_guard<std::mutex> lk(d->start_lock);
  // Only the first outcome counts; for example, a listener failure reported first is not undone by
  // a later successful router connect.
  if (d->start_state == 0) d->start_state = state;
  d->start_cond.notify_all();
}

void ll_on_connect(uv_connect_t *req, int status) {
  auto *d = static_cast<EthDev *>(req->data);
  // The connect request is freed at once; only the device pointer it carried is needed.
  delete req;
  VV_LOG_TRC("[%s] enter\n", "ll_on_connect");
  if (status < 0) {
    VV_LOG_ERR("[%s]  connect router failed\n", "ll_on_connect");
    signal_start(d, -1);
    return;
  }
  const int r = uv_read_start(reinterpret_cast<uv_stream_t *>(&d->router), rx_alloc, ll_on_read);
  if (r != 0) {
    ETH_ERR("[%s] %s: [SRV] uv_read_start failed\n", "ll_on_connect", uv_strerror(r));
    signal_start(d, -1);
    return;
  }
  VV_LOG_DBG("[%s]  connect router ok\n", "ll_on_connect");
  signal_start(d, 1);
}

void on_send_async(uv_async_t *a) {
  auto *d = static_cast<EthDev *>(a->data);
  uint8_t id;
  std::vector<uint8_t> req;
  {
    // The request is taken out of the slot under req_lock and sent outside it. Several wake-ups
    // may merge into one callback, and an emptied slot sends nothing.
    std::lock_guard<std::mutex> lk(d->req_lock);
    if (!d->has_request) return;
    d->has_request = false;
    id = d->req_id;
    req.swap(d->req);
  }
  if (!qzif_packet_send(&d->codec, id, req.data(), static_cast<uint32_t>(req.size()), nullptr, 0,
                        nullptr)) {
    // A failed send loses the router, so the waiting command fails at once instead of timing out.
    lose_router(d);
  }
}

void on_stop_async(uv_async_t *a) {
  auto *d = static_cast<EthDev *>(a->data);
  // Closing every handle lets uv_run in ll_dev_entry return, after which the loop is shut down and
  // the thread ends.
  close_if_open(reinterpret_cast<uv_handle_t *>(&d->send_async));
  close_if_open(reinterpret_cast<uv_handle_t *>(&d->stop_async));
  if (d->cap) {
    drop_tcp(d->cap);
    d->cap = nullptr;
  }
  close_if_open(reinterpret_cast<uv_handle_t *>(&d->listener));
  close_if_open(reinterpret_cast<uv_handle_t *>(&d->router));
  VV_LOG_DBG("[%s] stop tcp and udp sock\n", "on_stop_async");
}

void ll_dev_entry(EthDev *d) {
  uv_loop_init(&d->loop);
  uv_async_init(&d->loop, &d->send_async, on_send_async);
  d->send_async.data = d;
  uv_async_init(&d->loop, &d->stop_async, on_stop_async);
  d->stop_async.data = d;
  int r = uv_tcp_init(&d->loop, &d->router);
  d->router.data = d;
  sockaddr_in to{};
  // Device threads reach the router over loopback at the port the router chose.
  uv_ip4_addr("127.0.0.1", g().router_port.load(), &to);
  auto *creq = new uv_connect_t;
  creq->data = d;
  if (r == 0) r = uv_tcp_connect(creq, &d->router, reinterpret_cast<const sockaddr *>(&to),
                                 ll_on_connect);
  if (r != 0) {
    delete creq;
    ETH_ERR("[%s] %s: uv_tcp_connect fail\n", "ll_dev_entry", uv_strerror(r));
    signal_start(d, -1);
  }
  r = uv_tcp_init(&d->loop, &d->listener);
  d->listener.data = d;
  sockaddr_in any{};
  uv_ip4_addr("0.0.0.0", 0, &any);
  // The capture listener accepts on any address at a system-chosen port, which cap_start announces
  // to the camera.
  if (r == 0) r = uv_tcp_bind(&d->listener, reinterpret_cast<const sockaddr *>(&any), 0);
  if (r == 0) r = uv_listen(reinterpret_cast<uv_stream_t *>(&d->listener), SOMAXCONN,
                            ll_on_tcp_cap_connection);
  if (r != 0) {
    ETH_ERR("[%s] %s: uv_listen failed\n", "ll_dev_entry", uv_strerror(r));
    signal_start(d, -1);
  } else {
    sockaddr_in got{};
    int len = sizeof(got);
    uv_tcp_getsockname(&d->listener, reinterpret_cast<sockaddr *>(&got), &len);
    d->cap_port.store(ntohs(got.sin_port));
    VV_LOG_DBG("[%s] tcp stream port: %d\n", "ll_dev_entry", d->cap_port.load());
  }
  uv_run(&d->loop, UV_RUN_DEFAULT);
  close_loop(&d->loop);
}

// Places a request in the slot, has the device thread send it and waits for its reply.
// `reply` receives the reply payload. SUB_REQ waits at most `wait_ms` and works while the
// camera is absent; every other request needs the camera and waits 3 s.
bool req_dev_cmd(EthDev *d, uint8_t id, const uint8_t *p1, size_t l1, const uint8_t *p2,
                 size_t l2, const char *op, std::vector<uint8_t> *reply,
                 uint32_t wait_ms = kEthCmdTimeoutMs) {
  const bool sub = id == QZIF_SUB_REQ;
  // Without a joined camera, every command except SUB_REQ fails at once without touching the slot.
  if (!sub && !d->connected.load()) return false;
  // cmd_lock serializes whole commands across application threads. req_lock guards only the slot
  // and is released while waiting.
  std::lock_guard<std::mutex> one(d->cmd_lock);
  std::unique_lock<std::mutex> lk(d->req_lock);
  d->req.assign(p1, p1 + l1);
  if (l2) d->req.insert(d->req.end(), p2, p2 + l2);
  d->req_id = id;
  d->has_request = true;
  d->pending_cmd = id;
  d->have_reply = false;
  d->reply.clear();
  // The device thread sends the request. This thread waits until pending_cmd returns to 0 (reply,
  // SUB_RPL or lost router) or the time runs out.
  uv_async_send(&d->send_async);
  const bool answered = d->req_cond.wait_for(lk, std::chrono::milliseconds(wait_ms),
                                             [&] { return d->pending_cmd == 0; });
  // A subscribe counts as answered by a SUB_RPL; every other command needs a matching reply
  // payload.
  const bool got = d->have_reply || (sub && d->reply_id == QZIF_SUB_RPL);
  std::vector<uint8_t> payload;
  payload.swap(d->reply);
  d->have_reply = false;
  d->has_request = false;
  if (!answered) {
    // The abandoned request is cleared, so a late reply is treated as an orphan.
    d->pending_cmd = 0;
    lk.unlock();
    ETH_ERR("[%s] %s: qzif sync cmd failed: 0x%x, r=%d\n", op, uv_strerror(UV_ETIMEDOUT), id,
            UV_ETIMEDOUT);
    return false;
  }
  lk.unlock();
  if (sub) return got;
  if (!d->connected.load() || !got) return false;
  // The first four payload bytes are a status word. Any value other than 1 logs the device's text
  // found at kQzifReplyText.
  if (load_le32(payload.data()) != 1) {
    char text[kQzifReplySize - kQzifReplyText + 1] = {};
    std::memcpy(text, payload.data() + kQzifReplyText, sizeof(text) - 1);
    VV_LOG_ERR("[%s]  device cmd ret failed: %s\n", op, text);
    return false;
  }
  if (reply) reply->swap(payload);
  return true;
}

// A request payload of `size` bytes starting with the token.
std::vector<uint8_t> request(const EthDev *d, size_t size) {
  // The token fills bytes 0..3 of every request; the remaining bytes start at zero for the caller
  // to fill.
  std::vector<uint8_t> r(size, 0);
  store_le32(r.data(), d->token);
  return r;
}

void free_dev(tovix_dev_info_t *dev) {
  EthDev *d = priv(dev);
  if (d == nullptr) return;
  // Stopping goes through the device thread's loop, which alone touches its handles; join waits
  // until that loop is closed.
  if (d->thread.joinable()) {
    uv_async_send(&d->stop_async);
    d->thread.join();
  }
  {
    std::lock_guard<std::mutex> lk(g().peers_lock);
    auto it = g().peers.find(dev->id);
    // The peer entry is removed only if it still names this camera's address, so an entry
    // rewritten by another open of the same id is kept.
    if (it != g().peers.end() && it->second == d->cam_ip) g().peers.erase(it);
  }
  delete d;
  dev->priv = nullptr;
}

// Sends CON_REQ to the camera from the interface whose network holds it.
bool order_connect(tovix_dev_info_t *dev) {
  if (dev->type != TOVIX_LL_TYPE_ETH) {
    qz_log(nullptr, QZ_LOG_ERROR, "ASSERT FAIL", "[%s:%d]\n", __FILE__, __LINE__);
    std::exit(-1);
  }
  sockaddr_in cam{};
  if (uv_ip4_addr(dev->addr.ip, 0, &cam) != 0) return false;
  const uint32_t cam_addr = ntohl(cam.sin_addr.s_addr);
  std::string host;
  for (const Iface &i : ipv4_interfaces()) {
    if ((i.addr & i.mask) == (cam_addr & i.mask)) {
      host = ip_text(i.addr);
      break;
    }
  }
  if (host.empty()) {
    VV_LOG_ERR("[%s] no interface reaches dev[id=0x%x,%s]\n", "_req_dev_connect", dev->id,
               dev->addr.ip);
    return false;
  }
  const uint16_t rport = g().router_port.load();
  VV_LOG_INF("[%s] Req dev[id=0x%x,%s] to connect srv[%s@%d]\n", "_req_dev_connect", dev->id,
             dev->addr.ip, host.c_str(), rport);
  // The 86-byte CON_REQ holds the token at 0, the host address text at 4 (at most 63 bytes, zero
  // padded) and the router port at 68.
  uint8_t con[86] = {};
  store_le32(con, dev->token);
  std::memcpy(con + 4, host.data(), std::min<size_t>(host.size(), 63));
  store_le16(con + 68, rport);
  uv_loop_t loop;
  uv_loop_init(&loop);
  uv_udp_t sock;
  bool ok = uv_udp_init(&loop, &sock) == 0;
  if (!ok) ETH_ERR("[%s] %s: uv_udp_init fail\n", "_req_dev_connect", "uv_udp_init");
  if (ok && !udp_send(&sock, dev->addr.ip, g().settings.discovery_port, QZIF_CON_REQ, con,
                      sizeof(con))) {
    ETH_ERR("[%s] send CON_REQ pk failed\n", "_req_dev_connect");
    ok = false;
  }
  // A private loop runs until the send completes; close_loop then closes the socket and the loop.
  uv_run(&loop, UV_RUN_DEFAULT);
  close_loop(&loop);
  return ok;
}

tovix_dev_info_t *eth_ll_dev_open(tovix_dev_info_t *dev) {
  if (dev == nullptr || (dev->type != TOVIX_LL_TYPE_ETH && dev->type != TOVIX_LL_TYPE_ANY)) {
    return nullptr;
  }
  if (dev->located && dev->type == TOVIX_LL_TYPE_ANY) {
    // A record of any transport that names an address names an Ethernet camera.
    sockaddr_in probe{};
    if (uv_ip4_addr(dev->addr.ip, 0, &probe) != 0) return nullptr;
    dev->type = TOVIX_LL_TYPE_ETH;
  }
  // An unlocated record is replaced by the first camera found, keeping the caller's handle
  // pointer.
  if (!dev->located) {
    VV_LOG_INF("[%s]  search for the first dev\n", "eth_ll_dev_open");
    tovix_dev_info_t found{};
    if (eth_ll_dev_list(&found, 1) != 1) return nullptr;
    struct tovix_dev *handle = dev->handle;
    *dev = found;
    dev->handle = handle;
  }
  // A record that already has device state is reused as is; only its operation table is set again.
  if (dev->priv != nullptr) {
    dev->ops = &eth_ll_ops;
    VV_LOG_DBG("[%s] open end\n", "eth_ll_dev_open");
    return dev;
  }
  if (g().router_port.load() == 0) {
    ETH_ERR("[%s] %s: router not running\n", "eth_ll_dev_open", "eth-router");
    return nullptr;
  }
  auto *d = new (std::nothrow) EthDev;
  if (d == nullptr) exit_out_of_memory("eth_ll_dev_open");
  d->dev = dev;
  d->cam_ip = dev->addr.ip;
  d->token = dev->token;
  d->rx.resize(kEthRxBufferSize);
  qzif_packet_cfg_t cfg{dev_send_router, nullptr, g().qzif_debug.load()};
  qzif_packet_init(&d->codec, &cfg, d);
  dev->priv = d;
  {
    std::lock_guard<std::mutex> lk(g().peers_lock);
    // The camera is registered before it is asked to connect, so the router accepts its heartbeat.
    g().peers[dev->id] = d->cam_ip;
  }
  try {
    d->thread = std::thread(ll_dev_entry, d);
  } catch (...) {
    ETH_ERR("[%s] %s: create dev thread failed\n", "eth_ll_dev_open", "std::thread");
    free_dev(dev);
    return nullptr;
  }
  {
    std::unique_lock<std::mutex> lk(d->start_lock);
    // Bounded: a device thread that cannot reach the router fails the open.
    d->start_cond.wait_for(lk, std::chrono::seconds(3), [&] { return d->start_state != 0; });
    if (d->start_state != 1) {
      lk.unlock();
      ETH_ERR("[%s] %s: device thread cannot reach the router\n", "eth_ll_dev_open", "connect");
      free_dev(dev);
      return nullptr;
    }
  }
  // The whole join shares kEthOpenBudgetMs; each subscribe waits only for what remains of it.
  const uint64_t start = mono_ms();
  uint8_t sub[20] = {};
  store_le32(sub, dev->id);
  bool ordered = false;
  for (;;) {
    const uint64_t spent = mono_ms() - start;
    if (spent >= kEthOpenBudgetMs) break;
    if (!req_dev_cmd(d, QZIF_SUB_REQ, sub, sizeof(sub), nullptr, 0, "_req_dev_connect", nullptr,
                     static_cast<uint32_t>(kEthOpenBudgetMs - spent))) {
      break;
    }
    bool linked;
    {
      std::lock_guard<std::mutex> lk(d->req_lock);
      // Linked means the router already holds the camera's connection.
      linked = d->sub_rpl[0] == 1 && d->sub_rpl[1] == 1;
    }
    if (linked) {
      d->connected.store(true);
      dev->ops = &eth_ll_ops;
      VV_LOG_DBG("[%s] open end\n", "eth_ll_dev_open");
      return dev;
    }
    // CON_REQ is sent once, after the first unlinked answer. Subscribes then repeat every 10 ms
    // until the camera joins or the budget runs out.
    if (!ordered) {
      ordered = true;
      if (!order_connect(dev)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  VV_LOG_ERR("[%s] dev[id=0x%x,%s] did not join the router\n", "eth_ll_dev_open", dev->id,
             dev->addr.ip);
  free_dev(dev);
  return nullptr;
}

tovix_dev_info_t *eth_ll_dev_open_by_fd(tovix_dev_info_t *dev, int) {
  // The descriptor is ignored, and the record is opened through tovix_ll_dev_open.
  return tovix_ll_dev_open(dev);
}

void eth_ll_dev_close(tovix_dev_info_t *dev) { free_dev(dev); }

int eth_ll_exe_cmd(tovix_dev_info_t *, uint8_t, uint8_t, uint16_t, uint8_t *, uint32_t,
                   uint32_t) {
  return 1;
}

void eth_ll_cap_nothing(tovix_dev_info_t *) {}

bool eth_ll_dev_reset(tovix_dev_info_t *dev, uint8_t target) {
  EthDev *d = priv(dev);
  if (d == nullptr) return false;
  VV_LOG_INF("[%s] rest device (target=%d)\n", "eth_ll_dev_reset", target);
  // A 24-byte request: the token, then the reset target as a 32-bit value at byte 20.
  std::vector<uint8_t> r = request(d, 24);
  store_le32(r.data() + 20, target);
  return req_dev_cmd(d, QZIF_RST_REQ, r.data(), r.size(), nullptr, 0, "eth_ll_dev_reset", nullptr);
}

bool eth_ll_cap_start(tovix_dev_info_t *dev, uint32_t arg, tovix_ll_cap_cb_t cb, void *cb_arg) {
  EthDev *d = priv(dev);
  if (d == nullptr) return false;
  {
    std::lock_guard<std::mutex> lk(d->cb_lock);
    d->on_cap = cb;
    d->on_cap_arg = cb_arg;
  }
  // A 91-byte start request: the token, the argument at 20, byte 24 set to 1, and the capture
  // listener port at 89 for the camera to connect back to.
  std::vector<uint8_t> r = request(d, 91);
  store_le32(r.data() + 20, arg);
  r[24] = 1;
  store_le16(r.data() + 89, d->cap_port.load());
  return req_dev_cmd(d, QZIF_STA_REQ, r.data(), r.size(), nullptr, 0, "eth_ll_cap_start", nullptr);
}

bool eth_ll_cap_stop(tovix_dev_info_t *dev) {
  EthDev *d = priv(dev);
  if (d == nullptr) return false;
  std::vector<uint8_t> r = request(d, 20);
  return req_dev_cmd(d, QZIF_STP_REQ, r.data(), r.size(), nullptr, 0, "eth_ll_cap_stop", nullptr);
}

bool eth_ll_param_set(tovix_dev_info_t *dev, tovix_ll_param_item_t *items, uint32_t n) {
  EthDev *d = priv(dev);
  if (d == nullptr || items == nullptr || n == 0) return false;
  // The item count travels in one byte, hence the limit of 255.
  if (n > 255) {
    VV_LOG_ERR("[%s] %u items do not fit one request (255 at most)\n", "eth_ll_param_set", n);
    return false;
  }
  std::vector<uint8_t> r = request(d, 21);
  r[kQzifItemCountReq] = static_cast<uint8_t>(n);
  // The items follow the 21-byte header as they lie in memory, kQzifItemSize bytes each.
  return req_dev_cmd(d, QZIF_WRP_REQ, r.data(), r.size(), reinterpret_cast<const uint8_t *>(items),
                     n * kQzifItemSize, "eth_ll_param_set", nullptr);
}

bool eth_ll_param_get(tovix_dev_info_t *dev, tovix_ll_param_item_t *items, uint32_t n) {
  EthDev *d = priv(dev);
  if (d == nullptr || items == nullptr || n == 0) return false;
  // Only each item's id survives; lengths and values are cleared, so items the reply leaves out
  // read as empty.
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t id = items[i].id;
    std::memset(&items[i], 0, sizeof(items[i]));
    items[i].id = id;
  }
  for (uint32_t at = 0; at < n;) {
    // Items are read in chunks of at most kQzifMaxReadItems, one request each; for example, with a
    // limit of 8, 20 items take requests of 8, 8 and 4.
    const uint32_t k = std::min<uint32_t>(n - at, kQzifMaxReadItems);
    std::vector<uint8_t> r = request(d, 21);
    r[kQzifItemCountReq] = static_cast<uint8_t>(k);
    std::vector<uint8_t> rpl;
    if (!req_dev_cmd(d, QZIF_RDP_REQ, r.data(), r.size(),
                     reinterpret_cast<const uint8_t *>(items + at), k * kQzifItemSize,
                     "eth_ll_param_get", &rpl)) {
      return false;
    }
    // Never more items than were asked for, whatever the reply announces.
    const uint32_t got = std::min<uint32_t>(rpl[kQzifItemCountRpl], k);
    std::memcpy(items + at, rpl.data() + kQzifItemCountRpl + 1, got * kQzifItemSize);
    at += k;
  }
  return true;
}

// The 27-byte request of a register write or read: space, first register, bytes.
std::vector<uint8_t> reg_request(EthDev *d, uint8_t target, uint32_t first, uint16_t count) {
  std::vector<uint8_t> r = request(d, 27);
  r[20] = target;
  store_le32(r.data() + 21, first);
  // The length field counts bytes, 4 per register; the callers' cap of 0xFFFF / 4 registers keeps
  // it within 16 bits.
  store_le16(r.data() + kQzifRegCountReq, static_cast<uint16_t>(count * 4));
  return r;
}

bool eth_ll_reg_write(tovix_dev_info_t *dev, uint8_t target, uint32_t first,
                      const uint32_t *values, uint16_t count) {
  EthDev *d = priv(dev);
  if (d == nullptr || values == nullptr || count == 0 || count > 0xFFFF / 4) return false;
  std::vector<uint8_t> r = reg_request(d, target, first, count);
  std::vector<uint8_t> v(count * 4u);
  for (uint16_t i = 0; i < count; ++i) store_le32(v.data() + 4 * i, values[i]);
  return req_dev_cmd(d, QZIF_WRR_REQ, r.data(), r.size(), v.data(), v.size(), "eth_ll_reg_write",
                     nullptr);
}

bool eth_ll_reg_read(tovix_dev_info_t *dev, uint8_t target, uint32_t first, uint32_t *values,
                     uint16_t count) {
  EthDev *d = priv(dev);
  if (d == nullptr || values == nullptr || count == 0 || count > 0xFFFF / 4) return false;
  std::vector<uint8_t> r = reg_request(d, target, first, count);
  std::vector<uint8_t> rpl;
  if (!req_dev_cmd(d, QZIF_RDR_REQ, r.data(), r.size(), nullptr, 0, "eth_ll_reg_read", &rpl)) {
    return false;
  }
  // The reply's byte count must cover every requested register; values are read from offset 91,
  // four little-endian bytes each.
  const uint16_t bytes = load_le16(rpl.data() + kQzifRegCountRpl);
  if (bytes < count * 4u) {
    VV_LOG_ERR("[%s] reply holds %u bytes, %u asked\n", "eth_ll_reg_read", bytes, count * 4u);
    return false;
  }
  for (uint16_t i = 0; i < count; ++i) values[i] = load_le32(rpl.data() + 91 + 4 * i);
  return true;
}

}  // namespace

RouterStep eth_router_step(uint8_t state, uint8_t msg, const char *peer, uint32_t id) {
  // Only new and alone clients are judged. A heartbeat is accepted only on a new connection whose
  // address matches the one recorded for its id in peers; a subscribe is accepted only from
  // loopback.
  if (state != kCliNew && state != kCliHostAlone) return RouterStep::kIgnore;
  if (msg == QZIF_DEV_HTB) {
    if (state != kCliNew) return RouterStep::kRefuseHtb;
    std::lock_guard<std::mutex> lk(g().peers_lock);
    auto it = g().peers.find(id);
    return it != g().peers.end() && it->second == peer ? RouterStep::kCamera
                                                        : RouterStep::kRefuseHtb;
  }
  if (msg == QZIF_SUB_REQ) return is_loopback(peer) ? RouterStep::kSubscribe : RouterStep::kRefuseSub;
  return RouterStep::kIgnore;
}

std::vector<RouterStep> eth_router_steps(uint8_t state, const char *peer, const uint8_t *data,
                                         size_t len) {
  struct Sim {
    uint8_t state;
    const char *peer;
    std::vector<RouterStep> steps;
  } sim{state, peer, {}};
  // Cameras and linked hosts have their bytes forwarded, not decoded.
  if (state != kCliNew && state != kCliHostAlone) return sim.steps;
  qzif_packet_t codec{};
  codec.user = &sim;
  // The length is clipped to 16 MiB so it fits the decoder's int.
  qzif_packet_decode(&codec, data, static_cast<int>(std::min<size_t>(len, 1u << 24)),
                     [](qzif_packet *ctx, const uint8_t *pkt, const uint8_t *p, uint32_t) {
                       auto *sm = static_cast<Sim *>(ctx->user);
                       if (sm->state == kCliCamera || sm->state == 0xFF) return;
                       const RouterStep st =
                           eth_router_step(sm->state, pkt[kQzifOffMsg], sm->peer, load_le32(p));
                       sm->steps.push_back(st);
                       // The simulated state follows the callback without a camera lookup: a
                       // camera stops decoding, a subscriber stays alone, and 0xFF marks a refused
                       // client whose later packets are skipped.
                       if (st == RouterStep::kCamera) sm->state = kCliCamera;
                       if (st == RouterStep::kSubscribe) sm->state = kCliHostAlone;
                       if (st == RouterStep::kRefuseHtb || st == RouterStep::kRefuseSub) {
                         sm->state = 0xFF;
                       }
                     });
  return sim.steps;
}

uint16_t eth_ll_cap_port(const tovix_dev_info_t *dev) {
  // Returns 0 for a null record or one without device state.
  const auto *d = dev ? static_cast<const EthDev *>(dev->priv) : nullptr;
  return d ? d->cap_port.load() : 0;
}

// The transport's operation table. Null entries are operations this transport does not provide,
// and capture abort and wait do nothing.
const tovix_ll_ops_t eth_ll_ops = {
    /* init */ eth_ll_init,
    /* uninit */ eth_ll_uninit,
    /* set_debug */ eth_ll_set_debug,
    /* dev_open */ eth_ll_dev_open,
    /* dev_open_by_fd */ eth_ll_dev_open_by_fd,
    /* dev_close */ eth_ll_dev_close,
    /* dev_list */ eth_ll_dev_list,
    /* exe_cmd */ eth_ll_exe_cmd,
    /* tx_data */ nullptr,
    /* cap_abort */ eth_ll_cap_nothing,
    /* cap_wait */ eth_ll_cap_nothing,
    /* cap_start */ eth_ll_cap_start,
    /* cap_stop */ eth_ll_cap_stop,
    /* cap_seek */ nullptr,
    /* dev_reset */ eth_ll_dev_reset,
    /* reg_write */ eth_ll_reg_write,
    /* reg_read */ eth_ll_reg_read,
    /* param_set */ eth_ll_param_set,
    /* param_get */ eth_ll_param_get,
    /* cap_pull */ nullptr,
};

}  // namespace veriviri
