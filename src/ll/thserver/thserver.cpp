// The topic server on libuv: main loop (start-up, accept and hand-off, statistics, stop),
// worker loops (client I/O, callbacks, cross-worker event queues), client and topic tables.
#include "ll/thserver/thserver.h"

#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/log_internal.h"

#define TH_ERR(...) qz_log(nullptr, QZ_LOG_ERROR, "ETH-ERR", __VA_ARGS__)

namespace veriviri {

struct Worker;

// One accepted connection. It belongs to the worker whose loop accepted it and is deleted only in
// on_client_closed on that loop. Other threads reach it through the client table or as the target
// of a queued Event.
struct thserver_client_t {
  uv_tcp_t tcp;
  Worker *worker = nullptr;
  char addr[16] = {};
  uint16_t port = 0;
  uint8_t state = 0;
  // Starts as "addr:port" in adopt_client. _ht_cli_detach can replace it. It is cleared when
  // another client takes over the id, so an empty id means the client has no table entry of its
  // own.
  std::string id;
  // Topics this client subscribes to. Each one should also list this client's id in topic_table,
  // so closing the client can remove exactly those entries.
  std::vector<std::string> topics;
  void *data = nullptr;
  // When set, data was allocated with malloc and is freed with std::free on replacement or close.
  bool owned = false;
  // Set once uv_close has been issued. close_client is then a no-op and write_client drops any
  // further data.
  bool closing = false;
  bool reading = false;
};

namespace {

enum EventType : uint8_t { kEvtSend = 0, kEvtBroadcast = 1, kEvtClose = 2, kEvtDisable = 3 };

// A request from another thread, carried by a worker's queue. target is compared against the
// worker's own list before use, because the client may have closed since the event was queued. For
// a broadcast, target is the sender, which is skipped.
struct Event {
  thserver_client_t *target;
  EventType type;
  uint16_t group;
  std::string data;
};

void exit_oom(const char *fn, int status) {
  VV_LOG_ERR("[%s] malloc failed\n", fn);
  std::exit(status);
}

// An id as messages show it: its address and its printable characters in quotes (at most 31),
// or its length when a character is not printable.
std::string show_id(const std::string &id) {
  // Holds the pointer text and the opening quote; snprintf truncates rather than overflows if the
  // pointer text is unusually long.
  char head[40];
  std::snprintf(head, sizeof(head), "%p \"", static_cast<const void *>(id.data()));
  std::string s = head;
  for (size_t i = 0; i < id.size() && i < 31; ++i) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    if (!std::isprint(c)) return s + "\" len=" + std::to_string(id.size());
    s += static_cast<char>(c);
  }
  return s + "\"";
}

}  // namespace

// One thread with its own libuv loop. clients and the uv handles are touched only on that thread.
// count is read by the main thread for load balancing and statistics. queue is the only way other
// threads hand work to this loop.
struct Worker {
  thserver_t *server = nullptr;
  std::list<thserver_client_t *> clients;
  // Raised in adopt_client before the accept and lowered in on_client_closed, so it counts
  // connections whose handle is open, including ones that are only closing.
  std::atomic<int> count{0};
  // Received as 4 raw bytes from the server after this worker's hello.
  int index = -1;
  uv_loop_t loop;
  uv_pipe_t ipc;
  uv_async_t stop_async;
  uv_async_t evt_async;
  std::mutex queue_lock;
  std::deque<Event> queue;
  std::atomic<bool> running{false};  // set while its loop runs; changed under queue_lock
  std::atomic<bool> started{false};  // its async handles exist
  int fd = -1;  // this worker's end of its socket pair with the server
  uint8_t index_bytes[4] = {};
  // The 4 index bytes may arrive split across reads, so they are gathered here until index_got
  // reaches 4.
  size_t index_got = 0;
  std::thread thread;
};

// The server: the main loop accepts TCP connections and passes each socket to a worker over that
// worker's socket pair. The shared client and topic tables are guarded by their own shared
// mutexes. Where both locks are held, cli_lock is taken first.
struct thserver_t {
  uv_loop_t loop;
  uv_timer_t stats_timer;
  std::vector<uv_pipe_t *> ipc;  // the server's end of each worker's socket pair
  uv_tcp_t listener;
  uv_idle_t idle;
  uv_async_t stop_async;
  thserver_cfg_t cfg{};
  std::string name;
  char addr[16] = {};
  std::atomic<uint16_t> port{0};
  int workers = 0;
  // Workers whose hello has arrived; on_idle starts the listener only when this reaches workers.
  std::atomic<int> connected{0};
  // Worker threads started so far; on_idle starts the next one only after the previous one has
  // connected.
  int requested = 0;
  std::vector<std::unique_ptr<Worker>> worker;
  unsigned next_rr = 0;
  std::shared_mutex cli_lock;
  std::unordered_map<std::string, thserver_client_t *> cli_table;
  std::shared_mutex topic_lock;
  // Topic name to subscriber ids. A topic is removed once its last subscriber leaves, so the
  // table's size counts topics with subscribers.
  std::unordered_map<std::string, std::vector<std::string>> topic_table;
  thserver_ready_cb ready = nullptr;
  void *ready_arg = nullptr;
  bool listening = false;
  // Starts at -1 so the first statistics call always prints.
  int last_stat_clients = -1;
  uint64_t last_stat_ms = 0;
};

