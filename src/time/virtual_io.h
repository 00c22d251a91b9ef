// Waiting for the real world under the virtual clock: a test whose tasks use real sockets (or the
// blocking pool) lets them progress without moving virtual time, returning as soon as anything
// they do comes back, instead of sleeping for a fixed while.
#pragma once

#include <cstddef>

#include "time/instant.h"
#include "time/virtual_time.h"

namespace zelto::time {

// Runs every ready handler of `vt`'s runtime; when none is ready, blocks up to `limit` of real
// time for the first one (a socket's completion, work posted from another thread), then runs
// what is ready. Virtual time does not move. How many handlers ran.
std::size_t wait_for_io(VirtualTime& vt, Duration limit);

}  // namespace zelto::time
