// Replication over the overlay between two network services with real link identities, their
// routers joined by one link, each with the overlay's document and attachment services over its
// QUIC bus. Each side's mesh state hears the overlay link come up (as the network service's
// sessions report it); the lower address dials both topics, and what each session hands the
// applications is what the link verified: the dialled or accepted peer's key, the protocol
// negotiated from the metadata block it announced, and the permission registry's answer for it.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/client/client_test_env.h"
#include "auth/link/peer_address.h"
#include "configuration/service_names.h"
#include "peer/network/service/linked_services_test_support.h"
#include "peer/network/service/network_service.h"
#include "peer/overlay/overlay_replication.h"
#include "sync_docs/protocol/sync_negotiation.h"
#include "test_support/temp_dir.h"
#include "transports/connect/test_support.h"
#include "transports/mesh_event/mesh_state.h"

namespace zelto::peer::overlay {
namespace {

namespace ic = auth::identity_config;


// What the services asked of the applications.
struct Asked {
  std::mutex mu;
  std::vector<service::replication::DocSessionActivation> activations;
  std::vector<base::PeerPubkey> blob_remotes;
  std::vector<std::shared_ptr<const auth::CompiledPermission>> blob_permissions;
};

// Records each activation and refuses it: the test reads what the session was handed.
class RecordingApp final : public service::replication::ReplicationApp {
 public:
  explicit RecordingApp(std::shared_ptr<Asked> asked) : asked_(std::move(asked)) {}
  runtime::Task<std::expected<sync_docs::engine::DocSessionContext, std::string>> activate_doc_session(
      service::replication::DocSessionActivation activation) override {
    {
      std::lock_guard lock(asked_->mu);
      asked_->activations.push_back(std::move(activation));
    }
    co_return std::unexpected(std::string("recorded"));
  }
  runtime::Task<std::expected<std::unique_ptr<transfer::BlobSession>, attachments::AttachmentPeerError>>
  create_blob_session(types::PeerId, std::shared_ptr<const auth::CompiledPermission>, transfer::SessionPeers) override {
    co_return std::unique_ptr<transfer::BlobSession>();
  }

 private:
  std::shared_ptr<Asked> asked_;
};

class RecordingApps final : public service::replication::ReplicationApps {
 public:
  explicit RecordingApps(std::shared_ptr<Asked> asked) : asked_(std::move(asked)) {}
  runtime::Task<std::expected<std::shared_ptr<service::replication::ReplicationApp>, std::string>> get_or_create(
      std::string) override {
    co_return std::make_shared<RecordingApp>(asked_);
  }

 private:
  std::shared_ptr<Asked> asked_;
};

// Records the permission each attachment session would check against; the application keeps
// no attachments, so no session runs.
class RecordingBlobApp final : public transfer::BlobApp {
 public:
  explicit RecordingBlobApp(std::shared_ptr<Asked> asked) : asked_(std::move(asked)) {}
  runtime::Task<std::expected<std::unique_ptr<transfer::BlobSession>, attachments::AttachmentPeerError>> create_session(
      types::PeerId remote, std::shared_ptr<const auth::CompiledPermission> permission,
      transfer::SessionPeers) override {
    {
      std::lock_guard lock(asked_->mu);
      asked_->blob_remotes.push_back(remote.key);
      asked_->blob_permissions.push_back(std::move(permission));
    }
    co_return std::unique_ptr<transfer::BlobSession>();
  }

 private:
  std::shared_ptr<Asked> asked_;
};

class RecordingBlobApps final : public transfer::BlobApps {
 public:
  explicit RecordingBlobApps(std::shared_ptr<Asked> asked) : asked_(std::move(asked)) {}
  runtime::Task<std::expected<std::shared_ptr<transfer::BlobApp>, std::string>> get_or_create(std::string) override {
    co_return std::make_shared<RecordingBlobApp>(asked_);
  }

