// The topic server: a small multi-threaded TCP message router on libuv. A main thread accepts
// connections and hands each one, over a Unix-domain socket with handle passing, to one of its
// worker threads; each worker owns its connections, reads them and calls the application's
// callbacks. Clients carry an id (a byte string) and subscribe to topics (byte strings); the
// application forwards data to the subscribers of a topic or to the client holding an id.
//
// Threads: thserver_init, thserver_run and thserver_destroy run on the thread that owns the
// server (the router thread of the Ethernet transport); thserver_stop may be called from any
// thread. The client operations run on the worker thread of the client they are given, which is
// where the callbacks are called. The client and topic tables are shared by all workers under
// their readers-writer locks (client table first when both are taken).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace veriviri {

struct thserver_t;
struct thserver_client_t;

typedef void (*thserver_data_cb)(thserver_client_t *client, const uint8_t *data, size_t len);
typedef void (*thserver_client_cb)(thserver_client_t *client, const char *addr, uint16_t port);
typedef void (*thserver_ready_cb)(thserver_t *server, void *arg);

// Worker selection policies.
enum : uint8_t { THSERVER_RANDOM = 0, THSERVER_LB = 1, THSERVER_RR = 2 };

// Group of thserver_broadcast meaning "every client".
constexpr uint16_t kThserverAllGroups = 0xFFFF;

struct thserver_cfg_t {
  const char *name;          // names the server in messages
  uint16_t workers;          // 0: one per processor, at least 1
  const char *addr;          // listen address; null = "0.0.0.0"
  uint16_t port;             // 0: any free port
  uint8_t flags;             // not used by the server
  uint8_t policy;            // THSERVER_RANDOM, _LB or _RR
  uint32_t stats_interval;   // seconds between statistics prints; 0 = none
  thserver_data_cb on_data;  // each chunk read; the buffer is freed after the call
  thserver_client_cb on_connected;
  thserver_client_cb on_disconnected;
  void *user;                // for the application (thserver_user)
};

thserver_t *thserver_init(const thserver_cfg_t *cfg);
// Runs the main loop until the server is stopped; `ready` is called on this thread once the
// listener is up.
void thserver_run(thserver_t *server, thserver_ready_cb ready, void *arg);
void thserver_stop(thserver_t *server);
void thserver_destroy(thserver_t *server);
// The listen port (known from the ready callback on).
uint16_t thserver_port(const thserver_t *server);
void *thserver_user(const thserver_t *server);
// Statistics as printed: registered clients, connections, topics.
void thserver_counts(thserver_t *server, int *clients, int *connections, int *topics);
// The statistics text the timer prints to standard output.
std::string thserver_stats_text(thserver_t *server);

// Client operations (on the client's worker thread).
thserver_t *thserver_client_server(const thserver_client_t *client);
void thserver_client_set_data(thserver_client_t *client, void *data, bool owned);
void *thserver_client_data(const thserver_client_t *client);
void thserver_client_set_state(thserver_client_t *client, uint8_t state);
uint8_t thserver_client_state(const thserver_client_t *client);
const uint8_t *thserver_client_id(const thserver_client_t *client, size_t *len);
const char *thserver_client_addr(const thserver_client_t *client, uint16_t *port);
// Gives the client a new id: its subscriptions are dropped and its table entry replaced.
void _ht_cli_detach(thserver_client_t *client, const void *id, size_t len);
bool thserver_has_client(thserver_client_t *client, const void *id, size_t len);
// Subscribes the client to `topic`; keep = false drops its other subscriptions first.
// 0, or -1 when the client has no id.
int thserver_subscribe(thserver_client_t *client, const void *topic, size_t len, bool keep);
// Sends `data` to every subscriber of `topic`; 0 (also when nobody subscribes).
int thserver_publish(thserver_client_t *client, const void *topic, size_t topic_len,
                     const void *data, size_t len);
// Sends `data` to the client holding `id`, or to `client` itself when `id` is null; 0, or -1
// when nobody holds the id.
int thserver_client_send(thserver_client_t *client, const void *id, size_t id_len,
                         const void *data, size_t len);
// Sends to all other clients of all workers whose state equals `group` (all when the group is
// kThserverAllGroups).
void thserver_broadcast(thserver_client_t *client, uint16_t group, const void *data, size_t len);
// Closes the client holding `id`, or `client` when `id` is null.
void thserver_client_close(thserver_client_t *client, const void *id, size_t len);

}  // namespace veriviri
