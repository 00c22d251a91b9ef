// Instances as securing a connection sees them, for tests and benchmarks: a registry with the
// task executor, a parameter store, the authentication client of an identity kind as the
// identity source, and a protocol-version chooser with fixed flags.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/client/client.h"
#include "auth/identity_source.h"
#include "auth/keys/peer_key.h"
#include "cbor/codec.h"
#include "configuration/persistable_file.h"
#include "configuration/store.h"
#include "logging/panic.h"
#include "runtime/runtime.h"
#include "service_registry/service_registry.h"
#include "transports/connect/protocol_chooser.h"
#include "transports/connect/secure.h"
#include "utils/task_executor.h"

namespace zelto::transports::testing {

// Stands in for the real choice of protocol versions. It holds either a list of flags or an error,
// so the same class serves the tests of a working chooser and of a failing one.
class FixedChooser final : public ProtocolVersionChooserIfc {
 public:
  explicit FixedChooser(std::expected<std::vector<std::uint8_t>, ProtocolChooserError> flags)
      : flags_(std::move(flags)) {}
  runtime::Task<std::expected<std::vector<std::uint8_t>, ProtocolChooserError>> active_flags() const override {
    // Returns a copy, so repeated calls give the same answer.
    co_return flags_;
  }

 private:
  std::expected<std::vector<std::uint8_t>, ProtocolChooserError> flags_;
};

using Flags = std::expected<std::vector<std::uint8_t>, ProtocolChooserError>;

// One side of a connection. The registry's identity source is built from the same client that is
// kept here, so a test can compare a connection's context with the client directly.
struct Instance {
  service_registry::ServiceRegistry registry;
  std::shared_ptr<auth::client::AuthClient> client;
  LocalAnnounceData announce;

  // Copies the current credential out, so the result doesn't follow later changes. It is empty
  // while the identity has no certificate, and the client must have been set before the call.
  std::optional<auth::client::Identity<auth::X509Config>> x509() const { return *client->x509().borrow(); }
};

namespace detail {

// Never returns, which lets open_instance use the client right after its check.
[[noreturn]] inline void cannot_open(const std::string& why) { zelto::panic("a test instance to open: " + why); }

// Takes its arguments by value, because a coroutine may be suspended and must not depend on the
// caller's objects.
inline runtime::Task<auth::client::AuthClient::Result> open_client(auth::identity_config::IdentityConfig config,
                                                                   service_registry::ServiceRegistry registry,
                                                                   std::filesystem::path dir) {
  // A unit-test identity is built on the spot and needs neither registry nor directory; the other
  // kinds are created asynchronously with both.
  if (auto* unit = std::get_if<auth::identity_config::UnitTestIdentityConfig>(&config)) {
    co_return auth::client::AuthClient::new_unit_test(std::move(*unit));
  }
  co_return co_await auth::client::AuthClient::create(std::move(config), std::move(registry), std::nullopt,
                                                      std::move(dir), std::nullopt);
}

}  // namespace detail

// An instance of the identity, its cache in `dir`, running on `rt`.
inline Instance open_instance(runtime::Runtime& rt, auth::identity_config::IdentityConfig config,
                              const std::filesystem::path& dir, std::string device,
                              Flags flags = std::vector<std::uint8_t>{2, 5}) {
  // The order matters: the store is built on the executor, and the client is handed the registry,
  // so both are registered before it is opened. The identity source needs the finished client and
  // comes after it.
  Instance instance;
  utils::TaskExecutor executor{rt.handle()};
  instance.registry.register_inner(executor);
  auto file = std::make_shared<configuration::PersistableFileLayer>(dir / "overrides.json",
                                                                    configuration::PersistableFileLayer::Map{}, 2);
  instance.registry.register_inner(configuration::ParameterStore::create(executor, {file}, file));
  auto client = rt.handle().block_on(detail::open_client(std::move(config), instance.registry, dir));
  if (!client) detail::cannot_open(client.error().message());
  instance.client = *client;
  instance.registry.register_inner(auth::identity_source::IdentitySource(instance.client));
  instance.registry.register_inner(ProtocolVersionChooser(std::make_shared<FixedChooser>(std::move(flags))));
  instance.announce.device_name = std::move(device);
  return instance;
}

// A unit-test identity: a fresh peer key with the development certificate, which every
// unit-test instance trusts.
inline auth::identity_config::UnitTestIdentityConfig unit_test_identity(std::string app_id) {
  // The permission grants everything and is stored as CBOR bytes. The peer key is random, so two
  // calls give two different peers.
  auth::Permission all;
  all.remote_query = true;
  all.read.everything = true;
  all.write.everything = true;
  return auth::identity_config::UnitTestIdentityConfig{std::move(app_id), std::nullopt,
                                                       auth::identity_data::Permission{cbor::to_bytes(all)},
                                                       auth::keys::LocalPeerKey::random(), std::nullopt, std::nullopt};
}

}  // namespace zelto::transports::testing
