// CivetWeb starts its threads with a fixed 100 KiB stack. glibc places a thread's static TLS on
// its stack, and the veriviri library's thread-local blocks alone take more than that, so in a
// program that links the library every such thread fails to start (EINVAL). This definition in
// the program takes the place of the C library's for every caller in the process and raises a
// requested stack size to at least 1 MiB; larger requests pass unchanged.
#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstddef>

extern "C" __attribute__((visibility("default"))) int pthread_attr_setstacksize(
    pthread_attr_t *attr, size_t size) {
  using Fn = int (*)(pthread_attr_t *, size_t);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_attr_setstacksize"));
  if (real == nullptr) return ENOSYS;
  constexpr size_t kMinStack = size_t(1) << 20;
  return real(attr, size < kMinStack ? kMinStack : size);
}
