// The viewer's web server on CivetWeb: fixed assets over HTTP, frames and commands over one
// WebSocket per browser.
#include "view_server.h"

#include <civetweb.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace veriviri::view {

namespace {

// Longer command texts are refused before they are split into words.
constexpr size_t kMaxCommandBytes = 256;
// Per-client cap on text messages waiting to be sent; past it queue_text drops the oldest.
constexpr size_t kMaxQueuedTexts = 64;

std::string json_text(const std::string &s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      out += '?';  // echoes of a client's text stay valid JSON whatever it sent
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string error_event(const std::string &message) {
  return "{\"type\":\"error\",\"message\":" + json_text(message) + "}";
}

std::string control_event(const char *state) {
  return std::string("{\"type\":\"control\",\"state\":\"") + state + "\"}";
}

// Whole-token number parsers: the text must be a number and nothing else.
bool parse_i64(const std::string &t, int64_t *out) {
  // Twelve characters keep the value far inside long long, e.g. -99999999999 at most.
  if (t.empty() || t.size() > 12) return false;
  char *end = nullptr;
  errno = 0;
  const long long v = std::strtoll(t.c_str(), &end, 10);
  // The `*end` check refuses trailing text such as "12x" and a bare "+".
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

bool parse_f64(const std::string &t, double *out) {
  if (t.empty() || t.size() > 24) return false;
  char *end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  // strtod also accepts "inf", "nan" and overflowing input such as "1e999"; isfinite refuses all
  // of them.
  if (*end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// A name is 1 to 32 characters of lowercase letters, digits, '-' and '_'.
bool is_name(const std::string &t) {
  if (t.empty() || t.size() > 32) return false;
  for (const char c : t) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  }
  return true;
}

bool on_off(const std::string &t, bool *on) {
  if (t != "on" && t != "off") return false;
  *on = t == "on";
  return true;
}

// Hosts a page may be reached under: "localhost" or an IP literal. A browser that reaches the
// server under another name (a rebinding DNS name) gets no WebSocket.
bool trusted_host(const std::string &host_port) {
  std::string host = host_port;
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return false;
    host = host.substr(1, close - 1);
    return host.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos;
  }
  host = host.substr(0, host.find(':'));
  if (host == "localhost") return true;
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

// `*out` is written only on success and `*err` only on failure, so a caller can pass a Command it
// still holds.
bool parse_command(const std::string &text, Command *out, std::string *err) {
  if (text.size() > kMaxCommandBytes) {
    *err = "command too long";
    return false;
  }
  std::istringstream in(text);
  std::vector<std::string> w;
  // Any run of whitespace separates words, so "seek   5" parses as "seek 5".
  for (std::string t; in >> t;) w.push_back(t);
  if (w.empty()) {
    *err = "empty command";
    return false;
  }
  Command c;
  const std::string &verb = w[0];
  const size_t n = w.size();
  auto fail = [&](const std::string &why) {
    *err = why;
    return false;
  };
  if (verb == "control" || verb == "release" || verb == "pause" || verb == "resume") {
    if (n != 1) return fail("'" + verb + "' takes no value");
    c.kind = verb == "control"   ? Command::kControl
             : verb == "release" ? Command::kRelease
             : verb == "pause"   ? Command::kPause
                                 : Command::kResume;
  } else if (verb == "seek") {
    if (n != 2 || !parse_i64(w[1], &c.frame)) return fail("usage: seek FRAME");
    // Keeps the frame in the range of a 32-bit signed index.
    if (c.frame < 0 || c.frame > INT32_MAX) return fail("seek: frame out of range");
    c.kind = Command::kSeek;
  } else if (verb == "loop") {
    if (n != 2 || !on_off(w[1], &c.on)) return fail("usage: loop on|off");
    c.kind = Command::kLoop;
  } else if (verb == "range") {
    if (n == 2 && w[1] == "auto") {
      c.kind = Command::kAutoRange;
    } else {
      if (n != 3 || !parse_f64(w[1], &c.min_m) || !parse_f64(w[2], &c.max_m)) {
        return fail("usage: range MIN MAX (metres) or range auto");
      }
      // Example: "range 0.5 10" passes; "range 2 2" and "range 1 60" fail.
      if (!(c.min_m >= 0.0 && c.min_m < c.max_m && c.max_m < 60.0)) {
        return fail("range: expected 0 <= MIN < MAX < 60 metres");
      }
      c.kind = Command::kRange;
    }
  } else if (verb == "filter") {
    // Only "on" may carry a parameter, e.g. "filter median on 3" sets has_param with param "3";
    // the parameter text is passed on unchecked.
    if (n < 3 || n > 4 || !is_name(w[1]) || !on_off(w[2], &c.on) || (!c.on && n == 4)) {
      return fail("usage: filter NAME on [PARAM] or filter NAME off");
    }
    c.kind = Command::kFilter;
    c.name = w[1];
    c.has_param = n == 4;
    if (c.has_param) c.param = w[3];
  } else if (verb == "record") {
    if (n != 2 || (w[1] != "start" && w[1] != "stop")) return fail("usage: record start|stop");
    c.kind = Command::kRecord;
    c.on = w[1] == "start";
  } else {
    // The echoed verb is cut to 32 characters; error_event escapes it later.
    return fail("unknown command '" + verb.substr(0, 32) + "'");
  }
  *out = c;
  return true;
}

// One browser connection. Its sender thread is the only writer once the connection is ready.
struct Client {
  mg_connection *conn = nullptr;
  bool trusted = false;
  std::mutex m;
  std::condition_variable cv;
  // Holds one frame: publish replaces an unsent one and counts it as skipped.
  FramePtr pending;
  std::deque<std::string> texts;
  bool closing = false;
  std::thread sender;
};

struct Server::Impl {
  mg_context *ctx = nullptr;
  ServerOptions opts;
  int port = 0;
  mutable std::mutex mu;  // clients, controller and the handler
  std::map<const mg_connection *, std::shared_ptr<Client>> clients;
  // Only compared against Client addresses, never read through; on_ws_close clears it before the
  // client is dropped.
  const Client *controller = nullptr;
  CommandHandler handler;
  // Separate from `mu`, so a slow command does not hold up publish, broadcast or the callbacks
  // that take `mu`.
  std::mutex handler_mu;  // one command at a time
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> skipped{0};

  // Returns a shared_ptr so the client stays alive after `mu` is released even if on_ws_close
  // erases it meanwhile.
  std::shared_ptr<Client> find(const mg_connection *conn) {
    std::lock_guard<std::mutex> g(mu);
    auto it = clients.find(conn);
    return it == clients.end() ? nullptr : it->second;
  }

  static void queue_text(Client &c, std::string text) {
    std::lock_guard<std::mutex> g(c.m);
    if (c.texts.size() >= kMaxQueuedTexts) c.texts.pop_front();
    c.texts.push_back(std::move(text));
    c.cv.notify_one();
  }

  // Tells each client who holds control now ("yours", "taken" or "free"). Called with `mu` held.
  void announce_control() {
    for (auto &kv : clients) {
      Client &c = *kv.second;
      // Refused clients never receive control events.
      if (!c.trusted) continue;
      const char *state = controller == nullptr ? "free" : controller == &c ? "yours" : "taken";
      queue_text(c, control_event(state));
    }
  }

  // Takes the whole batch under `c->m`, then writes with the lock released so publish and
  // queue_text do not wait on the network; queued texts go out before the frame.
  void send_loop(Client *c) {
    for (;;) {
      std::deque<std::string> texts;
      FramePtr frame;
      {
        std::unique_lock<std::mutex> lk(c->m);
        c->cv.wait(lk, [c] { return c->closing || c->pending || !c->texts.empty(); });
        if (c->closing) return;
        texts.swap(c->texts);
        // Moving the frame out empties the slot, so the next publish is not counted as skipped.
        frame = std::move(c->pending);
      }
      bool ok = true;
      for (const std::string &t : texts) {
        // After a failed write, `ok && ...` skips every remaining write.
        ok = ok && mg_websocket_write(c->conn, MG_WEBSOCKET_OPCODE_TEXT, t.data(), t.size()) > 0;
      }
      if (frame) {
        ok = ok &&
             mg_websocket_write(c->conn, MG_WEBSOCKET_OPCODE_BINARY,
                                reinterpret_cast<const char *>(frame->data()), frame->size()) > 0;
        if (ok) sent.fetch_add(1, std::memory_order_relaxed);
      }
      if (!ok) {
        // The connection is going away; its close handler ends this thread.
        std::unique_lock<std::mutex> lk(c->m);
        // Waiting for `closing` keeps the thread alive until on_ws_close joins it.
        c->cv.wait(lk, [c] { return c->closing; });
        return;
      }
    }
  }

  // ---- CivetWeb callbacks -------------------------------------------------------------------

  static int on_http(mg_connection *conn, void *self) {
    return static_cast<Impl *>(self)->serve_asset(conn);
  }

  // The URI must match a table entry exactly and only the table's file names are opened, so
  // request paths never reach the file system; `three` picks the three.js directory.
  int serve_asset(mg_connection *conn) {
    const mg_request_info *ri = mg_get_request_info(conn);
    struct Asset {
      const char *uri;
      bool three;
      const char *file;
      const char *mime;
    };
    static const Asset kAssets[] = {
        {"/", false, "index.html", "text/html; charset=utf-8"},
        {"/view.js", false, "view.js", "text/javascript; charset=utf-8"},
        {"/view.css", false, "view.css", "text/css; charset=utf-8"},
        {"/three.min.js", true, "three.min.js", "text/javascript; charset=utf-8"},
        {"/OrbitControls.js", true, "examples/js/controls/OrbitControls.js",
         "text/javascript; charset=utf-8"},
    };
    const std::string method = ri->request_method != nullptr ? ri->request_method : "";
    const std::string uri = ri->local_uri != nullptr ? ri->local_uri : "";
    for (const Asset &a : kAssets) {
      if (uri != a.uri) continue;
      if (method != "GET" && method != "HEAD")
        return reply(conn, 405, "text/plain", "Method not allowed\n", true);
      const std::string path = (a.three ? opts.three_dir : opts.asset_dir) + "/" + a.file;
      std::string body;
      if (!read_file(path, &body)) return reply(conn, 404, "text/plain", "Not found\n", true);
      // HEAD gets the headers, including the body's Content-Length, but no body.
      return reply(conn, 200, a.mime, body, method == "GET");
    }
    return reply(conn, 404, "text/plain", "Not found\n", true);
  }

  // Writes a whole response. CivetWeb's own file and error replies format their Date header
  // with gmtime(), which is not safe on its several worker threads; these have no date.
  static int reply(mg_connection *conn, int code, const char *mime, const std::string &body,
                   bool with_body) {
    // Only 200, 404 and 405 are passed in here, so any other code is labelled as 405.
    const char *reason = code == 200 ? "OK" : code == 404 ? "Not Found" : "Method Not Allowed";
    mg_printf(conn,
              "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n"
              "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n%s"
              "Connection: close\r\n\r\n",
              code, reason, mime, body.size(), code == 405 ? "Allow: GET, HEAD\r\n" : "");
    if (with_body) mg_write(conn, body.data(), body.size());
    // A nonzero return tells CivetWeb the request was handled.
    return code;
  }

  // Appends in 64 KiB chunks without clearing `out`; fails when the file cannot be opened or a
  // read error occurs.
  static bool read_file(const std::string &path, std::string *out) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out->append(buf, n);
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
  }

  // A refused browser is still registered and accepted (return 0), so on_ws_ready can send it an
  // error before closing.
  static int on_ws_connect(const mg_connection *conn, void *self) {
    Impl *impl = static_cast<Impl *>(self);
    auto c = std::make_shared<Client>();
    const char *origin = mg_get_header(conn, "Origin");
    const char *host = mg_get_header(conn, "Host");
    // A Host without a port (some native clients send none) names this server's port.
    std::string host_port = host != nullptr ? host : "";
    // The colon search starts after the last ']', so the colons inside "[::1]" are not taken for a
    // port; e.g. "localhost" on port 8080 becomes "localhost:8080" and "[::1]" becomes
    // "[::1]:8080".
    if (host_port.find(':', host_port.rfind(']') == std::string::npos ? 0 : host_port.rfind(']')) ==
        std::string::npos) {
      host_port += ":" + std::to_string(impl->port);
    }
    c->trusted = origin != nullptr && host != nullptr && trusted_host(host_port) &&
                 std::string(origin) == "http://" + host_port;
    if (!c->trusted) {
      std::fprintf(stderr, "veriviri: view: refused a WebSocket from origin '%s' (host '%s')\n",
                   origin != nullptr ? origin : "(none)", host != nullptr ? host : "(none)");
    }
    std::lock_guard<std::mutex> g(impl->mu);
    // Clients are keyed by connection pointer, the same key find and on_ws_close use.
    impl->clients[conn] = c;
    return 0;
  }

  static void on_ws_ready(mg_connection *conn, void *self) {
    Impl *impl = static_cast<Impl *>(self);
    std::shared_ptr<Client> c = impl->find(conn);
    // A connection that on_ws_connect did not register is ignored.
    if (!c) return;
    c->conn = conn;
    if (!c->trusted) {
      const std::string e = error_event("origin not allowed: open the page from this server");
      mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_TEXT, e.data(), e.size());
      mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, "\x03\xf0", 2);  // 1008
      return;
    }
    Client *raw = c.get();
    // The thread gets a raw pointer; the Client outlives it because on_ws_close holds the
    // shared_ptr while joining.
    c->sender = std::thread([impl, raw] { impl->send_loop(raw); });
    std::lock_guard<std::mutex> g(impl->mu);
    // Reading `controller` under `mu`; a new client never holds control, so it gets "free" or
    // "taken".
    queue_text(*c, control_event(impl->controller == nullptr ? "free" : "taken"));
  }

  static int on_ws_data(mg_connection *conn, int bits, char *data, size_t len, void *self) {
    return static_cast<Impl *>(self)->ws_data(conn, bits, data, len);
  }

  // Returning 0 makes CivetWeb close the connection, 1 keeps it open.
  int ws_data(mg_connection *conn, int bits, char *data, size_t len) {
    // The low four bits are the opcode and bit 0x80 is the final-fragment flag.
    const int opcode = bits & 0x0f;
    if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return 0;
    if (opcode == MG_WEBSOCKET_OPCODE_PONG) return 1;
    if (opcode == MG_WEBSOCKET_OPCODE_PING) {
      mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_PONG, data, len);
      return 1;
    }
    std::shared_ptr<Client> c = find(conn);
    if (!c || !c->trusted) {
      std::fprintf(stderr, "veriviri: view: refused a command from a foreign origin\n");
      return 0;
    }
    // Binary messages and fragments are refused but the connection stays open.
    if (opcode != MG_WEBSOCKET_OPCODE_TEXT || (bits & 0x80) == 0) {
      queue_text(*c, error_event("commands are single text messages"));
      return 1;
    }
    const std::string text(data, len);
    Command cmd;
    std::string err;
    if (!parse_command(text, &cmd, &err)) {
      queue_text(*c, error_event(err));
      return 1;
    }
    {
      std::lock_guard<std::mutex> g(mu);
      // Control and release succeed unless another client holds control; releasing when nobody
      // holds it just announces "free" again.
      if (cmd.kind == Command::kControl || cmd.kind == Command::kRelease) {
        if (controller != nullptr && controller != c.get()) {
          queue_text(*c, error_event("another browser has control"));
          queue_text(*c, control_event("taken"));
          return 1;
        }
        controller = cmd.kind == Command::kControl ? c.get() : nullptr;
        announce_control();
        return 1;
      }
      // Every other command requires holding control.
      if (controller != c.get()) {
        queue_text(*c, error_event(controller == nullptr ? "take control first"
                                                         : "another browser has control"));
        return 1;
      }
    }
    // Sent back when no handler has been set.
    std::string result = "no camera attached";
    {
      std::lock_guard<std::mutex> g(handler_mu);
      // The handler returns an empty string on success, otherwise the error text.
      if (handler) result = handler(cmd);
    }
    // Success echoes the command text, escaped by json_text.
    queue_text(*c, result.empty() ? "{\"type\":\"ok\",\"command\":" + json_text(text) + "}"
                                  : error_event(result));
    return 1;
  }