namespace {

void close_client(thserver_client_t *c);

// ---- tables ----

// Removes the client's id from every topic it subscribes to (topic lock).
void topic_unsubscribe_all(thserver_client_t *c) {
  thserver_t *s = c->worker->server;
  std::unique_lock<std::shared_mutex> lk(s->topic_lock);
  for (const std::string &t : c->topics) {
    auto it = s->topic_table.find(t);
    // The default iterator is never compared: when the topic is missing, the first test below
    // short-circuits.
    auto pos = it == s->topic_table.end()
                   ? std::vector<std::string>::iterator{}
                   : std::find(it->second.begin(), it->second.end(), c->id);
    if (it == s->topic_table.end() || pos == it->second.end()) {
      VV_LOG_INF("[%s] inconsistency topic list (topic=%s) and topic's sub list (client=%s)\n",
                 "_topic_unsubscribe", show_id(t).c_str(), show_id(c->id).c_str());
      continue;
    }
    it->second.erase(pos);
    // Dropping empty topics keeps thserver_counts' topic count to topics that still have
    // subscribers.
    if (it->second.empty()) s->topic_table.erase(it);
  }
  c->topics.clear();
}

// Marks a client whose id now belongs to another one: it keeps neither id nor topics, so
// closing it touches nothing of the new holder.
void disable_client(thserver_client_t *c) {
  // Clearing the id first makes on_client_closed skip ht_cli_remove. With the topic list empty,
  // topic_unsubscribe_all finds nothing, so the new holder's entry and subscriptions survive.
  c->id.clear();
  c->topics.clear();
  close_client(c);
}

// Queues an event to a worker whose loop runs (its async handle is open while the flag is set,
// and the flag only changes under the queue lock); false when it does not run.
bool queue_event(Worker *w, Event ev) {
  // running is checked under the lock that on_worker_stop takes when it clears the flag. evt_async
  // therefore cannot be closed between the check and uv_async_send.
  std::lock_guard<std::mutex> lk(w->queue_lock);
  if (!w->running.load()) return false;
  w->queue.push_back(std::move(ev));
  // Several sends may wake the loop only once; on_worker_event drains the whole queue each time.
  uv_async_send(&w->evt_async);
  return true;
}

// Registers `id` for the client (client table write lock); an older holder is disabled and
// its subscriptions pass to the new client.
void ht_cli_add_item(thserver_client_t *c, const std::string &id) {
  thserver_t *s = c->worker->server;
  c->id = id;
  std::unique_lock<std::shared_mutex> lk(s->cli_lock);
  auto it = s->cli_table.find(id);
  // The same client re-adding its own id falls to the else branch and just rewrites the entry.
  if (it != s->cli_table.end() && it->second != c) {
    thserver_client_t *old = it->second;
    it->second = c;
    VV_LOG_INF("[%s] WARN: client id [%s] is not unique: disable old one\n", "_ht_cli_add_item",
               show_id(id).c_str());
    // A client's handle may only be closed on its own loop, so a holder on another worker is
    // disabled through that worker's queue.
    if (old->worker == c->worker) {
      disable_client(old);
    } else {
      queue_event(old->worker, Event{old, kEvtDisable, 0, {}});
    }
    // topic_lock is taken inside cli_lock here. This nesting fixes the order for any code that
    // needs both.
    std::shared_lock<std::shared_mutex> tl(s->topic_lock);
    // Subscriptions were stored by id, so every topic listing this id now belongs to the new
    // client. Each topic is scanned to rebuild its topics list.
    c->topics.clear();
    for (const auto &t : s->topic_table) {
      if (std::find(t.second.begin(), t.second.end(), id) != t.second.end()) {
        c->topics.push_back(t.first);
      }
    }
  } else {
    s->cli_table[id] = c;
  }
}

// Removes the client's own table entry (write lock); false when it has none.
bool ht_cli_remove(thserver_client_t *c) {
  thserver_t *s = c->worker->server;
  std::unique_lock<std::shared_mutex> lk(s->cli_lock);
  auto it = s->cli_table.find(c->id);
  // An entry now held by another client with the same id is left alone, which is the state after a
  // takeover.
  if (it == s->cli_table.end() || it->second != c) return false;
  s->cli_table.erase(it);
  return true;
}

// ---- client I/O (worker thread) ----

struct WriteReq {
  // req.data points back to this record. data owns a copy of the bytes, so the caller's buffer may
  // go away before the write completes.
  uv_write_t req;
  std::string data;
  thserver_client_t *client;
};

void on_client_write(uv_write_t *req, int status) {
  auto *w = static_cast<WriteReq *>(req->data);
  if (status < 0) {
    // End of stream, reset and cancellation are expected while a connection ends; cancellation is
    // what pending writes get when the handle is closed. These are not logged, but the client is
    // still closed.
    if (status != UV_EOF && status != UV_ECONNRESET && status != UV_ECANCELED) {
      TH_ERR("[%s] %s: write to client failed: close connection\n", "on_client_write",
             uv_strerror(status));
    }
    close_client(w->client);
  }
  // Freed in every case; libuv no longer uses the request once this callback runs.
  delete w;
}

void write_client(thserver_client_t *c, const void *data, size_t len) {
  if (c->closing) return;
  auto *w = new WriteReq{};
  w->req.data = w;
  w->client = c;
  w->data.assign(static_cast<const char *>(data), len);
  uv_buf_t buf = uv_buf_init(w->data.data(), static_cast<unsigned>(len));
  const int r = uv_write(&w->req, reinterpret_cast<uv_stream_t *>(&c->tcp), &buf, 1,
                         on_client_write);
  // When uv_write fails at once, its callback never runs, so the record is freed here.
  if (r < 0) {
    VV_LOG_INF("[%s] Worker TCP uv_write failed\n", "thserver_client_send");
    delete w;
    close_client(c);
  }
}

// Runs on the worker loop once libuv has finished with the handle. The user callback sees the
// client still intact. The client then leaves the worker's list and count, and its tables, before
// being deleted.
void on_client_closed(uv_handle_t *h) {
  auto *c = static_cast<thserver_client_t *>(h->data);
  Worker *w = c->worker;
  thserver_t *s = w->server;
  if (s->cfg.on_disconnected) s->cfg.on_disconnected(c, c->addr, c->port);
  w->clients.remove(c);
  w->count.fetch_sub(1);
  if (c->owned) std::free(c->data);
  topic_unsubscribe_all(c);
  // An empty id means the client was disabled or never registered, and the table entry, if any, is
  // another client's.
  if (!c->id.empty()) ht_cli_remove(c);
  delete c;
}

// Idempotent, so write errors, read errors, events and API calls may all request a close for the
// same client.
void close_client(thserver_client_t *c) {
  if (c->closing) return;
  c->closing = true;
  uv_close(reinterpret_cast<uv_handle_t *>(&c->tcp), on_client_closed);
}

// If malloc fails, a zero-length buffer makes libuv report UV_ENOBUFS to the read callback. That
// path closes the client.
void alloc_buf(uv_handle_t *, size_t suggested, uv_buf_t *buf) {
  buf->base = static_cast<char *>(std::malloc(suggested));
  buf->len = buf->base ? suggested : 0;
}

// n == 0 means nothing was read and is ignored. on_data gets the bytes only while the worker runs,
// and the buffer is freed right after, so on_data must copy anything it keeps.
void on_client_read(uv_stream_t *stream, ssize_t n, const uv_buf_t *buf) {
  auto *c = static_cast<thserver_client_t *>(stream->data);
  Worker *w = c->worker;
  if (n > 0 && w->running.load() && w->server->cfg.on_data) {
    w->server->cfg.on_data(c, reinterpret_cast<const uint8_t *>(buf->base),
                           static_cast<size_t>(n));
  } else if (n < 0) {
    if (n != UV_EOF && n != UV_ECONNRESET) {
      TH_ERR("[%s] %s:  read failed\n", "on_client_read", uv_strerror(static_cast<int>(n)));
    }
    close_client(c);
  }
  std::free(buf->base);
}

// A socket handed over by the server: accept it on this worker and register the client.
void adopt_client(Worker *w) {
  thserver_t *s = w->server;
  auto *c = new (std::nothrow) thserver_client_t{};
  if (c == nullptr) exit_oom("on_worker_ipc_read", -1);
  c->worker = w;
  c->tcp.data = c;
  // The handle was never initialised, so the client is deleted directly instead of through
  // uv_close, and it has not been counted yet.
  if (uv_tcp_init(&w->loop, &c->tcp) < 0) {
    TH_ERR("[%s] %s: worker tcp_init failed\n", "on_worker_ipc_read", "uv_tcp_init");
    delete c;
    return;
  }
  // Listed and counted before the accept, so each failure below can go through close_client, whose
  // callback undoes both.
  w->clients.push_back(c);
  w->count.fetch_add(1);
  int r = uv_accept(reinterpret_cast<uv_stream_t *>(&w->ipc),
                    reinterpret_cast<uv_stream_t *>(&c->tcp));
  if (r < 0) {
    TH_ERR("[%s] %s: worker tcp accept failed\n", "on_worker_ipc_read", uv_strerror(r));
    close_client(c);
    return;
  }
  sockaddr_storage ss{};
  int namelen = sizeof(ss);
  r = uv_tcp_getpeername(&c->tcp, reinterpret_cast<sockaddr *>(&ss), &namelen);
  // Only IPv4 peers are kept, because addr and the id format assume dotted IPv4 text.
  if (r < 0 || ss.ss_family != AF_INET) {
    std::snprintf(c->addr, sizeof(c->addr), "N/A");
    c->port = 0;
    VV_LOG_INF("[%s] get client info failed!\n", "on_worker_ipc_read");
    close_client(c);
    return;
  }
  const auto *in = reinterpret_cast<const sockaddr_in *>(&ss);
  uv_ip4_name(in, c->addr, sizeof(c->addr));
  c->port = ntohs(in->sin_port);
  char id[32];
  std::snprintf(id, sizeof(id), "%s:%u", c->addr, c->port);
  ht_cli_add_item(c, id);
  if (s->cfg.on_connected) s->cfg.on_connected(c, c->addr, c->port);
  // on_connected may already have closed the client, and reading must not start on a closing
  // handle.
  if (c->closing) return;
  r = uv_read_start(reinterpret_cast<uv_stream_t *>(&c->tcp), alloc_buf, on_client_read);
  if (r < 0) {
    TH_ERR("[%s] %s: worker uv_read_start failed\n", "on_worker_ipc_read", uv_strerror(r));
    close_client(c);
  }
}

// Reads this worker's end of the socket pair. It carries the server's 4 index bytes once, then a
// 1-byte tag with each TCP socket handed over.
void on_worker_ipc_read(uv_stream_t *stream, ssize_t n, const uv_buf_t *buf) {
  auto *w = static_cast<Worker *>(stream->data);
  if (n < 0) {
    if (n != UV_EOF) {
      TH_ERR("[%s] %s: worker ipc read failed\n", "on_worker_ipc_read",
             uv_strerror(static_cast<int>(n)));
    }
    std::free(buf->base);
    return;
  }
  // The first 4 bytes ever read are the worker's index.
  for (ssize_t i = 0; i < n && w->index_got < 4; ++i) {
    w->index_bytes[w->index_got++] = static_cast<uint8_t>(buf->base[i]);
    if (w->index_got == 4) std::memcpy(&w->index, w->index_bytes, 4);
  }
  std::free(buf->base);
  // Each handed-over socket is queued as a pending handle; all of them are taken here, whatever
  // number of tag bytes this read carried.
  while (uv_pipe_pending_count(&w->ipc) > 0) {
    // A pending handle that is not TCP is accepted into a throwaway handle and closed, so the
    // pending count still goes down.
    if (uv_pipe_pending_type(&w->ipc) != UV_TCP) {
      VV_LOG_ERR("[%s] Wrong pipe pending type, must be TCP\n", "on_worker_ipc_read");
      uv_tcp_t skip;
      uv_tcp_init(&w->loop, &skip);
      uv_accept(reinterpret_cast<uv_stream_t *>(&w->ipc), reinterpret_cast<uv_stream_t *>(&skip));
      uv_close(reinterpret_cast<uv_handle_t *>(&skip), nullptr);
      uv_run(&w->loop, UV_RUN_NOWAIT);
      continue;
    }
    adopt_client(w);
  }
}

// Matches by address only, without dereferencing, because a queued target may already have been
// deleted.
thserver_client_t *find_local(Worker *w, thserver_client_t *c) {
  for (thserver_client_t *x : w->clients) {
    if (x == c) return x;
  }
  return nullptr;
}

void run_event(Worker *w, Event &ev) {
  thserver_client_t *c = find_local(w, ev.target);
  switch (ev.type) {
    case kEvtSend:
      if (c) write_client(c, ev.data.data(), ev.data.size());
      break;
    case kEvtBroadcast:
      for (thserver_client_t *x : w->clients) {
        if (x == ev.target) continue;
        // A client's state serves as its group. kThserverAllGroups sends to every client of the
        // worker except the sender.
        if (ev.group == kThserverAllGroups || x->state == ev.group) {
          write_client(x, ev.data.data(), ev.data.size());
        }
      }
      break;
    case kEvtClose:
      if (c) close_client(c);
      break;
    case kEvtDisable:
      if (c) disable_client(c);
      break;
  }
}

// Takes one event at a time and releases the lock before running it, so other threads can keep
// queueing meanwhile.
void on_worker_event(uv_async_t *a) {
  auto *w = static_cast<Worker *>(a->data);
  for (;;) {
    Event ev;
    {
      std::lock_guard<std::mutex> lk(w->queue_lock);
      if (w->queue.empty()) return;
      ev = std::move(w->queue.front());
      w->queue.pop_front();
    }
    run_event(w, ev);
  }
}

// Clearing running under the queue lock makes every later queue_event fail, so nothing is queued
// to the handles closed below. All clients are then closed; once their close callbacks run, the
// loop has no handles left and uv_run in worker_entry returns.
void on_worker_stop(uv_async_t *a) {
  auto *w = static_cast<Worker *>(a->data);
  {
    std::lock_guard<std::mutex> lk(w->queue_lock);
    w->running.store(false);
    w->queue.clear();
  }
  uv_close(reinterpret_cast<uv_handle_t *>(&w->stop_async), nullptr);
  uv_close(reinterpret_cast<uv_handle_t *>(&w->evt_async), nullptr);
  uv_close(reinterpret_cast<uv_handle_t *>(&w->ipc), nullptr);
  std::vector<thserver_client_t *> all(w->clients.begin(), w->clients.end());
  for (thserver_client_t *c : all) close_client(c);
}

// Thread body. The async handles must exist before running and started are set, because
// thserver_destroy waits for started before it signals stop_async. The 'W' hello tells the main
// loop this worker is ready.
void worker_entry(Worker *w) {
  uv_loop_init(&w->loop);
  uv_pipe_init(&w->loop, &w->ipc, 1);
  w->ipc.data = w;
  uv_async_init(&w->loop, &w->stop_async, on_worker_stop);
  w->stop_async.data = w;
  uv_async_init(&w->loop, &w->evt_async, on_worker_event);
  w->evt_async.data = w;
  {
    std::lock_guard<std::mutex> lk(w->queue_lock);
    w->running.store(true);
  }
  w->started.store(true);
  int r = uv_pipe_open(&w->ipc, w->fd);
  if (r == 0) r = uv_read_start(reinterpret_cast<uv_stream_t *>(&w->ipc), alloc_buf,
                                on_worker_ipc_read);
  if (r < 0) {
    TH_ERR("[%s] %s: uv_read_start on ipc failed\n", "worker_entry", uv_strerror(r));
  } else {
    // Tell the server this worker is connected.
    static char hello = 'W';
    uv_buf_t b = uv_buf_init(&hello, 1);
    uv_try_write(reinterpret_cast<uv_stream_t *>(&w->ipc), &b, 1);
  }
  uv_run(&w->loop, UV_RUN_DEFAULT);
  // Handles left behind (a failed start) are closed before the loop goes.
  uv_walk(&w->loop, [](uv_handle_t *h, void *) {
    if (!uv_is_closing(h)) uv_close(h, nullptr);
  }, nullptr);
  uv_run(&w->loop, UV_RUN_DEFAULT);
  uv_loop_close(&w->loop);
}

// ---- main loop ----

uint64_t now_ms() { return uv_hrtime() / 1000000u; }

void on_tcp_connection(uv_stream_t *listener, int status);

// Any bytes from a worker's pipe count as its hello. Reading stops after the first one. The
// worker's index is found by matching the pipe and sent back as 4 bytes. connected is raised even
// if that write fails.
void on_main_ipc_read(uv_stream_t *stream, ssize_t n, const uv_buf_t *buf) {
  auto *s = static_cast<thserver_t *>(stream->data);
  std::free(buf->base);
  if (n <= 0) return;
  // The worker's hello: it is connected. Tell it its index.
  int idx = -1;
  for (int i = 0; i < s->workers; ++i) {
    if (reinterpret_cast<uv_stream_t *>(s->ipc[i]) == stream) idx = i;
  }
  uv_read_stop(stream);
  auto *req = new uv_write_t;
  // Heap-allocated so the bytes outlive this callback until the write completes; the write
  // callback frees them.
  auto *bytes = new int32_t(idx);
  req->data = bytes;
  uv_buf_t b = uv_buf_init(reinterpret_cast<char *>(bytes), 4);
  if (uv_write(req, stream, &b, 1, [](uv_write_t *rq, int st) {
        if (st < 0) VV_LOG_INF("[%s] uv_write pipe index failed\n", "on_ipc_connection");
        delete static_cast<int32_t *>(rq->data);
        delete rq;
      }) < 0) {
    VV_LOG_INF("[%s] uv_write pipe index failed\n", "on_ipc_connection");
    delete bytes;
    delete req;
  }
  s->connected.fetch_add(1);
}

// Each step runs only if the previous one returned 0. With port 0 the system picks a port, which
// is read back so thserver_port reports the real one.
bool start_tcp_server(thserver_t *s) {
  sockaddr_in sa{};
  int r = uv_ip4_addr(s->addr, s->port.load(), &sa);
  if (r == 0) r = uv_tcp_init(&s->loop, &s->listener);
  s->listener.data = s;
  if (r == 0) r = uv_tcp_bind(&s->listener, reinterpret_cast<const sockaddr *>(&sa), 0);
  if (r == 0) r = uv_listen(reinterpret_cast<uv_stream_t *>(&s->listener), SOMAXCONN,
                            on_tcp_connection);
  if (r < 0) return false;
  s->listening = true;
  if (s->port.load() == 0) {
    sockaddr_in got{};
    int len = sizeof(got);
    uv_tcp_getsockname(&s->listener, reinterpret_cast<sockaddr *>(&got), &len);
    s->port.store(ntohs(got.sin_port));
    VV_LOG_DBG("[%s] Listener port : %d\n", "start_tcp_server", s->port.load());
  }
  return true;
}

// Start-up: one worker at a time; when all are connected, listen and report ready.
void on_idle(uv_idle_t *idle) {
  auto *s = static_cast<thserver_t *>(idle->data);
  const int connected = s->connected.load();
  if (connected < s->workers) {
    if (s->requested > connected) return;
    Worker *w = s->worker[s->requested].get();
    try {
      w->thread = std::thread(worker_entry, w);
    } catch (...) {
      TH_ERR("[%s] %s: create thread failed!\n", "on_idle", s->name.c_str());
      std::exit(-3);
    }
    ++s->requested;
    return;
  }
  uv_idle_stop(idle);
  uv_close(reinterpret_cast<uv_handle_t *>(idle), nullptr);
  if (!start_tcp_server(s)) {
    TH_ERR("[%s] %s: start_tcp_server failed!\n", "on_idle", s->name.c_str());
    std::exit(-2);
  }
  if (s->ready) s->ready(s, s->ready_arg);
}

// The socket has been passed to a worker by now, or the send failed. Either way the main loop's
// copy is closed and freed.
void on_handed_off(uv_write_t *req, int status) {
  auto *h = static_cast<uv_tcp_t *>(req->data);
  if (status < 0) {
    TH_ERR("[%s] %s: uv_write2 request failed!\n", "on_tcp_connection", uv_strerror(status));
  }
  uv_close(reinterpret_cast<uv_handle_t *>(h),
           [](uv_handle_t *x) { delete reinterpret_cast<uv_tcp_t *>(x); });
  delete req;
}

void on_tcp_connection(uv_stream_t *listener, int status) {
  auto *s = static_cast<thserver_t *>(listener->data);
  if (status < 0) {
    TH_ERR("[%s] %s: tcp connect failed\n", "on_tcp_connection", uv_strerror(status));
    return;
  }
  auto *h = new uv_tcp_t;
  uv_tcp_init(&s->loop, h);
  int r = uv_accept(listener, reinterpret_cast<uv_stream_t *>(h));
  if (r < 0) {
    TH_ERR("[%s] %s: Accept new TCP connection error\n", "on_tcp_connection", uv_strerror(r));
    uv_close(reinterpret_cast<uv_handle_t *>(h),
             [](uv_handle_t *x) { delete reinterpret_cast<uv_tcp_t *>(x); });
    return;
  }
  // LB picks the fewest connections, with ties going to the lowest index. RR with 3 workers picks
  // 0, 1, 2, 0, and so on. Any other policy uses the high-resolution clock modulo the worker
  // count.
  int pick = 0;
  if (s->cfg.policy == THSERVER_LB) {
    for (int i = 1; i < s->workers; ++i) {
      if (s->worker[i]->count.load() < s->worker[pick]->count.load()) pick = i;
    }
  } else if (s->cfg.policy == THSERVER_RR) {
    pick = static_cast<int>(s->next_rr++ % static_cast<unsigned>(s->workers));
  } else {
    pick = static_cast<int>(uv_hrtime() % static_cast<uint64_t>(s->workers));
  }
  auto *req = new uv_write_t;
  req->data = h;
  // Static, because the buffer must stay valid until the queued write completes.
  static char tag = 'P';
  uv_buf_t b = uv_buf_init(&tag, 1);
  r = uv_write2(req, reinterpret_cast<uv_stream_t *>(s->ipc[pick]), &b, 1,
                reinterpret_cast<uv_stream_t *>(h), on_handed_off);
  if (r < 0) {
    TH_ERR("[%s] %s: uv_write2 failed\n", "on_tcp_connection", uv_strerror(r));
    delete req;
    uv_close(reinterpret_cast<uv_handle_t *>(h),
             [](uv_handle_t *x) { delete reinterpret_cast<uv_tcp_t *>(x); });
  }
}

// Prints when the client count changed, or when stats_interval seconds have passed. Example: with
// an interval of 10 and a steady count, the 2-second timer prints every 10 seconds; the first call
// always prints.
void print_stats(thserver_t *s) {
  int clients = 0;
  thserver_counts(s, &clients, nullptr, nullptr);
  const uint64_t now = now_ms();
  if (clients == s->last_stat_clients &&
      now - s->last_stat_ms < static_cast<uint64_t>(s->cfg.stats_interval) * 1000u) {
    return;
  }
  s->last_stat_clients = clients;
  s->last_stat_ms = now;
  std::fputs(thserver_stats_text(s).c_str(), stdout);
  std::fflush(stdout);
}

void on_stats(uv_timer_t *t) { print_stats(static_cast<thserver_t *>(t->data)); }

// Closes the listener first, then stops the timer and closes every pipe, either in the listener's
// close callback or at once when it was never listening. With the idle and stop handles closed
// too, the main loop can end and thserver_run returns.
void on_server_stop(uv_async_t *a) {
  auto *s = static_cast<thserver_t *>(a->data);
  VV_LOG_DBG("[%s] server async closing ...\n", "on_server_stop");
  auto after_listener = [](uv_handle_t *h) {
    auto *srv = static_cast<thserver_t *>(h->data);
    uv_timer_stop(&srv->stats_timer);
    VV_LOG_DBG("[%s] server closing ...\n", "on_tcp_server_close");
    for (uv_pipe_t *p : srv->ipc) {
      if (!uv_is_closing(reinterpret_cast<uv_handle_t *>(p))) {
        uv_close(reinterpret_cast<uv_handle_t *>(p), nullptr);
      }
    }
  };
  if (s->listening) {
    uv_close(reinterpret_cast<uv_handle_t *>(&s->listener), after_listener);
  } else {
    s->listener.data = s;
    after_listener(reinterpret_cast<uv_handle_t *>(&s->listener));
  }
  if (!uv_is_closing(reinterpret_cast<uv_handle_t *>(&s->idle))) {
    uv_close(reinterpret_cast<uv_handle_t *>(&s->idle), nullptr);
  }
  uv_close(reinterpret_cast<uv_handle_t *>(&s->stop_async), nullptr);
}

}  // namespace

