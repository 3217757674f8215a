// ThreadSanitizer suppressions built into the tests that run libuv loops on several threads.
// libuv closes file descriptors with a raw close system call that ThreadSanitizer does not see;
// when another thread later gets the same descriptor number (a socket, an epoll or event
// descriptor), the descriptor itself reads as raced between the thread that created it first
// and the one using it now. Such reports always name the call that created the descriptor;
// memory races, and the synchronisation libuv's calls provide, are still checked.
// The runtime looks the hook up dynamically, so it keeps default visibility.
extern "C" __attribute__((visibility("default"))) const char *__tsan_default_suppressions() {
  return "race:epoll_create1\n"
         "race:eventfd\n"
         "race:socket\n"
         "race:accept4\n"
         "race:socketpair\n"
         "race:pipe2\n"
         "race:fopen\n";
}
