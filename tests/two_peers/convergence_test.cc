// Random writes on two instances (inserts of small documents, updates, deletes and counter
// increments on a handful of ids that both sides write, concurrently as far as the link lets
// them), with partitions (sync stopped on one side or both) and heals in between: once both run
// sync again and the link has settled, the two stores hold the same documents.
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "logging/dispatch.h"
#include "core/two_instances_test_support.h"

namespace zelto::two_peers {

// The two instances and their wiring, shared with the benchmarks.
using namespace core::two_instances;
namespace {

using namespace std::chrono_literals;

enum class Op : std::uint8_t { Insert, Update, Delete, Count, Partition, Heal };

struct Step {
  Op op;
  // Which side writes, stops or starts sync: 0 A, 1 B, 2 both.
  int side;
  int doc;    // 0..3
  int value;  // a field's value, or the counter's amount
  int shape;  // which fields an inserted document has
  bool settle;  // whether the test waits, after the step, until the stores are equal (both syncing)
};

std::string id_of(int doc) { return "d" + std::to_string(doc); }

// An inserted document: always a number, sometimes text, an array and an object.
types::Value::Object document(const Step& s) {
  types::Value::Object doc;
  doc.emplace("_id", types::Value::string(id_of(s.doc)));
  doc.emplace("v", types::Value::i64(s.value));
  if (s.shape & 1) doc.emplace("s", types::Value::string(std::string(static_cast<std::size_t>(s.value + 4), 'x')));
  if (s.shape & 2) {
    doc.emplace("tags", types::Value::array({types::Value::string("t"), types::Value::i64(s.value)}));
  }
  if (s.shape & 4) {
    types::Value::Object inner;
    inner.emplace("k", types::Value::i64(s.value * 10));
    doc.emplace("m", types::Value::object(std::move(inner)));
  }
  return doc;
}

void showValue(const Step& s, std::ostream& os) {
  static constexpr const char* kOps[] = {"insert", "update", "delete", "count", "partition", "heal"};
  static constexpr const char* kSides[] = {"A", "B", "AB"};
  os << kOps[static_cast<int>(s.op)] << "@" << kSides[s.side];
  if (s.op < Op::Partition) {
    os << ":" << id_of(s.doc) << "=" << s.value;
    if (s.op == Op::Insert) os << "/" << s.shape;
  }
  if (s.settle) os << " settle";
}

std::string describe(const std::vector<Step>& steps) {
  std::ostringstream out;
  for (const auto& s : steps) {
    showValue(s, out);
    out << "; ";
  }
  return out.str();
}

std::string listing(const std::set<std::string>& docs) {
  std::string out;
  for (const auto& d : docs) out += "  " + d + "\n";
  return out;
}

// One write; its failure's text when the statement failed.
std::expected<void, std::string> write(Instances& two, const Step& s, bool on_b) {
  const std::string coll(kCollection);
  types::Value::Object args;
  args.emplace("id", types::Value::string(id_of(s.doc)));
  switch (s.op) {
    case Op::Insert: {
      types::Value::Object with_doc;
      with_doc.emplace("doc", types::Value::object(document(s)));
      return two.execute(on_b, "INSERT INTO " + coll + " DOCUMENTS (:doc) ON ID CONFLICT DO UPDATE", std::move(with_doc));
    }
    case Op::Update:
      args.emplace("v", types::Value::i64(s.value));
      return two.execute(on_b, "UPDATE " + coll + " SET v = :v WHERE _id = :id", std::move(args));
    case Op::Delete:
      return two.execute(on_b, "DELETE FROM " + coll + " WHERE _id = :id", std::move(args));
    case Op::Count:
      return two.execute(on_b, "UPDATE " + coll + " APPLY n PN_INCREMENT BY " + std::to_string(s.value) +
                                   " WHERE _id = :id", std::move(args));
    default:
      return {};
  }
}

rc::Gen<Step> steps() {
  return rc::gen::build<Step>(
      rc::gen::set(&Step::op, rc::gen::element(Op::Insert, Op::Insert, Op::Insert, Op::Update, Op::Delete, Op::Count,
                                               Op::Count, Op::Partition, Op::Heal)),
      rc::gen::set(&Step::side, rc::gen::inRange(0, 3)), rc::gen::set(&Step::doc, rc::gen::inRange(0, 4)),
      rc::gen::set(&Step::value, rc::gen::inRange(-2, 4)), rc::gen::set(&Step::shape, rc::gen::inRange(0, 8)),
      rc::gen::set(&Step::settle, rc::gen::element(false, false, false, true)));
}

RC_GTEST_PROP(TwoPeersProperty, RandomWritesAndPartitionsEndInEqualStores, ()) {
  const auto history = *rc::gen::container<std::vector<Step>>(*rc::gen::inRange(2, 16), steps());
  // Warnings and errors only: a failing run's output would otherwise hold every case's connects.
  logging::ScopedSinks quiet({std::make_shared<logging::StderrSink>(logging::Level::Warn)});
  Instances two;
  std::set<std::string> at_a, at_b;
  auto same = [&] {
    at_a = two.documents(false);
    at_b = two.documents(true);
    return at_a == at_b;
  };
  bool stopped[2] = {false, false};
  for (auto s : history) {
    if (s.op == Op::Partition || s.op == Op::Heal) {
      for (int side = 0; side < 2; ++side) {
        if (s.side != 2 && s.side != side) continue;
        const bool stop = s.op == Op::Partition;
        if (stopped[side] == stop) continue;
        if (stop) {
          two.stop_sync(side == 1);
        } else {
          two.start_sync(side == 1);
        }
        stopped[side] = stop;
        RC_ASSERT(two.is_sync_active(side == 1) == !stop);
      }
    } else {
      // On both sides: the write on A and at once B's own (one more in its value), before either
      // could hear of the other's.
      for (int side = 0; side < 2; ++side) {
        if (s.side != 2 && s.side != side) continue;
        Step mine = s;
        if (s.side == 2 && side == 1) ++mine.value;
        auto written = write(two, mine, side == 1);
        if (!written) RC_FAIL(written.error() + " after " + describe(history));
      }
    }
    // A settled step lets replication catch up before the next one; the others write on at once.
    if (s.settle && !stopped[0] && !stopped[1]) (void)two.wait_until(same, 60s);
  }
  for (int side = 0; side < 2; ++side) {
    if (stopped[side]) two.start_sync(side == 1);
  }
  // Equal, and still equal once a moment passes with no commit on either side: a change still on
  // its way would part them again.
  bool equal = two.wait_until(same, 60s);
  for (int i = 0; equal && i < 20 && two.commit_within(300ms); ++i) equal = two.wait_until(same, 60s);
  RC_TAG(at_a.size());
  if (!equal) RC_FAIL("stores differ after " + describe(history) + "\nA:\n" + listing(at_a) + "B:\n" + listing(at_b));
}

}  // namespace
}  // namespace zelto::two_peers
