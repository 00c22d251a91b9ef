#include "peer/subsystems/mesh/virt_ends.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mesh_topology/manager/test_peers.h"
#include "time/virtual_time.h"

namespace zelto::peer::subsystems::mesh {
namespace {

using mesh_topology::manager::test_peers::key_of;

// A protocol that runs until its connection is asked to end locally.
class UntilShutdown final : public multiplexer::VirtProtocol {
 public:
  runtime::Task<void> run_phys(multiplexer::VirtTaskParts parts) override { (void)co_await parts.local_shutdown.recv(); }
};

class Accepting final : public multiplexer::VirtAcceptor {
 public:
  runtime::Task<std::unique_ptr<multiplexer::VirtProtocol>> accept(std::string, multiplexer::ProtocolVersion,
                                                                   multiplexer::RawProtocolFlags) override {
    co_return std::make_unique<UntilShutdown>();
  }
};

// The virtual connections of one application to one peer, each started by the wrapped acceptor
// and ended locally or by dropping its task.
class VirtEndsTest : public ::testing::Test {
 protected:
  VirtEndsTest() {
    auto [tx, rx] = runtime::mpsc::unbounded_channel<VirtEvent>();
    events_rx.emplace(std::move(rx));
    acceptor = report_virtual_conn_ends(std::make_unique<Accepting>(), std::move(tx));
  }
  ~VirtEndsTest() override {
    for (auto& [_, c] : running) c.task.abort();
    vt.run_until_idle();
  }

  struct Running {
    runtime::oneshot::Sender<multiplexer::Unit> end;
    runtime::JoinHandle<void> task;
  };

  void start(const std::string& app, std::uint8_t peer) {
    auto protocol = vt.run(acceptor->accept(app, 15, {}));
    ASSERT_NE(protocol, nullptr);
    auto [cmd_tx, cmd_rx] = runtime::mpsc::unbounded_channel<multiplexer::VirtEvent>();
    auto [local_tx, local_rx] = runtime::oneshot::channel<multiplexer::Unit>();
    auto [repo_tx, repo_rx] = runtime::oneshot::channel<multiplexer::Unit>();
    multiplexer::VirtTaskParts parts{nullptr, std::move(cmd_rx), std::move(local_rx), std::move(repo_rx), nullptr,
                                     app,     multiplexer::PeerId{key_of(peer)}, std::nullopt};
    auto task = vt.spawn("virtual_connection", [](std::unique_ptr<multiplexer::VirtProtocol> p,
                                                  multiplexer::VirtTaskParts parts) -> runtime::Task<void> {
      co_await p->run_phys(std::move(parts));
    }(std::move(protocol), std::move(parts)));
    running.emplace(std::pair{app, peer}, Running{std::move(local_tx), std::move(task)});
    vt.run_until_idle();
  }

  // The peers whose every virtual connection ended, in the order the mesh heard of them.
  std::vector<base::PeerPubkey> destroyed() {
    vt.run_until_idle();
    while (auto e = events_rx->try_recv()) {
      const auto* d = std::get_if<VirtualConnDestroyed>(&*e);
      if (d == nullptr) ADD_FAILURE() << "only ends are reported here";
      else heard.push_back(d->peer);
    }
    return heard;
  }

  time::VirtualTime vt;
  std::optional<runtime::mpsc::Receiver<VirtEvent>> events_rx;
  std::unique_ptr<multiplexer::VirtAcceptor> acceptor;
  std::map<std::pair<std::string, std::uint8_t>, Running> running;
  std::vector<base::PeerPubkey> heard;
};

TEST_F(VirtEndsTest, APeerIsReportedGoneOnlyWhenItsLastVirtualConnectionEnds) {
  enum class Op { Start, End, Drop };
  struct Step {
    Op op;
    const char* app;
    std::uint8_t peer;
    // Every peer reported gone so far.
    std::vector<std::uint8_t> destroyed;
  };
  const Step steps[] = {
      // Two applications connected to peer 1: the end of one leaves the peer connected.
      {Op::Start, "notes", 1, {}},
      {Op::Start, "photos", 1, {}},
      {Op::End, "notes", 1, {}},
      {Op::End, "photos", 1, {1}},
      // A peer that comes back is counted afresh; another peer's connections count apart.
      {Op::Start, "notes", 1, {1}},
      {Op::Start, "notes", 2, {1}},
      {Op::End, "notes", 2, {1, 2}},
      // A task dropped before it returns gives its place back as well.
      {Op::Start, "photos", 1, {1, 2}},
      {Op::Drop, "notes", 1, {1, 2}},
      {Op::Drop, "photos", 1, {1, 2, 1}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(s.op) << " " << s.app << " " << int(s.peer));
    const std::pair<std::string, std::uint8_t> key{s.app, s.peer};
    switch (s.op) {
      case Op::Start:
        start(s.app, s.peer);
        break;
      case Op::End:
        ASSERT_TRUE(std::move(running.at(key).end).send(multiplexer::Unit{}).has_value());
        vt.run_until_idle();
        EXPECT_TRUE(running.at(key).task.is_finished());
        running.erase(key);
        break;
      case Op::Drop:
        running.at(key).task.abort();
        running.erase(key);
        break;
    }
    std::vector<base::PeerPubkey> expected;
    for (auto p : s.destroyed) expected.push_back(key_of(p));
    EXPECT_EQ(destroyed(), expected);
  }
}

}  // namespace
}  // namespace zelto::peer::subsystems::mesh