// Copies the configuration and builds one socket pair per worker. The server end becomes an IPC
// pipe on the main loop; the other end is kept for the worker thread. Workers start later, one at
// a time, from on_idle. Any failure tears everything down through thserver_destroy and returns
// null.
thserver_t *thserver_init(const thserver_cfg_t *cfg) {
  auto *s = new (std::nothrow) thserver_t;
  if (s == nullptr) exit_oom("thserver_init", -1);
  s->cfg = *cfg;
  s->name = cfg->name ? cfg->name : "thserver";
  std::snprintf(s->addr, sizeof(s->addr), "%s", cfg->addr ? cfg->addr : "0.0.0.0");
  s->port.store(cfg->port);
  // 0 workers means one per hardware thread, at least 1.
  s->workers = cfg->workers != 0 ? cfg->workers
                                 : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  const char *policy = cfg->policy == THSERVER_LB ? "LB" : cfg->policy == THSERVER_RANDOM ? "RANDOM" : "RR";
  VV_LOG_DBG("[%s] ---> Start server (%s @ %d) : workers = %d, policy = %s\n", "thserver_init",
             s->addr, cfg->port, s->workers, policy);
  uv_loop_init(&s->loop);
  uv_timer_init(&s->loop, &s->stats_timer);
  s->stats_timer.data = s;
  // The timer fires every 2 seconds; print_stats decides whether to print.
  if (cfg->stats_interval > 0) uv_timer_start(&s->stats_timer, on_stats, 2000, 2000);
  uv_async_init(&s->loop, &s->stop_async, on_server_stop);
  s->stop_async.data = s;
  s->listener.data = s;
  int failure = 0;
  const char *what = nullptr;
  for (int i = 0; i < s->workers && failure == 0; ++i) {
    auto w = std::make_unique<Worker>();
    w->server = s;
    int fds[2];
    // If the socket pair fails, this worker is dropped and the loop ends, leaving only the workers
    // already built.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      failure = uv_translate_sys_error(errno);
      what = "socketpair";
      break;
    }
    auto *p = new uv_pipe_t;
    uv_pipe_init(&s->loop, p, 1);
    p->data = s;
    s->ipc.push_back(p);
    w->fd = fds[1];
    failure = uv_pipe_open(p, fds[0]);
    if (failure == 0) failure = uv_read_start(reinterpret_cast<uv_stream_t *>(p), alloc_buf,
                                              on_main_ipc_read);
    if (failure < 0) what = "uv_listen";
    s->worker.push_back(std::move(w));
  }
  if (failure == 0) {
    uv_idle_init(&s->loop, &s->idle);
    s->idle.data = s;
    failure = uv_idle_start(&s->idle, on_idle);
    if (failure < 0) what = "uv_idle_start";
  }
  if (failure < 0) {
    TH_ERR("[%s] %s: %s failed\n", "thserver_init", uv_strerror(failure), what);
    uv_sleep(500);
    thserver_destroy(s);
    return nullptr;
  }
  return s;
}

