/*
 * Records each callback as a line of text and compares whole logs, so the order of calls, the
 * pairing of enter and leave and the current path are checked together. Recorder follows the full
 * walk and SubRecorder the one-level dispatch. Maps are built by hand, including entries without a
 * value that ordinary inserts of values would not give.
 */
#include "crdt/read/path_visitor.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "crdt/crdt_test_util.h"
#include "crdt/map/map_test_util.h"

namespace zelto::crdt::path_visitor_test {
namespace {

using testing::dot;
using testing::reg;
using testing::with_dots;
using types::Value;

// Records every notification as text, with the current path where it matters.
struct Recorder : DocumentVisitor {
  std::vector<std::string> log;
  // Chooses how registers are logged: as one "register" line, or member by member through
  // visit_value.
  bool descend_registers = false;
  // Empty at the root, which leaves two spaces in a row in a logged line such as "leaf
  // Object(...)".
  std::string path() const { return fmt::format("{}", fmt::join(current_path(), "/")); }
  void on_value_leaf(const Value& v) override { log.push_back("leaf " + path() + " " + v.debug_string()); }
  void on_tombstone(std::string_view key, CrdtType t) override {
    log.push_back(fmt::format("tombstone {} {}", key, types::crdt_type_name(t)));
  }
  void on_pn_counter(const std::function<Value(bool)>& value_of) override {
    log.push_back("counter " + path() + " " + value_of(true).debug_string());
  }
  void enter_key(std::string_view key) override {
    // The base method keeps current_path(); an override that left out this call would log empty
    // paths. The matching call in leave_key takes the key off again.
    DocumentVisitor::enter_key(key);
    log.push_back(fmt::format("enter {}", key));
  }
  void leave_key() override {
    DocumentVisitor::leave_key();
    log.push_back("leave");
  }
  void on_register_value(const Value& v) override {
    if (descend_registers) {
      // Passing the recorder itself on lets the members extend the path already held, so a member
      // p of register r is logged under r/p.
      visit_value(v, true, *this);
    } else {
      log.push_back("register " + path() + " " + v.debug_string());
    }
  }
  void on_attachment(const types::AttachmentHandle& h) override { log.push_back(fmt::format("attachment {}", h.len)); }
};

EmbeddedCrdt sample() {
  AWRWMap inner;
  inner.insert_variant("c", with_dots(reg(Value(2), dot(1, 2)), Dotset{dot(1, 2)}));
  AWRWMap m;
  m.insert_variant("a", with_dots(reg(Value(1), dot(1, 1)), Dotset{dot(1, 1)}));
  Counter c;
  c.increment(dot(1, 3), 5);
  // A second variant under "a", so the walk must enter that key twice.
  m.insert_variant("a", with_dots(EmbeddedCrdt(std::move(c)), Dotset{dot(1, 3)}));
  m.insert_variant("b", with_dots(EmbeddedCrdt(std::move(inner)), Dotset{dot(1, 2)}));
  return EmbeddedCrdt(std::move(m));
}

TEST(PathVisitorTest, DepthFirstWalkWithPaths) {
  Recorder r;
  visit_paths(sample(), r);
  // The two variants of "a" are entered and left separately, register first. The inner key is
  // logged as b/c, and both maps close at the end with two leaves in a row.
  EXPECT_EQ(r.log, (std::vector<std::string>{"enter a", "register a U64(1)", "leave", "enter a", "counter a F64(5.0)",
                                             "leave", "enter b", "enter c", "register b/c U64(2)", "leave", "leave"}));
  // An empty path afterwards shows that each enter_key had its leave_key.
  EXPECT_TRUE(r.current_path().empty());
}

TEST(PathVisitorTest, TombstonesSetsAttachmentsAndRemovedValues) {
  AWRWMap m;
  // A pure tombstone: no value, no dots, a tombstone.
  AWRWMapEntry gone = AWRWMapEntry::removed(CrdtType::Register);
  gone.tombstone = Tombstone{std::nullopt, AddWinsTombstone(Dotset{dot(1, 4)}, Summary{{testing::actor(1), 4}})};
  m.insert_variant("gone", std::move(gone));
  // Live without value: dots but no value.
  AWRWMapEntry hollow = AWRWMapEntry::removed(CrdtType::Map);
  // The dot keeps this entry from counting as a pure tombstone, so the walk enters and leaves the
  // key with nothing in between.
  hollow.dots = Dotset{dot(1, 5)};
  m.insert_variant("hollow", std::move(hollow));
  AWSet set;
  set.members.emplace(types::ValueOrd{Value(1)}, Dotset{dot(1, 6)});
  m.insert_variant("set", with_dots(EmbeddedCrdt(std::move(set)), Dotset{dot(1, 6)}));
  types::AttachmentHandle h;
  // The recorder prints only the length, so the id can stay at its default.
  h.len = 42;
  m.insert_variant("x", with_dots(EmbeddedCrdt(AttachmentRegister(h, dot(1, 7))), Dotset{dot(1, 7)}));
  // A base of -2 without increments shows as I64(-2), an integer, unlike the F64 of a plain
  // counter.
  m.insert_variant("y", with_dots(EmbeddedCrdt(StCounter(I64Register(-2, dot(1, 8)), {})), Dotset{dot(1, 8)}));

  Recorder r;
  visit_paths(EmbeddedCrdt(m), r);
  // The set gives only enter and leave, as its members are not visited. The tombstone has no enter
  // or leave around it and brings its key as an argument.
  EXPECT_EQ(r.log, (std::vector<std::string>{"tombstone gone register", "enter hollow", "leave", "enter set", "leave",
                                             "enter x", "attachment 42", "leave", "enter y", "counter y I64(-2)",
                                             "leave"}));
  // Started at the map: only entries with a value.
  Recorder from_map;
  // Same map, other overload: "gone" and "hollow" both vanish from the log, since neither has a
  // value.
  visit_paths(m, from_map);
  EXPECT_EQ(from_map.log, (std::vector<std::string>{"enter set", "leave", "enter x", "attachment 42", "leave",
                                                    "enter y", "counter y I64(-2)", "leave"}));
}

TEST(PathVisitorTest, RegisterValuesCanBeWalkedAsPlainValues) {
  AWRWMap m;
  m.insert_variant("r", with_dots(reg(Value(Value::Object{{"p", Value(Value::Object{{"q", Value(1)}})}, {"s", Value(Value::Array{})}}),
                                      dot(1, 1)),
                                  Dotset{dot(1, 1)}));
  Recorder r;
  r.descend_registers = true;
  visit_paths(EmbeddedCrdt(m), r);
  // Objects are opened at each depth, giving r/p/q, but the empty array is a single leaf at r/s.
  EXPECT_EQ(r.log, (std::vector<std::string>{"enter r", "enter p", "enter q", "leaf r/p/q U64(1)", "leave", "leave",
                                             "enter s", "leaf r/s Array([])", "leave", "leave"}));
  Recorder flat;
  // With descend off even an object is one leaf, here at the empty root path.
  visit_value(Value(Value::Object{{"p", Value(1)}}), false, flat);
  EXPECT_EQ(flat.log, (std::vector<std::string>{"leaf  Object({\"p\": U64(1)})"}));
}

struct SubRecorder : CrdtVisitor {
  std::vector<std::string> log;
  void visit_leaf_value(const Value& v) override { log.push_back("leaf " + v.debug_string()); }
  void visit_pn_counter() override { log.push_back("counter"); }
  void visit_attachment_handle(const types::AttachmentHandle& h) override { log.push_back("attachment"); }
  void visit_awrwmap_key_value(std::string_view key, const AWRWMapEntry& e) override {
    log.push_back(fmt::format("entry {} {}", key, types::crdt_type_name(e.crdt_type())));
  }
};

TEST(PathVisitorTest, SubVisitingDispatchesOneLevel) {
  SubRecorder r;
  be_subvisited_by(sample(), r);
  // The nested map is reported as an entry, but its key c is not, because SubRecorder does not
  // dispatch the entry's value again.
  EXPECT_EQ(r.log, (std::vector<std::string>{"entry a register", "entry a counter", "entry b map"}));
  SubRecorder leaves;
  be_subvisited_by(reg(Value("v"), dot(1, 1)), leaves);
  be_subvisited_by(EmbeddedCrdt(Counter{}), leaves);
  be_subvisited_by(EmbeddedCrdt(AttachmentRegister{}), leaves);
  be_subvisited_by(EmbeddedCrdt(StCounter{}), leaves);
  be_subvisited_by(EmbeddedCrdt(AWSet{}), leaves);
  // Five values are dispatched and three lines logged: the settable counter and the set reach no
  // callback.
  EXPECT_EQ(leaves.log, (std::vector<std::string>{"leaf String(\"v\")", "counter", "attachment"}));
}

}  // namespace
}  // namespace zelto::crdt::path_visitor_test
