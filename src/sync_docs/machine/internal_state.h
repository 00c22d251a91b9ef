#pragma once
// What every non-terminal state of a session's machine carries and hands to the next state.
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "sync_docs/documents_peer/documents_peer.h"
#include "sync_docs/error/error.h"
#include "sync_docs/index_generator/index_generator.h"
#include "sync_docs/protocol/version.h"

namespace zelto::sync_docs::machine {

struct DocsMachineInternalState {
  protocol::ProtocolFlags local_flags;
  protocol::ProtocolFlags remote_flags;
  // The caller's opaque handle, passed through untouched.
  std::shared_ptr<const void> caller_handle;
  documents_peer::DocumentsPeer documents_peer;
  service_registry::ServiceRegistry registry;
  // The `transport` label of the bytes-sent histogram.
  std::string transport_label = "unknown";
  protocol::ProtocolVersion protocol_version;
  // Consecutive resets, saturating; back to 0 once a diff-bearing update was applied.
  std::uint32_t consecutive_resets = 0;
  std::unique_ptr<index_generator::IndexGenerator> index_generator;

  // Clears the claimed session storage (metadata and update files), then stores the last-seen
  // time and the protocol meta of this session in one committed transaction.
  runtime::Task<error::Result<void>> reset();

  // "Inner { protocol: V27 }": nothing else of the state is printed.
  std::string debug() const;
};

}  // namespace zelto::sync_docs::machine
