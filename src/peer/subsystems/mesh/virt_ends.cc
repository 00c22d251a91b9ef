/*
 * Wraps an acceptor so that each protocol it hands out is counted by peer while it runs, and sends
 * an event when a peer's count returns to zero. Acceptor and protocols share one LiveVirtualConns;
 * run_phys raises the count, and a guard in its frame lowers it on return, exception or
 * destruction.
 */
#include "peer/subsystems/mesh/virt_ends.h"

#include <utility>

#include "logging/panic.h"

namespace zelto::peer::subsystems::mesh {

void LiveVirtualConns::started(const base::PeerPubkey& peer) {
  std::lock_guard lock(mutex_);
  ++running_[peer];
}

void LiveVirtualConns::ended(const base::PeerPubkey& peer) {
  std::lock_guard lock(mutex_);
  auto it = running_.find(peer);
  if (it == running_.end() || it->second == 0) zelto::panic("a virtual connection ended that never started");
  // With two connections running, the first end takes the count from 2 to 1 and stops here; the
  // second takes it to 0, drops the entry and sends. Entries left in the map therefore stand at 1
  // or more.
  if (--it->second > 0) return;
  running_.erase(it);
  (void)events_.try_send(VirtEvent{VirtualConnDestroyed{peer}});
}

namespace {

class ReportingProtocol final : public multiplexer::VirtProtocol {
 public:
  ReportingProtocol(std::unique_ptr<multiplexer::VirtProtocol> inner, std::shared_ptr<LiveVirtualConns> live)
      : inner_(std::move(inner)), live_(std::move(live)) {}

  runtime::Task<void> run_phys(multiplexer::VirtTaskParts parts) override {
    // A guard, so that a task dropped mid-run still gives its place back: a count left behind
    // would keep the peer in the mesh state for good.
    struct Running {
      std::shared_ptr<LiveVirtualConns> live;
      base::PeerPubkey peer;
      ~Running() { live->ended(peer); }
    };
    // Counted before the guard exists, so that the guard's ended has its started; the key is read
    // here, ahead of the statement that moves parts away.
    live_->started(parts.peer.key);
    Running running{live_, parts.peer.key};
    co_await inner_->run_phys(std::move(parts));
  }

 private:
  std::unique_ptr<multiplexer::VirtProtocol> inner_;
  std::shared_ptr<LiveVirtualConns> live_;
};

class ReportingAcceptor final : public multiplexer::VirtAcceptor {
 public:
  ReportingAcceptor(std::unique_ptr<multiplexer::VirtAcceptor> inner, std::shared_ptr<LiveVirtualConns> live)
      : inner_(std::move(inner)), live_(std::move(live)) {}

  runtime::Task<std::unique_ptr<multiplexer::VirtProtocol>> accept(std::string app_name,
                                                                   multiplexer::ProtocolVersion version,
                                                                   multiplexer::RawProtocolFlags remote_flags) override {
    auto protocol = co_await inner_->accept(std::move(app_name), version, std::move(remote_flags));
    // A null protocol is passed on as it is and never counted, since counting begins in run_phys,
    // not at acceptance.
    if (!protocol) co_return nullptr;
    co_return std::make_unique<ReportingProtocol>(std::move(protocol), live_);
  }
  runtime::Task<shutdown::Residue> shutdown() override { return inner_->shutdown(); }

 private:
  std::unique_ptr<multiplexer::VirtAcceptor> inner_;
  std::shared_ptr<LiveVirtualConns> live_;
};

}  // namespace

std::unique_ptr<multiplexer::VirtAcceptor> report_virtual_conn_ends(std::unique_ptr<multiplexer::VirtAcceptor> inner,
                                                                    runtime::mpsc::Sender<VirtEvent> events) {
  return std::make_unique<ReportingAcceptor>(std::move(inner), std::make_shared<LiveVirtualConns>(std::move(events)));
}

}  // namespace zelto::peer::subsystems::mesh
