#pragma once
// The link-wide counters the stream code moves, published to the link metrics.
#include <cstdint>

namespace zelto::link2::streams {

void count_connection_opened();
void count_connection_closed();
void count_implicit_refused(std::uint64_t n);
void count_datagrams_dropped_no_stream(std::uint64_t n);

}  // namespace zelto::link2::streams
