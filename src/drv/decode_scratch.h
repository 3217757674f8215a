// Scratch storage of a chip family's frame decode: two work images and two amp^2 arrays that
// grow with the frame and are kept between frames.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

namespace veriviri {

// Grows a scratch array to at least `n` elements; false when memory runs out.
template <typename T>
bool scratch_ensure(std::unique_ptr<T[]> &buf, uint32_t &cap, uint32_t n) {
  if (cap >= n && buf) return true;
  buf.reset(new (std::nothrow) T[n]);
  cap = buf ? n : 0;
  return bool(buf);
}

// Grows the work images (work0, work1, sharing `work_cap`) and the amp^2 arrays (amp_work of
// `amp_work_cap`, amp_buf of amp_cap) of `p` to `n` pixels. False when memory runs out; the
// work images are then freed together.
template <typename Priv>
bool scratch_ensure_decode(Priv *p, uint32_t &work_cap, uint32_t &amp_work_cap, uint32_t n) {
  uint32_t cap0 = work_cap, cap1 = work_cap;
  if (!scratch_ensure(p->work0, cap0, n) || !scratch_ensure(p->work1, cap1, n)) {
    work_cap = 0;
    p->work0.reset();
    p->work1.reset();
    return false;
  }
  work_cap = std::min(cap0, cap1);
  return scratch_ensure(p->amp_work, amp_work_cap, n) && scratch_ensure(p->amp_buf, p->amp_cap, n);
}

}  // namespace veriviri
