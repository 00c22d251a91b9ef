#pragma once
// One doc-sync session with one remote peer, as its carrier drives it from one task: wait until
// it has something to send, take the next message, hand over every message that arrives. The
// session wraps the state machine and the documents-event notifier and adds what belongs around
// every call: the tracing span, the failure handling of the machine, the message and byte
// metrics, the data-sync switch and the optional protocol trace.
//
// becomes_ready may be abandoned at any suspension point (a received message won the race): what
// it already handed to the machine or cleared stays so. Abandoning get_next_message or
// receive_message half-way leaves the session failed.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/task.h"
#include "sync_docs/engine/doc_sync.h"
#include "sync_docs/error/error.h"
#include "sync_docs/error/machine_error.h"
#include "sync_docs/index_generator/index_generator.h"
#include "sync_docs/machine/readiness.h"
#include "sync_docs/message/doc_message.h"
#include "sync_docs/protocol/version.h"

namespace zelto::sync_docs::session {

// The "type" label of the message counters: "progress", "update", "update_canceled", "reset",
// "disable".
std::string_view message_type_label(const message::DocMessage& message) noexcept;

// The bytes a message of at most `size_limit` bytes leaves for the message itself:
// max(size_limit, 1024) - 256.
std::size_t message_budget(std::size_t size_limit) noexcept;

enum class TraceDirection : std::uint8_t { Sent, Received };

// Where the protocol trace of a session's messages goes when "enable_doc_sync_protocol_trace" is
// on: to the installed tracer, or to the log when none is installed.
void trace_protocol_message(const message::DocMessage& message, TraceDirection direction,
                            protocol::ProtocolVersion version);
using ProtocolTracer =
    std::function<void(const message::DocMessage&, TraceDirection, protocol::ProtocolVersion)>;
// Installs the process's tracer (an empty one records nothing); the previous one is returned.
ProtocolTracer set_protocol_tracer(ProtocolTracer tracer);

class DocSession {
 public:
  using MessageResult = std::expected<std::optional<message::DocMessage>, error::DocsMachineError>;
  using ReceiveResult = std::expected<void, error::DocsMachineError>;

  // Builds the machine over the context (resuming what earlier sessions stored, or starting
  // afresh where that cannot be resumed). `transport_label` names the carrier in the bytes-sent
  // histogram ("channel", "ovl").
  static runtime::Task<error::Result<DocSession>> create(engine::DocSessionContext context,
                                                          std::unique_ptr<index_generator::IndexGenerator> index_generator,
                                                          std::string transport_label);

  DocSession(DocSession&&) noexcept;
  DocSession& operator=(DocSession&&) noexcept;
  ~DocSession();

  // Waits until the session has something to send: true. False at once when only a received
  // message can change that. A notifier that closed fails the session (true: the next
  // get_next_message reports it).
  runtime::Task<bool> becomes_ready();

  // The next message to send within `size_limit` bytes, or nothing.
  runtime::Task<MessageResult> get_next_message(std::size_t size_limit);

  runtime::Task<ReceiveResult> receive_message(message::DocMessage message);

  machine::Readiness readiness() const;

  // The machine's text form.
  std::string debug() const;

  // "zelto.replication.sessions_completed" under "reason".
  static void record_completion(std::string_view reason);
  // "zelto.replication.bytes_sent" under "transport".
  static void record_bytes_sent(std::string_view transport, std::uint64_t bytes);

 private:
  struct State;
  struct StateDeleter {
    void operator()(State* state) const noexcept;
  };
  explicit DocSession(std::unique_ptr<State, StateDeleter> state);

  std::unique_ptr<State, StateDeleter> state_;
};

}  // namespace zelto::sync_docs::session