 private:
  std::shared_ptr<Asked> asked_;
};

struct Side : network::service::testing::LinkedService {
  service_registry::ServiceRegistry registry;
  std::shared_ptr<Asked> asked = std::make_shared<Asked>();
  std::shared_ptr<OverlayReplication> replication;
};

class OverlayReplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    network::service::testing::open_linked(env, dirs[0].path(), dirs[1].path(), a, b);
    if (HasFatalFailure()) return;
    auto params = env.registry.get<configuration::ParameterStore>();
    for (Side* s : {&a, &b}) {
      s->registry.register_inner(env.executor);
      s->registry.register_inner(*params);
      s->registry.register_inner(auth::identity_source::IdentitySource(s->identity));
      s->registry.register_inner(transports::ProtocolVersionChooser(
          std::make_shared<transports::testing::FixedChooser>(std::vector<std::uint8_t>{4, 5})));
    }
    env.vt.run_until_idle();
    network::service::testing::join_linked(env, a, b);
  }
  void TearDown() override {
    for (Side* s : {&a, &b})
      if (s->replication) (void)env.run(s->replication->shutdown());
    network::service::testing::close_linked(env, a, b);
  }

  void start_replication() {
    for (Side* s : {&a, &b}) {
      s->replication = env.run(OverlayReplication::create(OverlayReplicationInputs{
          .registry = s->registry,
          .apps = std::make_shared<RecordingApps>(s->asked),
          .blob_apps = std::make_shared<RecordingBlobApps>(s->asked),
          .endpoint = s->service->quic_bus(),
          .tracker = s->mesh,
      }));
    }
  }
  // Each side hears the overlay link to the other come up, `flag` saying whether it offers
  // overlay replication.
  void link_up(std::uint8_t flag) {
    a.mesh->send(transports::MeshEvent::overlay_up(b.key(), flag));
    b.mesh->send(transports::MeshEvent::overlay_up(a.key(), flag));
  }

  // Runs every timer in turn until `done` or `limit` of virtual time has passed.
  template <class F>
  bool advance_until(F done, std::chrono::seconds limit) {
    const auto end = env.vt.now() + limit;
    for (int i = 0; i < 100'000 && env.vt.now() < end; ++i) {
      env.vt.run_until_idle();
      if (done()) return true;
      if (!env.vt.advance_to_next()) break;
    }
    return done();
  }
  static std::size_t activations(Side& s) {
    std::lock_guard lock(s.asked->mu);
    return s.asked->activations.size();
  }
  static std::size_t blob_sessions(Side& s) {
    std::lock_guard lock(s.asked->mu);
    return s.asked->blob_remotes.size();
  }
  Side& lower() { return a.address().octets() < b.address().octets() ? a : b; }
  Side& higher() { return a.address().octets() < b.address().octets() ? b : a; }

  auth::client::testing::ClientEnv env;
  test_support::TempDir dirs[2];
  Side a, b;
};

TEST_F(OverlayReplicationTest, TheLowerAddressDialsAndEachSessionIsHandedTheLinksVerifiedPeer) {
  start_replication();
  // Each side announces its negotiation field in its metadata block.
  for (Side* s : {&a, &b}) {
    std::lock_guard lock(s->identity->zelto_metadata_mutex());
    auto field = s->identity->zelto_metadata().get<sync_docs::protocol::SyncNegotiation>();
    ASSERT_TRUE(field && *field);
    EXPECT_EQ((*field)->max_supported_version, 27u);
    EXPECT_EQ((*field)->flags, (std::vector<std::uint64_t>{4, 5}));
  }
  link_up(1);
  ASSERT_TRUE(advance_until([&] { return activations(a) > 0 && activations(b) > 0 && blob_sessions(a) > 0 &&
                                         blob_sessions(b) > 0; },
                            std::chrono::seconds(30)));
  for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    std::lock_guard lock(self->asked->mu);
    const auto& first = self->asked->activations.front();
    EXPECT_EQ(first.remote_peer, other->key());
    // No identity record stands in for the remote: its rights are the registry's for that key.
    EXPECT_EQ(first.remote_identity, nullptr);
    EXPECT_EQ(sync_docs::protocol::number(first.protocol_version), 27u);
    EXPECT_EQ(first.remote_flags, (std::vector<std::uint8_t>{4, 5}));
    EXPECT_EQ(self->asked->blob_remotes.front(), other->key());
    EXPECT_NE(self->asked->blob_permissions.front(), nullptr);
  }
  // Only the lower address dials: its connector's entries stay, the higher one holds accepted
  // streams at most.
  for (const auto& sessions : {lower().replication->doc_sessions(), lower().replication->blob_sessions()}) {
    auto entry = sessions->entry(higher().key());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->direction, Direction::Outgoing);
  }
  for (const auto& sessions : {higher().replication->doc_sessions(), higher().replication->blob_sessions()}) {
    auto entry = sessions->entry(lower().key());
    if (entry) { EXPECT_EQ(entry->direction, Direction::Incoming); }
  }
}

