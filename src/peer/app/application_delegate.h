#pragma once
// The interface through which the application repository builds its applications and asks them
// about their protocol flags. A Lume Peer's delegate is the single-app builder.
#include <expected>
#include <memory>
#include <string>

#include "crdt/document/version.h"
#include "runtime/task.h"
#include "shutdown/shutdown.h"
#include "sync_docs/protocol/chooser.h"
#include "sync_docs/protocol/version.h"
#include "types/error.h"

namespace zelto::peer::app {

class Application;

using sync_docs::protocol::ChooserError;
using sync_docs::protocol::ProtocolFlags;
template <class T>
using FlagResult = std::expected<T, ChooserError>;

class ApplicationDelegate : public shutdown::Shutdown {
 public:
  // Builds the application of `app_id`. `self` is the delegate as the application keeps it: weakly,
  // so that an application never keeps its delegate (and with it the repository's parts) alive.
  virtual runtime::Task<std::expected<std::shared_ptr<Application>, types::ZeltoError>> build(
      std::string app_id, std::weak_ptr<const ApplicationDelegate> self) const = 0;

  // The application's active protocol flags.
  virtual runtime::Task<FlagResult<ProtocolFlags>> active_flags(std::shared_ptr<Application> app) const = 0;
  // Whether a remote peer's flags require the application to adopt a flag before it syncs with it.
  virtual runtime::Task<FlagResult<bool>> should_perform_blocking_upgrade(std::shared_ptr<Application> app,
                                                                          ProtocolFlags remote) const = 0;
  // Adopts the remote's infecting flags that the application lacks.
  virtual runtime::Task<FlagResult<void>> perform_blocking_upgrade(std::shared_ptr<Application> app,
                                                                   ProtocolFlags remote) const = 0;
  // The CRDT document version the application's local writes produce.
  virtual runtime::Task<FlagResult<crdt::CRDTVersion>> current_crdt_version(std::shared_ptr<Application> app) const = 0;
};

}  // namespace zelto::peer::app
