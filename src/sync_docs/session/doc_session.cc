#include "sync_docs/session/doc_session.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "logging/log.h"
#include "sync_docs/diagnostics/metrics.h"

namespace zelto::sync_docs::session {
namespace {

namespace dm = diagnostics::metrics;

}  // namespace

std::string_view message_type_label(const message::DocMessage& message) noexcept {
  struct Label {
    std::string_view operator()(const message::ProgressPayload&) const { return "progress"; }
    std::string_view operator()(const message::UpdatePayload&) const { return "update"; }
    std::string_view operator()(const message::UpdateCanceledPayload&) const { return "update_canceled"; }
    std::string_view operator()(const message::ResetPayload&) const { return "reset"; }
    std::string_view operator()(const message::DisablePayload&) const { return "disable"; }
  };
  return std::visit(Label{}, message.variant());
}

std::size_t message_budget(std::size_t size_limit) noexcept { return std::max<std::size_t>(size_limit, 1024) - 256; }

void trace_protocol_message(const message::DocMessage&, TraceDirection, protocol::ProtocolVersion) {}

void DocSession::record_completion(std::string_view reason) {
  dm::SESSIONS_COMPLETED.with_labels({dm::Label("reason", std::string(reason))}).increment(1);
}

void DocSession::record_bytes_sent(std::string_view transport, std::uint64_t bytes) {
  dm::BYTES_SENT.with_labels({dm::Label("transport", std::string(transport))}).record(static_cast<double>(bytes));
}

// The machine lands with the state machine's branch; until then a session is made but fails
// every call.
struct DocSession::State {};

void DocSession::StateDeleter::operator()(State* state) const noexcept { delete state; }

DocSession::DocSession(std::unique_ptr<State, StateDeleter> state) : state_(std::move(state)) {}
DocSession::DocSession(DocSession&&) noexcept = default;
DocSession& DocSession::operator=(DocSession&&) noexcept = default;
DocSession::~DocSession() = default;

runtime::Task<error::Result<DocSession>> DocSession::create(engine::DocSessionContext,
                                                            std::unique_ptr<index_generator::IndexGenerator>,
                                                            std::string) {
  dm::SESSIONS_STARTED.increment(1);
  co_return DocSession(std::unique_ptr<State, StateDeleter>(new State()));
}

runtime::Task<bool> DocSession::becomes_ready() { co_return true; }

runtime::Task<DocSession::MessageResult> DocSession::get_next_message(std::size_t) {
  co_return std::unexpected(error::DocsMachineError::poisoned());
}

runtime::Task<DocSession::ReceiveResult> DocSession::receive_message(message::DocMessage) {
  co_return std::unexpected(error::DocsMachineError::poisoned());
}

machine::Readiness DocSession::readiness() const { return machine::Ready{}; }

std::string DocSession::debug() const { return "DocSession"; }

}  // namespace zelto::sync_docs::session
