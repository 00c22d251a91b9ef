// The peer's observability: the publisher that keeps this device's information document current.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "lume_peer_info/publisher.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "shutdown/residue.h"

namespace zelto::peer::app {
class Application;
}

namespace zelto::peer::subsystems {

class ObservabilitySubsystem {
 public:
  // Starts the publisher over the application's store, under the local peer id's full text.
  static ObservabilitySubsystem new_lume_peer(service_registry::ServiceRegistry registry,
                                              const std::shared_ptr<app::Application>& app, const std::string& peer_id);

  // Nothing runs once shut down (or when the application's store had already gone).
  const lume_peer_info::publish::LumePeerInfoPublisher* lume_peer_info_publisher() const {
    return publisher_ ? &*publisher_ : nullptr;
  }

  [[nodiscard]] runtime::Task<shutdown::Residue> shutdown() const;

 private:
  explicit ObservabilitySubsystem(std::optional<lume_peer_info::publish::LumePeerInfoPublisher> publisher)
      : publisher_(std::move(publisher)) {}
  std::optional<lume_peer_info::publish::LumePeerInfoPublisher> publisher_;
};

}  // namespace zelto::peer::subsystems
