// Telemetry parameter registry: the hook through which a chip driver exposes named tuning
// variables to an outside observer. The library attaches no observer, so by default every
// call takes the "no registry" path: register returns null, unregister and sync return 0,
// nothing is logged and the driver's variables are never touched.
//
// Threads: the calls read the process-wide context without a lock; a backend is attached
// (qztele_attach) before devices are opened and detached by tovix_uninit.
#pragma once

#include <cstdint>

namespace veriviri {

// Type codes of a descriptor's value.
constexpr int32_t QZTELE_TYPE_FLAG8 = 5;   // 8-bit flag
constexpr int32_t QZTELE_TYPE_INT16 = 6;   // 16-bit signed integer
constexpr int32_t QZTELE_TYPE_UINT32 = 7;  // 32-bit unsigned integer
constexpr int32_t QZTELE_TYPE_FLOAT = 9;   // 32-bit float

// One entry of the table a driver registers; the table and the variables stay the driver's
// and must outlive the registration.
struct qztele_param_t {
  const char *name;
  int32_t type;
  void *value;
};

// An observer backend. All three slots are mandatory; they run on the caller's thread.
struct qztele_backend_t {
  // Registers `count` descriptors; returns the registration handle or null.
  void *(*reg)(void *user, const qztele_param_t *params, int count);
  // Drops a registration made by `reg`; returns the backend's result.
  int (*unreg)(void *user, void *handle);
  // local2tele true: copy the driver's variables to the observer; false: copy back.
  int (*sync)(void *user, void *handle, bool local2tele);
  void *user;
};

// Registers `count` descriptors; null when no backend is attached (a legal handle that means
// "nothing registered").
void *qztele_register(const qztele_param_t *params, int count);
// Drops a registration; 0 without a backend or for a null handle.
int qztele_unregister(void *handle);
// Pushes (local2tele true) or pulls the registered values; 0 without a backend or for a null
// handle.
int qztele_sync(void *handle, bool local2tele);

// Attaches an observer backend (a copy of `ops` becomes the library's telemetry context,
// released by tovix_uninit). Returns false when one is attached already or memory runs out.
bool qztele_attach(const qztele_backend_t *ops);

}  // namespace veriviri
