/*
 * Feeds hand-written and encoded frames through the reader, checking the failing step or the
 * resulting kind. A capturing exporter on the global metrics recorder then shows which histogram
 * series the byte samples reach.
 */
#include "peer/service/replication/frame.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/recorder.h"
#include "peer/metrics/peer_metrics.h"
#include "peer/service/message/encoder.h"

namespace zelto::peer::service::replication {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ReplicationFrame, EachStepOfReadingHasItsOwnFailure) {
  struct Case {
    const char* name;
    Bytes frame;
    // Set when reading must fail, and then at exactly this step; empty means the frame must be
    // read.
    std::optional<FrameStep> failure;
    // Left empty on a frame that reads, it demands a message of neither kind.
    std::optional<std::string_view> kind;  // when read
  };
  // Neighbouring rows isolate one cause each: the unknown version and the version-4 reset differ
  // in a single byte, 0x36 against 0x34, yet one fails at Envelope and the other reads as "doc".
  const std::vector<Case> cases{
      {"empty", {}, FrameStep::Tlv, std::nullopt},
      {"no envelope header", {0xFF, 0xFF, 0x00, 0x13}, FrameStep::Tlv, std::nullopt},
      {"shorter than its length", {0x25, 0x11, 0xA1}, FrameStep::Tlv, std::nullopt},
      {"not CBOR", {0x25, 0x03, 0xFF}, FrameStep::Envelope, std::nullopt},
      {"bytes after the CBOR item", {0x25, 0x07, 0x61, 0x6E, 0x00}, FrameStep::Envelope, std::nullopt},
      {"an unknown version", {0x25, 0x11, 0xA1, 0x61, 0x36, 0xA1, 0x61, 0x6D, 0x61, 0x72}, FrameStep::Envelope,
       std::nullopt},
      {"archive value", {0x29, 0x03, 0x00}, FrameStep::Envelope, std::nullopt},
      {"version 3", {0x25, 0x09, 0xA1, 0x61, 0x33, 0xF6}, FrameStep::Conversion, std::nullopt},
      {"version 2", {0x25, 0x09, 0xA1, 0x61, 0x32, 0x00}, FrameStep::Conversion, std::nullopt},
      {"other", {0x25, 0x05, 0x61, 0x6E}, std::nullopt, std::nullopt},
      // Bytes after the envelope's value are not the envelope's.
      {"other with bytes after the envelope", {0x25, 0x05, 0x61, 0x6E, 0xDE, 0xAD}, std::nullopt, std::nullopt},
      {"other as JSON", {0x21, 0x07, '"', 'n', '"'}, std::nullopt, std::nullopt},
      {"a version-4 reset", {0x25, 0x11, 0xA1, 0x61, 0x34, 0xA1, 0x61, 0x6D, 0x61, 0x72}, std::nullopt, "doc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case and declared before the result, so it outlives a message that borrows
    // from it, as the JSON row may.
    Bytes scratch;
    auto m = read_frame(c.frame, scratch);
    if (c.failure) {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().step, *c.failure);
      // Only the presence of a text is checked; its wording may change without breaking the test.
      EXPECT_FALSE(m.error().text.empty());
      continue;
    }
    ASSERT_TRUE(m.has_value()) << m.error().text;
    EXPECT_EQ(sync_type(*m), c.kind);
    // A missing label alone would not show which message was read, so the kind is asked of the
    // message itself.
    if (!c.kind) {
      EXPECT_TRUE(m->is_other());
    }
  }
}

TEST(ReplicationFrame, AttachmentMessagesAreBlobSync) {
  message::Encoder encoder(message::DocSyncMessageVersion::V5);
  // An empty payload is enough here: the label depends on the kind of message, not on its
  // contents.
  auto frame = encoder.encode(message::UnifiedMessage(message::BlobMessage(message::AttachmentAvailabilityIdsPayload{})));
  ASSERT_TRUE(frame.has_value());
  Bytes scratch;
  auto m = read_frame(*frame, scratch);
  ASSERT_TRUE(m.has_value()) << m.error().text;
  EXPECT_EQ(sync_type(*m), "blob");
}

// Every histogram sample while it lives, by full key.
class Samples final : public zelto::metrics::MetricsExporter {
 public:
  // Counters and gauges are dropped, so the map holds histogram samples alone.
  void counter_increment(const zelto::metrics::MetricsCounter&, std::uint64_t) override {}
  void counter_absolute(const zelto::metrics::MetricsCounter&, std::uint64_t) override {}
  void gauge_increment(const zelto::metrics::MetricsGauge&, double) override {}
  void gauge_decrement(const zelto::metrics::MetricsGauge&, double) override {}
  void gauge_set(const zelto::metrics::MetricsGauge&, double) override {}
  void histogram_record(const zelto::metrics::MetricsHistogram& h, double v) override {
    // Recordings may arrive from several threads, and both the lookup and the append change the
    // map.
    std::lock_guard lock(mutex);
    // The key's text includes its labels, so each sync type gets an entry of its own, with values
    // in recording order.
    by_key[h.info().key.to_string()].push_back(v);
  }
  std::mutex mutex;
  std::map<std::string, std::vector<double>> by_key;
};

TEST(PeerMetrics, ByteSamplesGoToTheSeriesOfTheirSyncType) {
  // Shared, because the test still reads the samples after the recorder has let go of the
  // exporter.
  auto samples = std::make_shared<Samples>();
  auto reg = zelto::metrics::global_metrics_recorder().register_exporter(samples);
  ASSERT_TRUE(reg);
  // These two carry no sync type and must leave no trace: of the five samples recorded, three are
  // expected below.
  peer_metrics::record_bytes_sent(100, std::nullopt);
  peer_metrics::record_bytes_received(100, std::nullopt);
  peer_metrics::record_bytes_sent(100, "doc");
  peer_metrics::record_bytes_sent(7, "blob");
  peer_metrics::record_bytes_received(9, "doc");
  // Unregistered before the comparison, which reads the map without taking its lock.
  zelto::metrics::global_metrics_recorder().unregister_exporter(*reg);
  const std::map<std::string, std::vector<double>> want{
      {"zelto.peer.bytes_sent{sync=\"doc\"}", {100}},
      {"zelto.peer.bytes_sent{sync=\"blob\"}", {7}},
      {"zelto.peer.bytes_received{sync=\"doc\"}", {9}},
  };
  // Comparing whole maps also catches an extra series, such as one without a label for the two
  // samples of 100.
  EXPECT_EQ(samples->by_key, want);
  // From 512 KiB up, doubling: a 100-byte sample lies below the first bound.
  const auto bounds = peer_metrics::kPeerBytesBuckets.buckets.buckets();
  // Must stop the test on a mismatch, since front and back of an empty list are undefined. With 22
  // doubling bounds the last is 21 doublings above the first: 2^19 * 2^21 = 2^40 bytes, or 1 TiB.
  ASSERT_EQ(bounds.size(), 22u);
  EXPECT_EQ(bounds.front(), 524288.0);
  EXPECT_EQ(bounds.back(), 524288.0 * (1 << 21));
}

}  // namespace
}  // namespace zelto::peer::service::replication
