// Tests only: what the channel replication service is run with in tests. The local identity with
// only the parts the service reads, applications over a peer of the two-peer session fixture (its
// real doc-sync engine, with switches for the failures the service must survive), and a channel
// whose other end the test holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/testing/fake_identity_source.h"
#include "cbor/codec.h"
#include "channels/channel.h"
#include "logging/panic.h"
#include "peer/service/replication/apps.h"
#include "peer/transfer/session/blob_session_test_support.h"
#include "runtime/channel.h"
#include "runtime/notify.h"
#include "sync_docs/session/session_test_support.h"

namespace zelto::peer::service::replication::testing {

using auth::identity_data::IdentityData;
using auth::identity_data::IdentityDataFields;

// Identity data of `key` for `app`, permitting everything.
inline IdentityData identity_of(const base::PeerPubkey& key, std::string app = "app") {
  IdentityDataFields f;
  f.app_name = std::move(app);
  f.site_id = 7;
  f.pk = key;
  f.permission = auth::identity_data::Permission{cbor::to_bytes(sync_docs::update::testing::everything())};
  return IdentityData(std::move(f));
}

// The local identity: its peer id and its default identity data (none when a test takes it away).
class TestIdentity final : public auth::testing::FakeIdentitySource {
 public:
  explicit TestIdentity(const base::PeerPubkey& key) : id_{key} {
    site_cell.first.send_replace(7);
    app = "app";
    type = auth::client::IdentityType::SharedKey;
    identity_data = identity_of(key);
  }

  void set_default_identity_data(std::optional<IdentityData> d) {
    std::lock_guard lock(mutex_);
    identity_data = std::move(d);
  }

  types::PeerId peer_id() const override { return id_; }
  std::optional<IdentityData> default_identity_data() const override {
    std::lock_guard lock(mutex_);
    return identity_data;
  }

 private:
  types::PeerId id_;
  mutable std::mutex mutex_;
};

// Switches of the applications, and what they were asked.
struct AppControl {
  // get_or_create fails with this text.
  std::optional<std::string> refuse;
  // The activation never finishes (the service's time limit ends it).
  bool hang = false;
  std::atomic<int> activations{0};
  std::mutex mutex;
  std::vector<std::string> asked;
  // The attachment sessions made (scripted), and the error that refuses the next ones.
  std::vector<std::shared_ptr<transfer::testing::ScriptedBlobSession::State>> blob_sessions;
  std::optional<attachments::AttachmentPeerError> refuse_blob_session;
};

// The application of one fixture peer: each activation asks the peer's engine for a session
// context with the remote known by the key the channel verified.
class FixtureApp final : public ReplicationApp {
 public:
  FixtureApp(sync_docs::machine::testing::Peer& peer, std::shared_ptr<AppControl> control)
      : peer_(peer), control_(std::move(control)) {}

  runtime::Task<std::expected<sync_docs::engine::DocSessionContext, std::string>> activate_doc_session(
      DocSessionActivation activation) override {
    ++control_->activations;
    if (control_->hang) {
      runtime::Notify never;
      co_await never.wait();
    }
    sync_docs::engine::SessionRequest request{
        .remote = sync_docs::documents_peer::PermissionSource::PeerIdWithIdentitySource{
            activation.remote_peer, auth::identity_source::IdentitySource(peer_.side.identity)},
        .flags = {},
        .protocol_version = activation.protocol_version,
        .crdt_document_version = 0,
        .session_handles = {},
        .caller_handle = nullptr,
    };
    auto context = co_await peer_.engine->create_session_context(std::move(request));
    if (!context) co_return std::unexpected("session context: " + context.error().message());
    co_return std::move(*context);
  }

