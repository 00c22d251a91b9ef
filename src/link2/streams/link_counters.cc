#include "link2/streams/link_counters.h"

#include "link2/metrics/link_metrics.h"

namespace zelto::link2::streams {

void count_connection_opened() { link2::metrics::CONNECTION_OPENED.increment(1); }
void count_connection_closed() { link2::metrics::CONNECTION_CLOSED.increment(1); }
void count_implicit_refused(std::uint64_t n) { link2::metrics::RELIABLE_IMPLICIT_REFUSED.increment(n); }
void count_datagrams_dropped_no_stream(std::uint64_t n) {
  link2::metrics::UNRELIABLE_DATAGRAM_DROPPED_NO_STREAM.increment(n);
}

}  // namespace zelto::link2::streams
