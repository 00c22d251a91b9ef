// What a replication channel runs for a session, for the tests: the unified session of the peer
// layer over the doc-sync session, and frames in the replication message format (written by the
// encoder at the version the protocol asks for, read back as the replication channel reads them).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "peer/service/session/session_test_support.h"
#include "sync_docs/session/session_test_support.h"

namespace zelto::sync_sessions_test {

using peer::service::session::testing::UnifiedStack;

using Pair = sync_docs::machine::testing::SessionPair<UnifiedStack>;
using sync_docs::machine::testing::ConnectOptions;
using sync_docs::machine::testing::Peer;
using sync_docs::machine::testing::ScopedCounters;
using sync_docs::machine::testing::Verdict;
using sync_docs::machine::testing::VirtualPump;
namespace msg = sync_docs::message;

// One doc-sync message as a side sent or handled it, with the virtual instant.
struct Seen {
  time::Instant at;
  int side = 0;
  bool sent = false;
  std::string kind;  // "Progress", "Update", ...
  // Update: the file's index, the chunk's offset and size, the file's total size.
  std::optional<std::uint64_t> index;
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
  // Progress: an Ack's index and offset, or a Nack's index; the redundancy an Ack reports.
  std::optional<std::uint64_t> decision_index;
  std::uint64_t decision_offset = 0;
  bool nack = false;
  std::optional<float> redundancy;
};

inline Seen seen(time::Instant at, int side, bool sent, const msg::DocMessage& m) {
  Seen s;
  s.at = at;
  s.side = side;
  s.sent = sent;
  s.kind = std::string(m.kind_name());
  if (const auto* u = m.get_if<msg::UpdatePayload>()) {
    s.index = u->index().value();
    s.offset = u->offset();
    s.bytes = u->data().size();
    s.total = u->total_size();
  } else if (const auto* p = m.get_if<msg::ProgressPayload>()) {
    if (const auto* ack = std::get_if<msg::AckPayload>(&p->decision)) {
      if (ack->index) s.decision_index = ack->index->value();
      s.decision_offset = ack->offset;
      if (ack->redundancy) s.redundancy = ack->redundancy->value();
    } else {
      s.nack = true;
      s.decision_index = std::get<msg::NackPayload>(p->decision).index.value();
    }
  }
  return s;
}

// Every doc-sync message of a connection, in the order the sides sent and handled them.
class Trace {
 public:
  void attach(Pair& p) {
    p.carrier->on_step([this, &p](const Pair::Carrier::Step& step) {
      steps.push_back(seen(p.pump.now(), step.side, step.sent, step.message));
    });
  }
  std::vector<Seen> of(int side, bool sent, std::string_view kind) const {
    std::vector<Seen> out;
    for (const auto& s : steps) {
      if (s.side == side && s.sent == sent && s.kind == kind) out.push_back(s);
    }
    return out;
  }
  // The first chunk of each file `side` sent, in order.
  std::vector<Seen> files_sent(int side) const {
    std::vector<Seen> out;
    for (const auto& s : of(side, true, "Update")) {
      if (out.empty() || out.back().index != s.index) out.push_back(s);
    }
    return out;
  }
  std::vector<Seen> steps;
};

inline std::string describe(const std::vector<Seen>& steps) {
  std::string out;
  for (const auto& s : steps) {
    out += (s.side == 0 ? "a " : "b ") + std::string(s.sent ? "sent " : "got ") + s.kind;
    if (s.index) out += " i=" + std::to_string(*s.index) + " o=" + std::to_string(s.offset) + "/" + std::to_string(s.total);
    if (s.decision_index) out += std::string(s.nack ? " nack " : " ack ") + std::to_string(*s.decision_index) + "@" +
                                 std::to_string(s.decision_offset);
    out += "\n";
  }
  return out;
}

inline constexpr std::string_view kResets = "zelto.replication.session_resets";
inline constexpr std::string_view kErrorsSend = "zelto.replication.session_errors_send";
inline constexpr std::string_view kErrorsRecv = "zelto.replication.session_errors_recv";

}  // namespace zelto::sync_sessions_test
