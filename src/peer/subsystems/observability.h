// The peer's observability: the publisher that keeps this device's information document current,
// and the handler that answers the remote file requests written into that document.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "lume_peer_info/publisher.h"
#include "peer/remote_files/handler.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "shutdown/residue.h"

namespace zelto::peer::app {
class Application;
}

namespace zelto::peer::subsystems {

class ObservabilitySubsystem {
 public:
  // Starts the publisher over the application's store, under the local peer id's full text, and,
  // given a working directory for the produced files, the remote file request handler.
  static runtime::Task<ObservabilitySubsystem> new_lume_peer(service_registry::ServiceRegistry registry,
                                                             std::shared_ptr<app::Application> app, std::string peer_id,
                                                             std::optional<std::filesystem::path> working_directory);

  // Nothing runs once shut down (or when the application's store had already gone).
  const lume_peer_info::publish::LumePeerInfoPublisher* lume_peer_info_publisher() const {
    return publisher_ ? &*publisher_ : nullptr;
  }

  [[nodiscard]] runtime::Task<shutdown::Residue> shutdown() const;

 private:
  ObservabilitySubsystem(std::optional<lume_peer_info::publish::LumePeerInfoPublisher> publisher,
                         std::optional<remote_files::RemoteFileRequestHandler> remote_files)
      : publisher_(std::move(publisher)), remote_files_(std::move(remote_files)) {}
  std::optional<lume_peer_info::publish::LumePeerInfoPublisher> publisher_;
  std::optional<remote_files::RemoteFileRequestHandler> remote_files_;
};

}  // namespace zelto::peer::subsystems
