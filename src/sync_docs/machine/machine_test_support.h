// Two session machines over the two peers of the update tests (update/update_test_support.h):
// A and B, each with its documents peer, driven in the peer's own runtime, exchanging messages
// directly. Header-only: the tests of the machine's folders share it.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logging/test_sink.h"
#include "metrics/test_support.h"
#include "sync_docs/index_generator/index_generator.h"
#include "sync_docs/machine/docs_machine.h"
#include "sync_docs/machine/internal_state.h"
#include "sync_docs/update/update_test_support.h"

namespace zelto::sync_docs::machine::testing {

using update::testing::Side;
using update::testing::Subscriptions;
using update::testing::TwoSides;
using MachineResult = std::expected<std::optional<message::DocMessage>, error::DocsMachineError>;

// The internal state of one side's session with the other, over a new documents peer.
inline DocsMachineInternalState internal_state(Side& side, Subscriptions& subs, protocol::ProtocolVersion version,
                                               std::uint64_t seed) {
  update::testing::Session session(side, subs, version);
  EXPECT_TRUE(session.ok());
  return DocsMachineInternalState{
      .local_flags = protocol::ProtocolFlags{protocol::ProtocolFlag::Ds509Fix},
      .remote_flags = protocol::ProtocolFlags{protocol::ProtocolFlag::Ds509Fix},
      .caller_handle = nullptr,
      .documents_peer = std::move(session.peer()),
      .registry = side.registry,
      .transport_label = "test",
      .protocol_version = version,
      .consecutive_resets = 0,
      .index_generator = std::make_unique<index_generator::RngIndexGenerator>(
          std::array<std::uint64_t, 4>{seed, seed + 1, seed + 2, seed + 3}),
  };
}

using logging::LogCapture;
using metrics::testing::MetricsCapture;

// One side's machine in that side's runtime.
struct Driven {
  Side& side;
  std::optional<DocsMachine> machine;

  MachineResult next(std::size_t budget = 64 * 1024) { return side.run(machine->next_message(budget)); }
  std::expected<void, error::DocsMachineError> receive(message::DocMessage m) {
    return side.run(machine->receive_message(std::move(m)));
  }
  std::string_view state() const { return machine->state_name(); }
};

// A and B with machines of one protocol version; `start` creates both.
class MachinePair {
 public:
  explicit MachinePair(protocol::ProtocolVersion version) : version_(version) {
    peers.a.inst.set("data_sync_enabled", true);
    peers.b.inst.set("data_sync_enabled", true);
  }

  void start() {
    a.machine = create(peers.a, subs_a, 11);
    b.machine = create(peers.b, subs_b, 22);
  }
  std::optional<DocsMachine> create(Side& side, Subscriptions& subs, std::uint64_t seed) {
    auto created = side.run(DocsMachine::create(internal_state(side, subs, version_, seed)));
    EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().message());
    if (!created) return std::nullopt;
    return std::move(*created);
  }

  // Each side's first Progress to the other: both machines then sync.
  void negotiate() {
    auto pa = a.next();
    auto pb = b.next();
    ASSERT_TRUE(pa && *pa && pb && *pb);
    ASSERT_TRUE(a.receive(std::move(**pb)));
    ASSERT_TRUE(b.receive(std::move(**pa)));
    ASSERT_EQ(a.state(), "Syncing");
    ASSERT_EQ(b.state(), "Syncing");
  }

  // Messages from `from` to `to` until `from` has nothing more to say, at most `max` of them;
  // how many went.
  int pump(Driven& from, Driven& to, int max = 16) {
    for (int i = 0; i < max; ++i) {
      if (!is_ready(from.machine->readiness())) return i;
      auto m = from.next();
      EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
      if (!m || !*m) return i;
      auto r = to.receive(std::move(**m));
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
      if (!r) return i;
    }
    return max;
  }
  // Both directions in turn until neither sends, at most `rounds` rounds.
  void settle(int rounds = 12) {
    for (int i = 0; i < rounds; ++i) {
      if (pump(a, b) + pump(b, a) == 0) return;
    }
    ADD_FAILURE() << "the machines did not settle";
  }

  protocol::ProtocolVersion version() const { return version_; }

  TwoSides peers;
  Subscriptions subs_a, subs_b;
  Driven a{peers.a, std::nullopt};
  Driven b{peers.b, std::nullopt};

 private:
  protocol::ProtocolVersion version_;
};

}  // namespace zelto::sync_docs::machine::testing