// Blocks until the main loop ends after thserver_stop. ready is called from on_idle once listening
// starts.
void thserver_run(thserver_t *s, thserver_ready_cb ready, void *arg) {
  s->ready = ready;
  s->ready_arg = arg;
  uv_run(&s->loop, UV_RUN_DEFAULT);
}

// Uses uv_async_send, so it may be called from any thread; on_server_stop then runs on the main
// loop.
void thserver_stop(thserver_t *s) {
  if (s) uv_async_send(&s->stop_async);
}

// Workers that were started are stopped and joined; for those never started, only their socket end
// is closed. Both tables are then cleared, remaining main-loop handles are closed and run to
// completion, and the pipes are freed once the loop has released them.
void thserver_destroy(thserver_t *s) {
  if (s == nullptr) return;
  uv_timer_stop(&s->stats_timer);
  for (auto &w : s->worker) {
    if (w->thread.joinable()) {
      // The worker's async handles exist once it has started; only then can it be woken.
      while (!w->started.load()) std::this_thread::yield();
      {
        std::lock_guard<std::mutex> lk(w->queue_lock);
        // running false means the worker's stop already ran and its async handles are closed, so
        // no signal is sent.
        if (w->running.load()) uv_async_send(&w->stop_async);
      }
      w->thread.join();
    } else if (w->fd >= 0) {
      ::close(w->fd);
    }
  }
  {
    std::unique_lock<std::shared_mutex> lk(s->cli_lock);
    if (!s->cli_table.empty()) {
      VV_LOG_DBG("[%s] still has %d clients in hash table .. \n", "thserver_destroy",
                 static_cast<int>(s->cli_table.size()));
    }
    s->cli_table.clear();
  }
  {
    std::unique_lock<std::shared_mutex> lk(s->topic_lock);
    if (!s->topic_table.empty()) {
      VV_LOG_DBG("[%s] still has %d topics in hash table .. \n", "thserver_destroy",
                 static_cast<int>(s->topic_table.size()));
    }
    s->topic_table.clear();
  }
  uv_walk(&s->loop, [](uv_handle_t *h, void *) {
    if (!uv_is_closing(h)) uv_close(h, nullptr);
  }, nullptr);
  uv_run(&s->loop, UV_RUN_DEFAULT);
  uv_loop_close(&s->loop);
  // Freed only now, once the loop has finished closing them.
  for (uv_pipe_t *p : s->ipc) delete p;
  VV_LOG_DBG("[%s] Server resource released\n", "thserver_destroy");
  delete s;
}

