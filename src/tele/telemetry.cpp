// Telemetry parameter registry over the library's telemetry context.
#include "tele/telemetry.h"

#include <cstdlib>

#include "core/lifecycle.h"
#include "core/log_internal.h"

namespace veriviri {

namespace {

// Reads the library's telemetry context as the attached backend. It is null until qztele_attach
// succeeds, and every entry point below checks this before calling a slot.
const qztele_backend_t *backend() {
  return static_cast<const qztele_backend_t *>(veriviri::g_lib.telemetry_ctx);
}

}  // namespace

void *qztele_register(const qztele_param_t *params, int count) {
  const qztele_backend_t *be = backend();
  if (be == nullptr) return nullptr;
  // The handle comes straight from the backend's reg slot, so null here can mean either no
  // registration or a backend refusal.
  void *handle = be->reg(be->user, params, count);
  VV_LOG_DBG("[%s] register %d params @ %p\n", "qztele_register", count, handle);
  return handle;
}

int qztele_unregister(void *handle) {
  const qztele_backend_t *be = backend();
  // A null handle, which is what register gives without a backend, returns 0 and never reaches
  // unreg.
  if (be == nullptr || handle == nullptr) return 0;
  VV_LOG_DBG("[%s] unregister params @ %p\n", "qztele_unregister", handle);
  return be->unreg(be->user, handle);
}

int qztele_sync(void *handle, bool local2tele) {
  const qztele_backend_t *be = backend();
  // Trace-level log, unlike the debug logs of register and unregister.
  if (be == nullptr || handle == nullptr) return 0;
  VV_LOG_TRC("[%s] sync params @ %p: local2tele=%d\n", "qztele_sync", handle,
             local2tele ? 1 : 0);
  return be->sync(be->user, handle, local2tele);
}

// Refuses a backend with any empty slot and refuses a second attach while a context is set. A copy
// is kept, so the caller's ops struct need not outlive this call.
bool qztele_attach(const qztele_backend_t *ops) {
  if (ops == nullptr || ops->reg == nullptr || ops->unreg == nullptr || ops->sync == nullptr ||
      veriviri::g_lib.telemetry_ctx != nullptr) {
    return false;
  }
  // malloc: the lifecycle releases the context with free().
  auto *copy = static_cast<qztele_backend_t *>(std::malloc(sizeof(qztele_backend_t)));
  if (copy == nullptr) return false;
  *copy = *ops;
  // Published only after the copy is filled, so backend() never sees a half-copied struct on this
  // thread.
  veriviri::g_lib.telemetry_ctx = copy;
  return true;
}

}  // namespace veriviri
