// What the capture engine asks of the replay transport beyond the driver table: whether a
// device delivers frames only on request, and the pause of a retrieval polling for such a frame.
#pragma once

#include <sched.h>

#include "veriviri/algo.h"
#include "veriviri/ll.h"

namespace veriviri {

// True for an open replay device capturing in pull mode (frame rate 0): each tovix_ll_cap_wait
// makes it deliver one frame, which it has normally read ahead, so the frame follows within
// tens of microseconds.
bool file_ll_pulls(const tovix_dev_info_t *dev);

// Counts the deliveries of a replay device whose capture callbacks have returned; it changes
// once a frame asked for is in the capture engine's hands. 0 for other devices.
uint32_t file_ll_handed_over(const tovix_dev_info_t *dev);

// The lens recorded with the capture ("QZ_LENS_PARAM" of the device node) of an open replay
// device; false for other devices and for recordings without one.
bool file_ll_recorded_lens(const tovix_dev_info_t *dev, tovix_lens_param_t *lens);

// One step of a polling loop: gives the processor to another thread that is ready to run on
// it, and returns at once when there is none. With the thread it waits for on the same
// processor (another program holds the second), a polling thread would otherwise keep it from
// running until the end of its time slice, milliseconds. Deliberately not the processor's spin-wait
// hint (x86 `pause`): under a hypervisor, a run of those in quick succession makes it take the
// virtual processor away as if it spun on a lock held elsewhere (pause-loop exiting), which on
// our test machine turned a 5 us hand-off into 0.6 ms.
inline void file_ll_cpu_relax() { sched_yield(); }

}  // namespace veriviri