  runtime::Task<std::expected<std::unique_ptr<transfer::BlobSession>, attachments::AttachmentPeerError>>
  create_blob_session(types::PeerId, std::shared_ptr<const auth::CompiledPermission>, transfer::SessionPeers) override {
    std::lock_guard lock(control_->mutex);
    if (control_->refuse_blob_session) co_return std::unexpected(*control_->refuse_blob_session);
    auto state = std::make_shared<transfer::testing::ScriptedBlobSession::State>();
    control_->blob_sessions.push_back(state);
    co_return transfer::testing::scripted(std::move(state));
  }

 private:
  sync_docs::machine::testing::Peer& peer_;
  std::shared_ptr<AppControl> control_;
};

class FixtureApps final : public ReplicationApps {
 public:
  FixtureApps(sync_docs::machine::testing::Peer& peer, std::shared_ptr<AppControl> control)
      : app_(std::make_shared<FixtureApp>(peer, control)), control_(std::move(control)) {}

  runtime::Task<std::expected<std::shared_ptr<ReplicationApp>, std::string>> get_or_create(std::string app_id) override {
    {
      std::lock_guard lock(control_->mutex);
      control_->asked.push_back(app_id);
    }
    if (control_->refuse) co_return std::unexpected(*control_->refuse);
    co_return std::shared_ptr<ReplicationApp>(app_);
  }

 private:
  std::shared_ptr<FixtureApp> app_;
  std::shared_ptr<AppControl> control_;
};

// The connection side of a channel, held by the test: what the service sends arrives in
// `outbound` (and is handed out only when the test says so), what the test puts into `inbound`
// arrives at the service.
struct FarEnd {
  std::optional<runtime::mpsc::Sender<channels::Inbound>> inbound;
  std::optional<runtime::mpsc::Receiver<channels::Outbound>> outbound;
  runtime::watch::Sender<std::uint64_t> handed_out;
  runtime::watch::Sender<std::optional<std::uint64_t>> acknowledged;
  std::optional<runtime::watch::Sender<std::uint32_t>> send_size;
  runtime::mpsc::Receiver<channels::CloseNotice> close_notices;
  std::uint64_t next_sequence = 0;
  std::uint64_t handed = 0;

  // The payload the service sent, handed out at once; none when nothing waits.
  std::optional<channels::SharedBytes> take() {
    if (!outbound) return std::nullopt;
    auto out = outbound->try_recv();
    if (!out) return std::nullopt;
    handed_out.send_replace(++handed);
    return std::move(out->data);
  }
  // Whether `bytes` could be queued for the service (the queue holds one payload).
  bool give(channels::SharedBytes bytes) {
    return inbound && inbound->try_send(channels::Inbound{std::move(bytes), next_sequence++}).has_value();
  }
};

inline std::pair<channels::Channel, FarEnd> channel_with_far_end(IdentityData remote, std::uint32_t protocol_version,
                                                                 std::uint32_t send_size = 16 * 1024) {
  auto [in_tx, in_rx] = runtime::mpsc::channel<channels::Inbound>(1);
  auto [out_tx, out_rx] = runtime::mpsc::channel<channels::Outbound>(1);
  auto [handed_tx, handed_rx] = runtime::watch::channel<std::uint64_t>(0);
  auto [ack_tx, ack_rx] = runtime::watch::channel<std::optional<std::uint64_t>>(std::nullopt);
  auto [size_tx, size_rx] = runtime::watch::channel<std::uint32_t>(send_size);
  auto [close_tx, close_rx] = runtime::mpsc::unbounded_channel<channels::CloseNotice>();
  channels::ChannelParts parts{1,
                               1,
                               1,
                               0,
                               std::move(remote),
                               protocol_version,
                               {},
                               std::move(in_rx),
                               std::move(out_tx),
                               std::move(handed_rx),
                               std::move(ack_rx),
                               std::move(size_rx),
                               std::move(close_tx)};
  FarEnd far{std::move(in_tx), std::move(out_rx), std::move(handed_tx), std::move(ack_tx),
             std::move(size_tx), std::move(close_rx)};
  return {channels::Channel(std::move(parts)), std::move(far)};
}

}  // namespace zelto::peer::service::replication::testing
