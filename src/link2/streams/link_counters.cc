/*
 * Forwards counts from the stream code to the link metrics. Link-wide events go straight to shared
 * counters through free functions, while each stream gets its own sink, whose metrics are labelled
 * once at construction. Callers hold the sink through the StreamCounterSink interface and report
 * increments, not totals.
 */
#include "link2/streams/link_counters.h"

#include "link2/metrics/link_metrics.h"
#include "link2/streams/stream_set.h"

namespace zelto::link2::streams {

void count_connection_opened() { link2::metrics::CONNECTION_OPENED.increment(1); }
void count_connection_closed() { link2::metrics::CONNECTION_CLOSED.increment(1); }
void count_implicit_refused(std::uint64_t n) { link2::metrics::RELIABLE_IMPLICIT_REFUSED.increment(n); }
void count_datagrams_dropped_no_stream(std::uint64_t n) {
  link2::metrics::UNRELIABLE_DATAGRAM_DROPPED_NO_STREAM.increment(n);
}

namespace {
class RegistrySink final : public StreamCounterSink {
 public:
  RegistrySink(const base::PeerPubkey& local, const base::PeerPubkey& remote, const Topic& topic, quic::Side side)
      : m_(local, remote, topic.view(), side) {}
  void sent(std::uint64_t messages, std::uint64_t bytes, std::uint64_t raw) override {
    // Zero amounts skip the counter, so sent(0, 0, 64) moves only the raw byte count.
    if (messages) m_.messages_sent.increment(messages);
    if (bytes) m_.bytes_sent.increment(bytes);
    if (raw) m_.raw_bytes_sent.increment(raw);
  }
  void received(std::uint64_t messages, std::uint64_t bytes, std::uint64_t raw) override {
    if (messages) m_.messages_received.increment(messages);
    if (bytes) m_.bytes_received.increment(bytes);
    if (raw) m_.raw_bytes_received.increment(raw);
  }

 private:
  link2::metrics::StreamMetrics m_;
};
}  // namespace

std::shared_ptr<StreamCounterSink> registry_stream_counters(const base::PeerPubkey& local, const base::PeerPubkey& remote,
                                                            const Topic& topic, quic::Side side) {
  // The concrete type stays private to this namespace; the caller shares ownership through the
  // base interface.
  return std::make_shared<RegistrySink>(local, remote, topic, side);
}

}  // namespace zelto::link2::streams
