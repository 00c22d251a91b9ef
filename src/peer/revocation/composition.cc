/*
 * Wires one storage into both users of revocation data: the running service, which fills it from
 * peers, and the handshake checker, which consults it. Sharing the storage is what lets an entry
 * learned over a channel count for later connections. The registry must already hold the parameter
 * store, the identity source and the task executor when this is called.
 */
#include "peer/revocation/composition.h"

#include <algorithm>
#include <string>
#include <utility>

#include "auth/identity_source.h"
#include "auth/revocation/checker.h"
#include "auth/x509/revocation_checker.h"
#include "configuration/store.h"
#include "configuration/types.h"
#include "logging/log.h"
#include "utils/task_executor.h"

namespace zelto::peer::revocation {

namespace ar = auth::revocation;

std::shared_ptr<RevocationService> start_for_lume_peer(const service_registry::ServiceRegistry& registry,
                                                       const std::shared_ptr<app::Application>& app,
                                                       const std::shared_ptr<channels::ChannelRepo>& repo,
                                                       const transports::MeshStateTracker& mesh_state) {
  ZLOG_INFO(kRevocationTarget, "Initializing revocation service for Lume Peer");
  auto params = registry.get<configuration::ParameterStore>();
  auto identity = registry.get<auth::identity_source::IdentitySource>();
  auto executor = registry.get<utils::TaskExecutor>();
  const std::size_t cache_max_size = params->get<configuration::Usize>("revocation_cache_max_size").value;

  // Reached through a weak reference, as presence reaches it: the storage never keeps a closed
  // instance's store alive.
  std::weak_ptr<app::Application> weak_app = app;
  // Runs when the storage asks for its store, not here. A closed instance or a refused store comes
  // back as error text for the storage to handle.
  ar::StoreSource source = [weak_app]() -> std::expected<lume_peer_store::lume_peer_store::LumePeerStore, std::string> {
    auto strong = weak_app.lock();
    if (!strong) return std::unexpected(std::string("the instance was closed"));
    auto guard = strong->store("revocation cache");
    if (!guard) return std::unexpected(guard.error().message());
    // The guard ends with this call, so the caller gets a retained store and not a borrowed one.
    return (*guard)->retain();
  };
  auto storage = std::make_shared<const ar::LumePeerStorage>(std::move(source), cache_max_size);

  const time::Duration interval =
      configuration::to_duration(params->get<configuration::Seconds>("revocation_lp_periodic_getdiff_interval_secs"));
  // The configuration puts its default in place of a period of zero; said here, where the
  // parameter is read.
  if (interval <= time::Duration::zero()) {
    ZLOG_WARN(kRevocationTarget, "revocation_lp_periodic_getdiff_interval_secs is 0; using 600 seconds");
  }
  // The local key is a copy taken now, whereas the trusted keys stay a watch receiver, so later
  // changes of trust can reach running tasks.
  RevocationServiceConfig config{
      .executor = *executor,
      .app_id = (*identity)->app_id(),
      .local_peer = *(*identity)->peer_public_key().borrow(),
      .periodic_getdiff_interval = interval,
      .channel_repo = repo,
      .trusted_keys = std::make_shared<const runtime::watch::Receiver<std::vector<auth::keys::RemotePeerKey>>>(
          (*identity)->in_band_verifying_keys()),
      .params = *params,
      .query_limit = params->get<std::uint32_t>("revocation_query_limit"),
      .role = RevocationRole::LumePeer,
  };
  auto service = RevocationService::start(std::move(config), storage, mesh_state.subscribe());
  // Comes after start, because the channel service is obtained from the running service.
  repo->register_service(channels::kRevocationServiceId, service->channel_service());

  auto checker = std::make_shared<const ar::LumePeerRevocationChecker>(storage);
  // The registry arrives by const reference, so the registration goes through a copy of it.
  service_registry::ServiceRegistry services = registry;
  auto registered = services.register_service(
      auth::revocation_checker::RevocationCheckerService(std::move(checker), *params));
  // A refused registration is logged and no more: the service is already running and is still
  // returned.
  if (!registered) {
    ZLOG_WARN(kRevocationTarget,
              "RevocationCheckerService already registered: " + std::string(registered.error().message()));
  }
  ZLOG_INFO(kRevocationTarget, "Revocation service initialized with cache and registered");
  return service;
}

}  // namespace zelto::peer::revocation