uint16_t thserver_port(const thserver_t *s) { return s->port.load(); }
void *thserver_user(const thserver_t *s) { return s->cfg.user; }

// clients counts ids in the table. conns sums worker counts, which also include disabled or
// closing connections, so conns can exceed clients. The locks are taken one at a time, so the
// values may come from slightly different moments.
void thserver_counts(thserver_t *s, int *clients, int *conns, int *topics) {
  {
    std::shared_lock<std::shared_mutex> lk(s->cli_lock);
    if (clients) *clients = static_cast<int>(s->cli_table.size());
  }
  {
    std::shared_lock<std::shared_mutex> lk(s->topic_lock);
    if (topics) *topics = static_cast<int>(s->topic_table.size());
  }
  int n = 0;
  for (auto &w : s->worker) n += w->count.load();
  if (conns) *conns = n;
}

std::string thserver_stats_text(thserver_t *s) {
  int clients = 0, conns = 0, topics = 0;
  thserver_counts(s, &clients, &conns, &topics);
  std::string out = "-----------------------------------------------\n";
  char line[128];
  std::snprintf(line, sizeof(line), " Workers: %d, clients(act/con): %d/%d, topics: %d\n",
                s->workers, clients, conns, topics);
  out += line;
  int i = 0;
  // Four workers per line. Example with workers = 6: one line W[0:3] with four counts, then a
  // partial line W[4:5] with two.
  for (; i + 4 <= s->workers; i += 4) {
    std::snprintf(line, sizeof(line), "  W[%3u:%3u]:%6d, %6d, %6d, %6d\n", i, i + 3,
                  s->worker[i]->count.load(), s->worker[i + 1]->count.load(),
                  s->worker[i + 2]->count.load(), s->worker[i + 3]->count.load());
    out += line;
  }
  if (i < s->workers) {
    std::snprintf(line, sizeof(line), "  W[%3u:%3u]:%6d", i, s->workers - 1,
                  s->worker[i]->count.load());
    out += line;
    for (int k = i + 1; k < s->workers; ++k) {
      std::snprintf(line, sizeof(line), ", %6d", s->worker[k]->count.load());
      out += line;
    }
  }
  return out + "\n\n";
}

