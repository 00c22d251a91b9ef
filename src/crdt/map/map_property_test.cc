// Property tests of the add-wins/remove-wins map: random operation scripts on two to four
// replicas whose diffs are delivered in random order, some of them twice.
//
// Checked: replicas that have exchanged everything hold identical maps and summaries; applying
// a diff twice changes nothing the second time; two diffs applied in either order give the same
// state; a diff cut against the receiver's summary merges to the same state as the complete
// diff (cut against the empty summary).
//
// Fixed seed and bounded cases; ZELTO_RC_SEED and ZELTO_RC_CASES run them longer by hand.
#include <gtest/gtest.h>

#include "crdt/map/awrw_map.h"
#include "crdt/map/map_test_util.h"

#ifdef ZELTO_CRDT_HAVE_RAPIDCHECK

namespace zelto::crdt::map_property_test {
namespace {

using testing::Message;
using testing::Replica;
using types::Value;

const std::vector<std::string> kKeys = {"a", "b", "m"};
const std::vector<std::string> kInnerKeys = {"x", "y"};
const std::vector<CrdtType> kTypes = {CrdtType::Map,        CrdtType::Register,  CrdtType::Counter,
                                      CrdtType::Attachment, CrdtType::StCounter, CrdtType::Set};

// One operation on one key, maps nested up to two levels deep (nested writes are frequent, so
// that removals of maps meet concurrent writes inside them).
rc::Gen<MapFieldOp> gen_field_op(int depth) {
  return rc::gen::exec([depth]() -> MapFieldOp {
    const std::string key = depth == 0 ? *rc::gen::elementOf(kKeys) : *rc::gen::elementOf(kInnerKeys);
    const int kind = *rc::gen::inRange(0, depth < 2 ? 14 : 10);
    switch (kind) {
      case 0:
      case 1:
        return set_register(key, Value(*rc::gen::inRange(0, 4)));
      case 2:
        return increment(key, *rc::gen::element(1.0, -2.0, 0.5));
      case 3:
        return set_op(key, *rc::gen::element(SetOp::add(Value(1)), SetOp::add(Value(2)), SetOp::remove(Value(1))));
      case 4:
        return stcounter_op(key, *rc::gen::element(StCounterOp::set(5), StCounterOp::increment(2)));
      case 5:
        return set_attachment(key, types::AttachmentHandle{{}, static_cast<std::uint64_t>(*rc::gen::inRange(0, 3)), {}});
      case 6:
        return remove(key, *rc::gen::elementOf(kTypes), false);
      case 7:
        return remove(key, *rc::gen::elementOf(kTypes), true);
      case 8:
        return remove_latest(key);
      case 9:
        return remove_all(key);
      default:
        return update_map(key, *rc::gen::container<std::vector<MapFieldOp>>(*rc::gen::inRange(1, 3),
                                                                            gen_field_op(depth + 1)));
    }
  });
}

void expect_same(const Replica& a, const Replica& b) {
  RC_ASSERT(a.summary == b.summary);
  if (!(a.root == b.root)) {
    RC_FAIL("replicas differ:\n" + a.root.debug() + "\n" + b.root.debug());
  }
}

// Exchanges diffs between every pair until nothing changes.
void settle(std::vector<Replica>& rs) {
  for (int round = 0; round < 4; ++round) {
    bool changed = false;
    for (std::size_t i = 0; i < rs.size(); ++i) {
      for (std::size_t j = 0; j < rs.size(); ++j) {
        if (i == j) continue;
        auto r = testing::sync(rs[i], rs[j]);
        RC_ASSERT(r.has_value());
        changed = *r || changed;
      }
    }
    if (!changed) return;
  }
}

struct InFlight {
  std::size_t to;
  Message message;
};

TEST(MapProperty, ReplicasConvergeUnderReorderedAndRepeatedDelivery) {
  testing::check_property([] {
    const std::size_t n = *rc::gen::inRange<std::size_t>(2, 5);
    std::vector<Replica> rs;
    for (std::size_t i = 0; i < n; ++i) rs.emplace_back(i + 1);
    std::vector<InFlight> pending;
    const int steps = *rc::gen::inRange(5, 60);
    for (int s = 0; s < steps; ++s) {
      const int what = std::max(0, *rc::gen::inRange(-1, 3));  // local changes half the time
      const std::size_t i = *rc::gen::inRange<std::size_t>(0, n);
      if (what == 0) {
        auto ops = *rc::gen::container<std::vector<MapFieldOp>>(*rc::gen::inRange(1, 3), gen_field_op(0));
        auto r = rs[i].local(std::move(ops));
        // A remove-wins removal of a key without live base variants is refused as a whole.
        RC_ASSERT(r.has_value() || r.error().kind() == ErrorKind::Noop);
      } else if (what == 1) {
        const std::size_t j = (i + *rc::gen::inRange<std::size_t>(1, n)) % n;
        pending.push_back(InFlight{j, testing::make_message(rs[i], rs[j].summary)});
      } else if (!pending.empty()) {
        const std::size_t k = *rc::gen::inRange<std::size_t>(0, pending.size());
        const bool again = *rc::gen::inRange(0, 4) == 0;
        InFlight f = again ? pending[k] : std::move(pending[k]);
        if (!again) pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(k));
        // A diff cut against an older summary of the receiver still applies; applying the
        // same diff right after it changes nothing.
        Message copy = f.message;
        RC_ASSERT(testing::deliver(rs[f.to], std::move(f.message)).has_value());
        const Replica after = rs[f.to];
        auto second = testing::deliver(rs[f.to], std::move(copy));
        RC_ASSERT(second.has_value());
        expect_same(rs[f.to], after);
      }
    }
    for (InFlight& f : pending) RC_ASSERT(testing::deliver(rs[f.to], std::move(f.message)).has_value());
    settle(rs);
    for (std::size_t i = 1; i < n; ++i) expect_same(rs[0], rs[i]);
  });
}

// Builds two replicas that share a start and then change concurrently.
std::vector<Replica> diverged(std::size_t n) {
  std::vector<Replica> rs;
  for (std::size_t i = 0; i < n; ++i) rs.emplace_back(i + 1);
  const int shared = *rc::gen::inRange(0, 4);
  for (int s = 0; s < shared; ++s) {
    auto ops = *rc::gen::container<std::vector<MapFieldOp>>(*rc::gen::inRange(1, 3), gen_field_op(0));
    (void)rs[0].local(std::move(ops));
  }
  for (std::size_t i = 1; i < n; ++i) RC_ASSERT(testing::sync(rs[0], rs[i]).has_value());
  for (Replica& r : rs) {
    const int own = *rc::gen::inRange(0, 4);
    for (int s = 0; s < own; ++s) {
      auto ops = *rc::gen::container<std::vector<MapFieldOp>>(*rc::gen::inRange(1, 3), gen_field_op(0));
      (void)r.local(std::move(ops));
    }
  }
  return rs;
}

TEST(MapProperty, MergesCommute) {
  testing::check_property([] {
    std::vector<Replica> rs = diverged(3);
    Message from1 = testing::make_message(rs[1], rs[0].summary);
    Message from2 = testing::make_message(rs[2], rs[0].summary);
    Replica x = rs[0], y = rs[0];
    RC_ASSERT(testing::deliver(x, from1).has_value());
    RC_ASSERT(testing::deliver(x, from2).has_value());
    RC_ASSERT(testing::deliver(y, std::move(from2)).has_value());
    RC_ASSERT(testing::deliver(y, std::move(from1)).has_value());
    expect_same(x, y);
  });
}

TEST(MapProperty, DiffMergesLikeTheWholeState) {
  testing::check_property([] {
    std::vector<Replica> rs = diverged(2);
    Replica by_diff = rs[1], by_state = rs[1];
    RC_ASSERT(testing::deliver(by_diff, testing::make_message(rs[0], rs[1].summary)).has_value());
    RC_ASSERT(testing::deliver(by_state, testing::make_message(rs[0], Summary())).has_value());
    expect_same(by_diff, by_state);
  });
}

}  // namespace
}  // namespace zelto::crdt::map_property_test

#endif
