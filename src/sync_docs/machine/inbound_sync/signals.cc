#include "sync_docs/machine/inbound_sync/signals.h"

#include "logging/log.h"
#include "sync_docs/machine/gates.h"

namespace zelto::sync_docs::machine::inbound_sync {
namespace {
constexpr std::string_view kTarget = "zelto_sync_docs::machine::inbound_sync";
}  // namespace

void InboundSyncSignaller::force_progress_message() const {
  if (!gates::kNoDecisionProgress.allows(s_->protocol)) {
    ZLOG_WARN(kTarget, "forcing progress message in a protocol version that doesn't support no-decision progress",
              logging::field("protocol", protocol::to_string(s_->protocol)));
  }
  s_->should_force_progress.store(true, std::memory_order_seq_cst);
}

std::pair<InboundSyncSignals, InboundSyncSignaller> signaller(protocol::ProtocolVersion version) {
  auto s = std::make_shared<SignalState>(version);
  return {InboundSyncSignals(s), InboundSyncSignaller(s)};
}

}  // namespace zelto::sync_docs::machine::inbound_sync
