#include "peer/subsystems/observability.h"

#include "logging/panic.h"
#include "peer/app/application.h"

namespace zelto::peer::subsystems {

ObservabilitySubsystem ObservabilitySubsystem::new_lume_peer(service_registry::ServiceRegistry registry,
                                                             const std::shared_ptr<app::Application>& app,
                                                             const std::string& peer_id) {
  if (!app) return ObservabilitySubsystem(std::nullopt);
  auto store = app->store("start the lume peer info publisher");
  if (!store) return ObservabilitySubsystem(std::nullopt);
  auto publisher = lume_peer_info::publish::LumePeerInfoPublisher::start(std::move(registry), (*store)->retain(), peer_id);
  // A peer id's text is always a document id.
  if (!publisher) zelto::panic("lume peer info publisher");
  return ObservabilitySubsystem(std::move(*publisher));
}

runtime::Task<shutdown::Residue> ObservabilitySubsystem::shutdown() const {
  if (!publisher_) co_return shutdown::Residue();
  co_return co_await publisher_->shutdown();
}

}  // namespace zelto::peer::subsystems