thserver_t *thserver_client_server(const thserver_client_t *c) { return c->worker->server; }

void thserver_client_set_data(thserver_client_t *c, void *data, bool owned) {
  // Previously owned data is freed unless the same pointer is being set again.
  if (c->owned && c->data != data) std::free(c->data);
  c->data = data;
  c->owned = owned;
}
void *thserver_client_data(const thserver_client_t *c) { return c->data; }
void thserver_client_set_state(thserver_client_t *c, uint8_t state) { c->state = state; }
uint8_t thserver_client_state(const thserver_client_t *c) { return c->state; }

const uint8_t *thserver_client_id(const thserver_client_t *c, size_t *len) {
  // The id is not NUL-terminated; callers must use the returned length.
  if (len) *len = c->id.size();
  return reinterpret_cast<const uint8_t *>(c->id.data());
}

const char *thserver_client_addr(const thserver_client_t *c, uint16_t *port) {
  if (port) *port = c->port;
  return c->addr;
}

// Renames a client. A client that already has this id is left as it is. Otherwise its
// subscriptions and old entry are dropped and it registers under the new id. A client already
// holding that id is disabled, and that client's subscriptions pass to this one.
void _ht_cli_detach(thserver_client_t *c, const void *id, size_t len) {
  const std::string nid(static_cast<const char *>(id), len);
  if (nid == c->id) return;
  topic_unsubscribe_all(c);
  if (!ht_cli_remove(c)) {
    VV_LOG_INF("[%s] WARN: client [%s] has no entry in cli hashtable.\n", "_ht_cli_detach",
               show_id(c->id).c_str());
  }
  ht_cli_add_item(c, nid);
}

