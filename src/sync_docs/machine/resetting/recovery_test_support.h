#pragma once
// What the Resetting and Disabled tests share: one peer's side (runtime, store, blob store and
// the session storage for its remote) from the update tests, a real internal state over a freshly
// claimed storage, an index generator that counts, and the captures of logs and metrics.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend_sqlite3/opening/builder_test_support.h"
#include "logging/dispatch.h"
#include "logging/panic.h"
#include "logging/test_sink.h"
#include "sync_docs/diagnostics/metrics.h"
#include "sync_docs/machine/internal_state.h"
#include "sync_docs/message/doc_message.h"
#include "sync_docs/storage/storage_test_support.h"
#include "sync_docs/update/update_test_support.h"

namespace zelto::sync_docs::machine::recovery_testing {

using backend_sqlite3::testing::MetricsCapture;
using message::DocMessage;
using message::UpdateFileIndex;
using protocol::ProtocolFlag;
using protocol::ProtocolFlags;
using protocol::ProtocolVersion;

// Hands out `next`, `next + 1`, ... (wrapping), and counts the calls.
class CountingIndexGenerator final : public index_generator::IndexGenerator {
 public:
  explicit CountingIndexGenerator(std::uint64_t next, std::shared_ptr<int> calls = std::make_shared<int>(0))
      : next_(next), calls_(std::move(calls)) {}
  std::uint64_t new_initial_index() override {
    ++*calls_;
    return next_++;
  }

 private:
  std::uint64_t next_;
  std::shared_ptr<int> calls_;
};

// One peer (A) with the session storage for its remote (B).
class RecoveryEnv {
 public:
  RecoveryEnv() = default;

  // The internal state of a session at `version` over the storage, claimed now: the documents
  // peer of the update tests, and a generator counting from `first_index`.
  DocsMachineInternalState inner(ProtocolVersion version, ProtocolFlags remote_flags = {ProtocolFlag::Ds509Fix},
                                 std::uint64_t first_index = 100) {
    // A claim still held would make the session wait for it for ever.
    if (!claim_is_free()) zelto::panic("a test asked for a second internal state while the first still holds the claim");
    sessions_.push_back(std::make_unique<update::testing::Session>(side, subs, version));
    auto& session = *sessions_.back();
    EXPECT_TRUE(session.ok());
    return DocsMachineInternalState{
        .local_flags = {ProtocolFlag::NoV2, ProtocolFlag::Ds509Fix},
        .remote_flags = std::move(remote_flags),
        .caller_handle = nullptr,
        .documents_peer = std::move(session.peer()),
        .registry = side.registry,
        .transport_label = "unknown",
        .protocol_version = version,
        .consecutive_resets = 0,
        .index_generator = std::make_unique<CountingIndexGenerator>(first_index, generator_calls),
    };
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return side.run(std::move(task));
  }

  // What the storage holds, read by the command-line tool from the metadata database: the
  // metadata records (all of them, or only the one fill_storage() put there), and the update
  // files in its directory.
  std::uint64_t stored_records(bool only_filled = false) {
    std::string query = "SELECT count(*) FROM documents_meta";
    if (only_filled) query += " WHERE k = X'" + storage::testing::StorageEnv::key_hex("z") + "'";
    auto r = backend_sqlite3::testing::run_cli("sqlite3", side.config->metadata_dir() / "db.sql", query + ";\n");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return r.exit_code == 0 ? std::stoull(r.output) : ~std::uint64_t{0};
  }
  std::size_t update_files() {
    std::size_t n = 0;
    const auto dir = side.root() / side.config->blob_dir();
    if (!std::filesystem::exists(dir)) return 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      n += name.starts_with(storage::kInboundPrefix) || name.starts_with(storage::kOutboundPrefix) ? 1 : 0;
    }
    return n;
  }
  // One metadata record and one inbound and one outbound update file, as a session leaves them.
  void fill_storage() {
    ASSERT_TRUE(run(storage::testing::put_record(*side.session_storage)));
    const auto dir = side.root() / side.config->blob_dir();
    std::filesystem::create_directories(dir);
    auto claimed = side.claim();
    for (const auto& file : {claimed.inbound_update(UpdateFileIndex(3)), claimed.outbound_update(UpdateFileIndex(9))}) {
      const std::vector<std::uint8_t> bytes{1, 2, 3};
      side.write_file(file, bytes);
    }
  }
  storage::SyncSessionStatus status() const { return side.session_storage->state().borrow()->status; }
  bool claim_is_free() const { return side.session_storage->try_claim().has_value(); }

  update::testing::Side side{"recovery", 1, 2};
  update::testing::Subscriptions subs;
  std::shared_ptr<int> generator_calls = std::make_shared<int>(0);

 private:
  std::vector<std::unique_ptr<update::testing::Session>> sessions_;
};

// The events logged while it lives, from `target` only.
class LogCapture {
 public:
  explicit LogCapture(std::string target)
      : target_(std::move(target)),
        sink_(std::make_shared<logging::CaptureSink>(logging::Level::Debug)),
        scoped_(logging::installed_sinks_and(sink_)) {}

  // "INFO message" or "WARN message consecutive_resets=2", in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : sink_->events()) {
      if (e.target != target_) continue;
      std::string line = std::string(logging::level_name(e.level)) + " " + e.message;
      for (const auto& f : e.fields) line += " " + f.name + "=" + logging::format_value(f.value);
      out.push_back(std::move(line));
    }
    return out;
  }

 private:
  std::string target_;
  std::shared_ptr<logging::CaptureSink> sink_;
  logging::ScopedSinks scoped_;
};

// ---- messages

inline DocMessage ack(std::optional<std::uint64_t> index, std::uint64_t offset = 0) {
  std::optional<UpdateFileIndex> i;
  if (index) i = UpdateFileIndex(*index);
  return DocMessage(message::ProgressPayload{message::AckPayload{i, offset, std::nullopt}, {}});
}
inline DocMessage nack(std::uint64_t index) {
  return DocMessage(message::ProgressPayload{
      message::NackPayload{UpdateFileIndex(index), message::NackType::Everything, limited_text::LimitedText("no")}, {}});
}
inline DocMessage update_chunk(std::uint64_t index) {
  auto p = message::UpdatePayload::try_new(UpdateFileIndex(index), 0, 4, message::ChunkBytes(std::vector<std::uint8_t>{1, 2}));
  return DocMessage(std::move(*p));
}
inline DocMessage update_canceled(std::uint64_t index) {
  return DocMessage(message::UpdateCanceledPayload{UpdateFileIndex(index)});
}
inline DocMessage reset_message(std::optional<std::uint64_t> index, std::string_view reason = "remote reason") {
  std::optional<UpdateFileIndex> i;
  if (index) i = UpdateFileIndex(*index);
  return DocMessage(message::ResetPayload{i, limited_text::LimitedText(reason)});
}
inline DocMessage disable_message(std::string_view reason) {
  return DocMessage(message::DisablePayload{limited_text::LimitedText(reason)});
}

inline std::uint64_t counter(const MetricsCapture& m, const zelto::metrics::MetricInfo& info, std::string_view cause) {
  return m.counter(info.key, {{"cause", std::string(cause)}});
}

}  // namespace zelto::sync_docs::machine::recovery_testing
