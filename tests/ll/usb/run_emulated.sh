#!/bin/sh
# Runs a test program under umockdev's preload, which the emulated USB camera needs. The
# preload comes before the AddressSanitizer runtime, so ASan must not insist on coming first;
# ThreadSanitizer gets the suite's suppressions (umockdev's and libudev's own threads among them).
here=$(dirname "$0")
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}suppressions=$here/../../tsan.supp"
exec umockdev-wrapper "$@"