bool thserver_has_client(thserver_client_t *c, const void *id, size_t len) {
  thserver_t *s = c->worker->server;
  std::shared_lock<std::shared_mutex> lk(s->cli_lock);
  return s->cli_table.count(std::string(static_cast<const char *>(id), len)) != 0;
}

int thserver_subscribe(thserver_client_t *c, const void *topic, size_t len, bool keep) {
  // Subscriptions are stored by id, so a client without one cannot subscribe.
  if (c->id.empty()) return -1;
  // keep false replaces all earlier subscriptions with this topic.
  if (!keep) topic_unsubscribe_all(c);
  const std::string t(static_cast<const char *>(topic), len);
  thserver_t *s = c->worker->server;
  std::unique_lock<std::shared_mutex> lk(s->topic_lock);
  auto &subs = s->topic_table[t];
  if (std::find(subs.begin(), subs.end(), c->id) == subs.end()) subs.push_back(c->id);
  if (std::find(c->topics.begin(), c->topics.end(), t) == c->topics.end()) c->topics.push_back(t);
  return 0;
}

// Copies the subscriber list and releases the topic lock before sending, because each send takes
// cli_lock. The publisher receives its own message if it is subscribed. Missing subscribers are
// skipped and 0 is returned regardless.
int thserver_publish(thserver_client_t *c, const void *topic, size_t topic_len, const void *data,
                     size_t len) {
  thserver_t *s = c->worker->server;
  std::vector<std::string> subs;
  {
    std::shared_lock<std::shared_mutex> lk(s->topic_lock);
    auto it = s->topic_table.find(std::string(static_cast<const char *>(topic), topic_len));
    if (it == s->topic_table.end()) return 0;
    subs = it->second;
  }
  for (const std::string &id : subs) thserver_client_send(c, id.data(), id.size(), data, len);
  return 0;
}

