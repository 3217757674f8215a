// What the capture engine asks of the stream assembler beyond its public interface.
#pragma once

#include "veriviri/stream.h"

namespace veriviri {

// Forgets the frame being assembled and the chunk it came in, without counting it as discarded,
// and waits for the next frame-bound header: its source withdrew a frame it had fed all but the
// end of (a replay stages the frame read ahead of its pull). The feeding thread only.
void stream_drop_partial(qz_stream_t *s);

}  // namespace veriviri
