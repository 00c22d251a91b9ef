// Random writes on both peers (inserts, updates, deletes and counter changes on a handful of
// documents) interleaved with update files in random directions: once both have nothing left to
// send, the two stores hold the same documents.
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include "sync_docs/update/update_test_support.h"

namespace zelto::sync_docs::update::testing {
namespace {

using protocol::ProtocolVersion;

const std::vector<std::string> kCollsProperty{"cars"};

// The order matters twice in describe: the value indexes kNames, and everything before StepAtoB
// counts as a write.
enum class Op : std::uint8_t { Put, Remove, Count, StepAtoB, StepBtoA };

struct Action {
  Op op;
  bool on_b;  // writes only
  int doc;    // 0..3
  int value;  // Put: field value; Count: the amount
};

// Turns a history into one line for failure messages: a Put of -1 to document 2 on B reads
// "put@b:d2=-1 ", while an exchange prints just "a->b ", since its other fields mean nothing.
std::string describe(const std::vector<Action>& actions) {
  static constexpr const char* kNames[] = {"put", "remove", "count", "a->b", "b->a"};
  std::string out;
  for (const auto& a : actions) {
    out += kNames[static_cast<int>(a.op)];
    if (a.op < Op::StepAtoB) out += std::string(a.on_b ? "@b" : "@a") + ":d" + std::to_string(a.doc) + "=" + std::to_string(a.value);
    out += " ";
  }
  return out;
}

RC_GTEST_PROP(SyncUpdatesProperty, RandomHistoriesConverge, ()) {
  // The length is drawn first, 1 to 9 because inRange leaves out its upper bound, then that many
  // actions. Put is listed twice, so it comes up in two draws of six. Values run from -3 to 3, so
  // counter amounts can be zero or negative.
  const auto actions = *rc::gen::container<std::vector<Action>>(
      *rc::gen::inRange(1, 10),
      rc::gen::build<Action>(rc::gen::set(&Action::op, rc::gen::element(Op::Put, Op::Put, Op::Remove, Op::Count,
                                                                         Op::StepAtoB, Op::StepBtoA)),
                             rc::gen::set(&Action::on_b, rc::gen::arbitrary<bool>()),
                             rc::gen::set(&Action::doc, rc::gen::inRange(0, 4)),
                             rc::gen::set(&Action::value, rc::gen::inRange(-3, 4))));
  RC_TAG(actions.size());
  TwoSides s;
  Subscriptions sa, sb;
  sa.subscribe("cars");
  sb.subscribe("cars");
  Session a(s.a, sa, ProtocolVersion::V27), b(s.b, sb, ProtocolVersion::V27);
  RC_ASSERT(a.ok() && b.ok());
  for (const auto& act : actions) {
    Side& side = act.on_b ? s.b : s.a;
    // Just four ids, shared by both sides, so that even short histories often write one document
    // on both peers.
    const std::string id = "d" + std::to_string(act.doc);
    switch (act.op) {
      case Op::Put: side.put("cars", id, R"({"v":)" + std::to_string(act.value) + "}"); break;
      case Op::Remove: side.remove("cars", id); break;
      case Op::Count: side.count("cars", id, "n", act.value); break;
      // Writes made since the last exchange stay unknown to the other side, which is what makes
      // them concurrent.
      case Op::StepAtoB: RC_ASSERT(exchange_one(a, b).has_value()); break;
      case Op::StepBtoA: RC_ASSERT(exchange_one(b, a).has_value()); break;
    }
  }
  auto log = converge(a, b);
  for (const auto& e : log) {
    // Other log entries, a nack included, do not fail the run here; the comparison of the stores
    // below has to catch their effect.
    if (e.find("error") != std::string::npos || e == "no convergence") RC_FAIL(e + " after " + describe(actions));
  }
  const auto at_a = s.a.dump(kCollsProperty);
  const auto at_b = s.b.dump(kCollsProperty);
  if (at_a != at_b) RC_FAIL("stores differ after " + describe(actions));
}

}  // namespace
}  // namespace zelto::sync_docs::update::testing
