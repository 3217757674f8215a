// Runs a function when the scope ends unless released: the unwinding of a sequence of steps
// that each may fail, written once.
#pragma once

#include <utility>

namespace veriviri {

template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() {
    if (armed_) fn_();
  }
  ScopeExit(const ScopeExit &) = delete;
  ScopeExit &operator=(const ScopeExit &) = delete;

  // The steps succeeded: nothing is undone.
  void release() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace veriviri