  // Removes the client and frees control under `mu`, then wakes the sender and joins it with `mu`
  // released, so publish and other callbacks are not held while it finishes a write.
  static void on_ws_close(const mg_connection *conn, void *self) {
    Impl *impl = static_cast<Impl *>(self);
    std::shared_ptr<Client> c;
    {
      std::lock_guard<std::mutex> g(impl->mu);
      auto it = impl->clients.find(conn);
      if (it == impl->clients.end()) return;
      c = it->second;
      impl->clients.erase(it);
      if (impl->controller == c.get()) {
        impl->controller = nullptr;
        impl->announce_control();
      }
    }
    {
      std::lock_guard<std::mutex> g(c->m);
      c->closing = true;
      c->cv.notify_all();
    }
    // Refused clients never got a sender thread, hence the joinable check.
    if (c->sender.joinable()) c->sender.join();
  }

  static int on_log(const mg_connection *, const char *message) {
    std::fprintf(stderr, "veriviri: view: %s\n", message);
    // A nonzero return stops CivetWeb from writing the message itself.
    return 1;
  }
};

Server::Server() : impl_(new Impl) {}

Server::~Server() { stop(); }

// An IPv6 bind address is bracketed, e.g. "::1" on port 8080 listens on "[::1]:8080".
bool Server::start(const ServerOptions &opts, std::string *err) {
  Impl &s = *impl_;
  s.opts = opts;
  const bool v6 = opts.bind.find(':') != std::string::npos;
  const std::string listen =
      (v6 ? "[" + opts.bind + "]" : opts.bind) + ":" + std::to_string(opts.port);
  const char *options[] = {"listening_ports",
                           listen.c_str(),
                           "num_threads",
                           "32",
                           "enable_websocket_ping_pong",
                           "yes",
                           "websocket_timeout_ms",
                           "10000",
                           "enable_directory_listing",
                           "no",
                           nullptr};
  mg_callbacks callbacks;
  std::memset(&callbacks, 0, sizeof(callbacks));
  callbacks.log_message = &Impl::on_log;
  s.ctx = mg_start(&callbacks, &s, options);
  if (s.ctx == nullptr) {
    *err = "cannot listen on " + listen + " (address in use or not on this machine)";
    return false;
  }
  mg_server_port ports[4];
  std::memset(ports, 0, sizeof(ports));
  const int n = mg_get_server_ports(s.ctx, 4, ports);
  // The port CivetWeb reports is what port() and url() return and what on_ws_connect adds to a
  // Host without a port; 0 if none is reported.
  s.port = n > 0 ? ports[0].port : 0;
  mg_set_request_handler(s.ctx, "/", &Impl::on_http, &s);
  // The handlers get `&s`, so the Impl must outlive the context; stop() ends it.
  mg_set_websocket_handler(s.ctx, "/ws", &Impl::on_ws_connect, &Impl::on_ws_ready,
                           &Impl::on_ws_data, &Impl::on_ws_close, &s);
  return true;
}