TEST_F(OverlayReplicationTest, ALostLinkEndsAttachmentsAtOnceAndDocumentsAfterTheGracePeriod) {
  auto params = env.registry.get<configuration::ParameterStore>();
  ASSERT_TRUE(params->set("route_loss_grace_period_ms", configuration::Milliseconds{2000}));
  start_replication();
  link_up(1);
  Side& dialler = lower();
  const base::PeerPubkey remote = higher().key();
  ASSERT_TRUE(advance_until([&] { return activations(dialler) > 0 && blob_sessions(dialler) > 0; },
                            std::chrono::seconds(30)));
  dialler.mesh->send(transports::MeshEvent::overlay_down(remote));
  env.vt.run_until_idle();
  auto doc = dialler.replication->doc_sessions()->entry(remote);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->state, OverlaySessions::State::GracePeriod);
  EXPECT_TRUE(advance_until([&] { return !dialler.replication->blob_sessions()->entry(remote); },
                            std::chrono::seconds(1)))
      << "an attachment session has no grace period";
  // The document session outlives the first second of the loss and ends with the period.
  EXPECT_FALSE(advance_until([&] { return !dialler.replication->doc_sessions()->entry(remote); },
                             std::chrono::seconds(1)));
  EXPECT_TRUE(advance_until([&] { return !dialler.replication->doc_sessions()->entry(remote); },
                            std::chrono::seconds(10)));
}

TEST_F(OverlayReplicationTest, NothingIsDialledWithoutTheLinksFlagOrWhileDataSyncIsOff) {
  struct Case {
    const char* name;
    std::uint8_t flag;
    bool data_sync;
  };
  const Case cases[] = {{"link without overlay replication", 0, true}, {"data sync off", 1, false}};
  auto params = env.registry.get<configuration::ParameterStore>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(params->set("data_sync_enabled", c.data_sync));
    if (!a.replication) start_replication();
    link_up(c.flag);
    EXPECT_FALSE(advance_until([&] { return activations(a) + activations(b) > 0; }, std::chrono::seconds(10)));
    EXPECT_EQ(a.replication->doc_sessions()->size() + b.replication->doc_sessions()->size(), 0u);
    EXPECT_EQ(a.replication->blob_sessions()->size() + b.replication->blob_sessions()->size(), 0u);
    a.mesh->send(transports::MeshEvent::overlay_down(b.key()));
    b.mesh->send(transports::MeshEvent::overlay_down(a.key()));
    env.vt.run_until_idle();
  }
}

TEST_F(OverlayReplicationTest, ALinkThatCameUpWhileDataSyncWasOffIsDialledWhenTheParameterTurnsOn) {
  auto params = env.registry.get<configuration::ParameterStore>();
  ASSERT_TRUE(params->set("data_sync_enabled", false));
  start_replication();
  link_up(1);
  ASSERT_FALSE(advance_until([&] { return activations(a) + activations(b) > 0; }, std::chrono::seconds(10)));
  // Switched on as a host switches it: both services dial the link that is up, with no new
  // link event.
  ASSERT_TRUE(params->set("data_sync_enabled", true));
  EXPECT_TRUE(advance_until([&] { return activations(a) > 0 && activations(b) > 0 && blob_sessions(a) > 0 &&
                                         blob_sessions(b) > 0; },
                            std::chrono::seconds(10)));
  for (const auto& sessions : {lower().replication->doc_sessions(), lower().replication->blob_sessions()}) {
    auto entry = sessions->entry(higher().key());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->direction, Direction::Outgoing);
  }
}

}  // namespace
}  // namespace zelto::peer::overlay
