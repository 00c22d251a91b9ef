#pragma once
// The link-wide counters the stream code moves, and each stream's counters, published to the
// link metrics.
#include <cstdint>
#include <memory>

#include "base/peer_pubkey.h"
#include "link2/quic/quic.h"
#include "link2/streams/datastream.h"

namespace zelto::link2::streams {

class StreamCounterSink;

void count_connection_opened();
void count_connection_closed();
void count_implicit_refused(std::uint64_t n);
void count_datagrams_dropped_no_stream(std::uint64_t n);

// The six registry counters of one stream, labelled with both peers, this side's role and the topic.
std::shared_ptr<StreamCounterSink> registry_stream_counters(const base::PeerPubkey& local, const base::PeerPubkey& remote,
                                                            const Topic& topic, quic::Side side);

}  // namespace zelto::link2::streams