void Server::stop() {
  if (impl_->ctx != nullptr) mg_stop(impl_->ctx);
  // Clearing `ctx` makes a second stop(), e.g. from the destructor, do nothing.
  impl_->ctx = nullptr;
}

int Server::port() const { return impl_->port; }

std::string Server::url() const {
  const std::string &b = impl_->opts.bind;
  std::string host = b == "0.0.0.0" ? "127.0.0.1" : b == "::" ? "[::1]" : b;
  if (host.find(':') != std::string::npos && host[0] != '[') host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(impl_->port) + "/";
}

void Server::set_command_handler(CommandHandler handler) {
  std::lock_guard<std::mutex> g(impl_->handler_mu);
  impl_->handler = std::move(handler);
}

// Every trusted client shares the same frame buffer; one whose sender has not taken the previous
// frame loses it, counted in `skipped`.
void Server::publish(FramePtr frame) {
  std::lock_guard<std::mutex> g(impl_->mu);
  for (auto &kv : impl_->clients) {
    Client &c = *kv.second;
    if (!c.trusted) continue;
    std::lock_guard<std::mutex> cg(c.m);
    if (c.pending) impl_->skipped.fetch_add(1, std::memory_order_relaxed);
    c.pending = frame;
    c.cv.notify_one();
  }
}