int thserver_client_send(thserver_client_t *c, const void *id, size_t id_len, const void *data,
                         size_t len) {
  // A null id sends to c itself.
  if (id == nullptr) {
    write_client(c, data, len);
    return 0;
  }
  thserver_t *s = c->worker->server;
  const std::string key(static_cast<const char *>(id), id_len);
  // Held through the write or queueing. A closing client's callback needs the write lock in
  // ht_cli_remove before deleting it, so `to` cannot be deleted while this lock is held.
  std::shared_lock<std::shared_mutex> lk(s->cli_lock);
  auto it = s->cli_table.find(key);
  if (it == s->cli_table.end()) {
    VV_LOG_INF("[%s] WARN: cannot find ccb of client: cid [%s]\n", "thserver_client_send",
               show_id(key).c_str());
    return -1;
  }
  thserver_client_t *to = it->second;
  // Only the receiver's own loop may write to its handle, so a client on another worker gets a
  // queued copy of the data.
  if (to->worker == c->worker) {
    write_client(to, data, len);
  } else if (!queue_event(to->worker,
                          Event{to, kEvtSend, 0, std::string(static_cast<const char *>(data), len)})) {
    return -1;
  }
  return 0;
}

// Each worker receives its own copy of the event. The sender's worker runs it at once; a worker
// that has stopped running is skipped without notice.
void thserver_broadcast(thserver_client_t *c, uint16_t group, const void *data, size_t len) {
  thserver_t *s = c->worker->server;
  for (auto &w : s->worker) {
    Event ev{c, kEvtBroadcast, group, std::string(static_cast<const char *>(data), len)};
    if (w.get() == c->worker) {
      run_event(w.get(), ev);
    } else {
      queue_event(w.get(), std::move(ev));
    }
  }
}

// A null id closes c itself. An unknown id does nothing, and a client on another worker is closed
// through its queue.
void thserver_client_close(thserver_client_t *c, const void *id, size_t len) {
  if (id == nullptr) {
    close_client(c);
    return;
  }
  thserver_t *s = c->worker->server;
  std::shared_lock<std::shared_mutex> lk(s->cli_lock);
  auto it = s->cli_table.find(std::string(static_cast<const char *>(id), len));
  if (it == s->cli_table.end()) return;
  thserver_client_t *to = it->second;
  if (to->worker == c->worker) {
    close_client(to);
  } else {
    queue_event(to->worker, Event{to, kEvtClose, 0, {}});
  }
}

}  // namespace veriviri
