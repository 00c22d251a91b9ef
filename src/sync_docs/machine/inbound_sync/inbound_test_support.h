#pragma once
// What the inbound tests share: a receiving peer B (its own store, blob store and session storage
// for peer A) whose documents peer sits in the session's internal state, and a sending peer A
// whose update files B receives in chunks. Both sides have subscribed to "cars" and exchanged
// their session syncs, so that A's next file after a write is a diff sync that B integrates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "metrics/recorder.h"
#include "metrics/test_support.h"
#include "sync_docs/machine/inbound_sync/resume.h"
#include "sync_docs/machine/inbound_sync/sequencer.h"
#include "sync_docs/machine/internal_state.h"
#include "sync_docs/metadata/records/session_state.h"
#include "sync_docs/metadata/records/stream_meta.h"
#include "sync_docs/update/update_test_support.h"

namespace zelto::sync_docs::machine::inbound_sync::testing {

using Bytes = std::vector<std::uint8_t>;
using message::UpdateFileIndex;
using metadata::InboundStreamMeta;
using protocol::ProtocolVersion;

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline message::UpdatePayload chunk(std::uint64_t index, std::uint64_t offset, std::uint64_t total, Bytes data) {
  auto p = message::UpdatePayload::try_new(UpdateFileIndex(index), offset, total, message::ChunkBytes(std::move(data)));
  if (!p) ADD_FAILURE() << "a test's chunk is invalid: " << p.error().to_string();
  return std::move(*p);
}

// The events of one level and above while it lives.
class Logs {
 public:
  explicit Logs(logging::Level level = logging::Level::Trace) : sink_(std::make_shared<logging::CaptureSink>(level)) {}
  std::size_t count(std::string_view message) const {
    std::size_t n = 0;
    for (const auto& e : sink_->events()) n += e.message == message;
    return n;
  }
  std::vector<logging::CaptureSink::Record> events() const { return sink_->events(); }

 private:
  std::shared_ptr<logging::CaptureSink> sink_;
  logging::ScopedSinks sinks_{logging::installed_sinks_and(sink_)};
};

// Every metric call of the process while it lives, as "op key value".
class MetricCalls {
 public:
  MetricCalls() : exporter_(std::make_shared<metrics::testing::RecordingExporter>()) {
    registration_ = *metrics::global_metrics_recorder().register_exporter(exporter_);
  }
  ~MetricCalls() { metrics::global_metrics_recorder().unregister_exporter(registration_); }
  MetricCalls(const MetricCalls&) = delete;
  MetricCalls& operator=(const MetricCalls&) = delete;
  std::vector<std::string> with_prefix(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& c : exporter_->calls())
      if (c.starts_with(prefix)) out.push_back(c);
    return out;
  }

 private:
  std::shared_ptr<metrics::testing::RecordingExporter> exporter_;
  metrics::ExporterRegistration registration_{};
};

// B's session towards A, with A's session beside it.
class InboundPeers {
 public:
  explicit InboundPeers(ProtocolVersion version = ProtocolVersion::V27) {
    subs_a_.subscribe("cars");
    subs_b_.subscribe("cars");
    sender_.emplace(sides_.a, subs_a_, version);
    update::testing::Session receiver(sides_.b, subs_b_, version);
    const auto log = update::testing::converge(*sender_, receiver);
    for (const auto& line : log) {
      if (line.find("error") != std::string::npos || line.find("nack") != std::string::npos)
        ADD_FAILURE() << "the session syncs did not settle: " << line;
    }
    inner_.emplace(DocsMachineInternalState{
        .local_flags = {},
        .remote_flags = {},
        .caller_handle = {},
        .documents_peer = std::move(receiver.peer()),
        .registry = sides_.b.registry,
        .transport_label = "test",
        .protocol_version = version,
        .consecutive_resets = 0,
        .index_generator = {},
    });
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return sides_.b.run(std::move(task));
  }

  DocsMachineInternalState& inner() { return *inner_; }
  update::testing::Side& receiver() { return sides_.b; }
  update::testing::Side& sender() { return sides_.a; }
  const storage::ClaimedSessionStorage& storage() { return inner_->documents_peer.session_storage(); }
  storage::UpdateFile inbound_file(std::uint64_t index) { return storage().inbound_update(UpdateFileIndex(index)); }
  std::filesystem::path inbound_path(std::uint64_t index) {
    return sides_.b.root() / inbound_file(index).path();
  }

  // A's next update file after writing `docs` documents of "cars": its bytes.
  Bytes diff_file(int docs = 1) {
    for (int i = 0; i < docs; ++i)
      sides_.a.put("cars", "c" + std::to_string(next_doc_++), R"({"wheels": 4})");
    auto sent = update::testing::create_update(*sender_);
    EXPECT_TRUE(sent.has_value()) << (sent ? "" : sent.error().message());
    if (!sent || !*sent) {
      ADD_FAILURE() << "nothing to send";
      return {};
    }
    EXPECT_EQ((*sent)->created.flavor, record::UpdateFlavor::DiffSync);
    return sides_.a.read_file((*sent)->file.path());
  }

  // The stored inbound stream meta, last-seen and last-update-received times of B's session.
  struct Stored {
    std::optional<InboundStreamMeta> meta;
    std::optional<std::uint64_t> last_seen;
    std::optional<std::uint64_t> last_update_received;
  };
  Stored stored() {
    return run([&]() -> runtime::Task<Stored> {
      auto txn = co_await inner_->documents_peer.metadata().write_transaction();
      EXPECT_TRUE(txn.has_value());
      Stored out;
      if (!txn) co_return out;
      auto m = co_await metadata::get_inbound_stream_meta(*txn);
      EXPECT_TRUE(m.has_value());
      if (m) out.meta = *m;
      auto seen = co_await metadata::get_last_seen(*txn);
      if (seen) out.last_seen = *seen;
      auto received = co_await metadata::get_last_update_received_time(*txn);
      if (received) out.last_update_received = *received;
      co_return out;
    }());
  }
  void store_meta(const InboundStreamMeta& m) {
    run([&]() -> runtime::Task<void> {
      auto txn = co_await inner_->documents_peer.metadata().write_transaction();
      EXPECT_TRUE(txn.has_value());
      if (!txn) co_return;
      auto set = co_await metadata::set_inbound_stream_meta(*txn, m);
      EXPECT_TRUE(set.has_value());
      auto c = co_await txn->commit();
      EXPECT_TRUE(c.has_value());
    }());
  }

  using Received = error::Result<std::pair<InboundUpdateSequencer, InboundOutcome>>;
  Received receive(InboundUpdateSequencer s, message::UpdatePayload c) {
    return run(receive_update(std::move(s), std::move(c), *inner_));
  }

 private:
  update::testing::TwoSides sides_;
  update::testing::Subscriptions subs_a_, subs_b_;
  std::optional<update::testing::Session> sender_;
  std::optional<DocsMachineInternalState> inner_;
  int next_doc_ = 0;
};

}  // namespace zelto::sync_docs::machine::inbound_sync::testing