void Server::broadcast(const std::string &json) {
  std::lock_guard<std::mutex> g(impl_->mu);
  for (auto &kv : impl_->clients) {
    if (kv.second->trusted) Impl::queue_text(*kv.second, json);
  }
}

// Counts only trusted clients; refused ones may still be registered until they close.
int Server::clients() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  int n = 0;
  for (auto &kv : impl_->clients) n += kv.second->trusted ? 1 : 0;
  return n;
}

uint64_t Server::frames_sent() const { return impl_->sent.load(); }
uint64_t Server::frames_skipped() const { return impl_->skipped.load(); }

namespace {

bool has_file(const std::string &dir, const char *name) {
  return !dir.empty() && ::access((dir + "/" + name).c_str(), R_OK) == 0;
}

}  // namespace

std::string find_asset_dir() {
  char exe[PATH_MAX];
  // readlink does not add a terminating NUL, hence the room left for one and `exe[n]` below.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n > 0) {
    exe[n] = '\0';
    std::string dir(exe);
    dir = dir.substr(0, dir.rfind('/'));
    // The installed layout puts assets in share/veriviri/view beside the executable's bin
    // directory; the build-time source directory is tried next, then "".
    const std::string installed = dir + "/../share/veriviri/view";
    if (has_file(installed, "index.html")) return installed;
  }
#ifdef VERIVIRI_VIEW_SOURCE_DIR
  if (has_file(VERIVIRI_VIEW_SOURCE_DIR, "index.html")) return VERIVIRI_VIEW_SOURCE_DIR;
#endif
  return "";
}

// Returns the build-time three.js directory if it holds three.min.js, otherwise "", which makes
// the three.js assets answer 404.
std::string find_three_dir() {
#ifdef VERIVIRI_THREE_DIR
  if (has_file(VERIVIRI_THREE_DIR, "three.min.js")) return VERIVIRI_THREE_DIR;
#endif
  return "";
}

}  // namespace veriviri::view
