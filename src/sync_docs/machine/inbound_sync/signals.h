#pragma once
// The one datum the outbound side shares with the inbound side: whether a Progress message must
// go out now (the outbound side asks for one when its update creation needs the remote to move).
#include <atomic>
#include <memory>
#include <utility>

#include "sync_docs/protocol/version.h"

namespace zelto::sync_docs::machine::inbound_sync {

struct SignalState {
  explicit SignalState(protocol::ProtocolVersion v) : protocol(v) {}
  protocol::ProtocolVersion protocol;
  std::atomic<bool> should_force_progress{false};
};

// The inbound side's end: reads and clears the flag.
class InboundSyncSignals {
 public:
  explicit InboundSyncSignals(std::shared_ptr<SignalState> s) : s_(std::move(s)) {}
  bool should_force_progress() const { return s_->should_force_progress.load(std::memory_order_acquire); }
  void clear_should_force_progress() const { s_->should_force_progress.store(false, std::memory_order_seq_cst); }

 private:
  std::shared_ptr<SignalState> s_;
};

// The outbound side's end: raises the flag.
class InboundSyncSignaller {
 public:
  explicit InboundSyncSignaller(std::shared_ptr<SignalState> s) : s_(std::move(s)) {}
  // Up to V25 a Progress without a decision cannot be sent, so the request is warned about
  // (it is still raised: the next Progress then carries the inbound side's own decision).
  void force_progress_message() const;

 private:
  std::shared_ptr<SignalState> s_;
};

// A fresh pair over one cleared flag.
std::pair<InboundSyncSignals, InboundSyncSignaller> signaller(protocol::ProtocolVersion version);

}  // namespace zelto::sync_docs::machine::inbound_sync
