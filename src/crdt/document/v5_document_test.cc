// The current-generation document: values and mutators into operations, local changes at paths,
// deletion, folding in diffs and reading values.
#include "crdt/document/v5_document.h"
#include "crdt/records/v5_records.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crdt/crdt_test_util.h"
#include "crdt/causal/hlc.h"
#include "crdt/records/map_records.h"
#include "crdt/read/materialise.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "types/ids/attachment_handle.h"
#include "types/value/json_item.h"

namespace zelto::crdt::v5::document::v5_document_test {
namespace {

using testing::actor;
using types::Value;
namespace zs = zelto::zql_shared;

// An owned copy of the marker key, so that it can be an object key in typed() and be joined to
// expected texts with `+`.
const std::string kMarker(Value::kTypeMarkerKey);

// Builds an object from literal members. They end up in key order whatever order they are written
// in, so expected texts list "a" before "b" even where a row gives "b" first.
Value obj(std::initializer_list<std::pair<const std::string, Value>> members) { return Value(Value::Object(members)); }
// Builds a typed object by hand. The code is a Value, not an integer, so that rows can also give
// it as text or as a signed number. Without content the "_value" member is left out altogether,
// which is a different input from a null content.
Value typed(Value code, std::optional<Value> content) {
  Value::Object o;
  o.emplace(kMarker, std::move(code));
  if (content) o.emplace("_value", std::move(*content));
  return Value(std::move(o));
}
Value arr(std::initializer_list<Value> items) { return Value::array(Value::Array(items)); }

// A compact text of an operation, so that tables can state the expected shape.
std::string describe(const EmbeddedOp& op);
// Calls describe(EmbeddedOp) for the operation nested in an update, and that one calls back here
// for the members of a map operation. The declaration above is needed for this mutual recursion.
std::string describe(const MapFieldOp& f) {
  struct V {
    std::string operator()(const MapFieldOp::Update& u) const { return u.key + ":" + describe(u.op); }
    // Shows the type and the policy as well as the key, so a row tells rm(x,counter,rw) from
    // rm(x,counter,aw). The two removals below name no type, hence only their key is shown.
    std::string operator()(const MapFieldOp::Remove& r) const {
      return fmt::format("rm({},{},{})", r.key, types::crdt_type_name(r.crdt_type), r.remove_wins ? "rw" : "aw");
    }
    std::string operator()(const MapFieldOp::RemoveLatest& r) const { return "rmlatest(" + r.key + ")"; }
    std::string operator()(const MapFieldOp::RemoveAll& r) const { return "rmall(" + r.key + ")"; }
  };
  // std::visit needs a call operator for each alternative, so a new kind of field operation does
  // not compile here until it has a text.
  return std::visit(V{}, f.op);
}
std::string describe(const EmbeddedOp& op) {
  struct V {
    std::string operator()(const RegisterWrite& w) const { return "reg(" + w.value.display_string() + ")"; }
    std::string operator()(const AttachmentWrite& w) const { return fmt::format("att(len {})", w.handle.len); }
    std::string operator()(const CounterIncrement& c) const { return fmt::format("inc({})", c.amount); }
    std::string operator()(const MapOps& m) const {
      std::string s = "map[";
      // The separator goes before each element but the first, so two writes give "map[a:reg(1),
      // b:reg(2)]" and no members give "map[]".
      for (std::size_t i = 0; i < m.ops.size(); ++i) s += (i ? ", " : "") + describe(m.ops[i]);
      return s + "]";
    }
    std::string operator()(const StCounterOp& o) const { return fmt::format("st({} {})", o.is_set ? "set" : "inc", o.value); }
    // Only the kind is shown: two different set operations have the same text, so a table cannot
    // tell them apart by it.
    std::string operator()(const SetOp&) const { return "set"; }
  };
  return std::visit(V{}, op.op);
}

// The plain view of a document's body (an empty object without a map root).
Value body(const Document& d) {
  // A deleted document, a fresh one and one with a register root all give the same empty object
  // here. Tests that care which of them they hold also check the root type or is_tombstone().
  const EmbeddedCrdt* v = d.root.value_ptr();
  if (!v || !v->if_map()) return Value::object();
  return untyped_inner_value(*v->if_map());
}

// The root is the default one, absent with type map, and the summary is empty. Passing nullopt as
// the version gives version 5 rules, not the default of this helper.
Document fresh(std::uint64_t site, std::optional<CRDTVersion> version = CRDTVersion::V6) {
  Document d;
  d.actor_id = actor(site);
  d.crdt_version = version;
  return d;
}

// A document whose root is one plain value: only replicated data makes one.
Document register_rooted(std::uint64_t site) {
  // `site` only names the local actor. The register is written by actor(9) at counter 5 in
  // whichever document this makes, so two such documents hold the same root.
  Document d = fresh(site);
  const Dot w(actor(9), 5);
  // The same dot goes into the register, the root's live dots and the summary. The three have to
  // agree: a dot missing from the summary would make the document hold a write it does not claim
  // to have seen.
  d.root = AWRWMapEntry(EmbeddedCrdt(ValueRegister(Value(7), w)));
  d.root.dots = Dotset(w);
  d.summary.set(w.actor, w.counter);
  return d;
}

// Runs `f` and returns the events it logged.
template <class F>
std::vector<logging::CaptureSink::Record> logged(F&& f) {
  // The sink is shared with the scope below and read after that scope has ended, so this pointer
  // keeps the records alive. A failing ASSERT inside `f` leaves only `f`: the caller goes on and
  // still gets the events logged until then.
  auto sink = std::make_shared<logging::CaptureSink>();
  {
    // The capture lasts until the end of this block, so only what `f` logs is collected.
    logging::ScopedSinks scoped({sink});
    f();
  }
  return sink->events();
}

// ---- Values into operations ---------------------------------------------------------------------

TEST(V5DocumentConvert, ValuesAndTypedObjectsBecomeOperations) {
  const types::AttachmentHandle handle = *types::AttachmentHandle::create({}, 3, std::nullopt);
  // Here "_type" is text, while the logging test below uses the number 2; both are read as the
  // legacy form. "_type" alone, without id and length, is not enough and stays an ordinary map
  // member, as the last row shows.
  Value::Object legacy{{"_type", Value("zelto_attachment")}, {"_id", Value::binary(std::string_view())},
                       {"_len", Value::u64(3)}};
  // `want` holds an operation's text or an error message, and `ok` says which, so a refusal cannot
  // pass as an operation whose text happens to match.
  struct Row {
    const char* name;
    Value input;
    std::string want;  // describe() of the operation, or the error message
    bool ok = true;
  };
  // The number in a refusal is the CRDT type code, which is not the marker's code: marker 5
  // (settable counter) reports 4 and marker 6 (set) reports 5. A code that stands for no type,
  // such as 9, is reported as given, and before the content is looked for.
  const std::vector<Row> rows = {
      {"plain scalar", Value(5), "reg(5)"},
      {"plain array", arr({Value(1)}), "reg([1])"},
      {"object members in key order", obj({{"b", Value(1)}, {"a", Value("x")}}), "map[a:reg(\"x\"), b:reg(1)]"},
      {"empty object", Value::object(), "map[]"},
      {"counter from unsigned", typed(Value::u64(0), Value::u64(3)), "inc(3)"},
      {"counter from signed", typed(Value::u64(0), Value::i64(-2)), "inc(-2)"},
      {"counter from float", typed(Value::u64(0), Value(1.5)), "inc(1.5)"},
      {"counter from text", typed(Value::u64(0), Value("3")),
       "typed object value mismatch (expected: F64(0.0), found: String(\"3\"))", false},
      {"register", typed(Value::u64(1), obj({{"k", Value(1)}})), "reg({k: 1})"},
      {"register holding an attachment", typed(Value::u64(1), arr({handle.to_typed_value()})),
       "invalid register value", false},
      {"attachment", handle.to_typed_value(), "att(len 3)"},
      {"legacy array", typed(Value::u64(3), arr({Value(1), Value(2)})), "reg([1, 2])"},
      {"legacy array of a non-array", typed(Value::u64(3), Value(1)),
       "typed object value mismatch (expected: Array([]), found: U64(1))", false},
      {"map", typed(Value::u64(4), obj({{"x", typed(Value::u64(1), arr({Value(1)}))}})), "map[x:reg([1])]"},
      {"map of a non-object", typed(Value::u64(4), Value(1)),
       "typed object value mismatch (expected: Object({}), found: U64(1))", false},
      {"settable counter", typed(Value::u64(5), Value(1)), "invalid CRDT type: 4", false},
      {"set", typed(Value::u64(6), Value(1)), "invalid CRDT type: 5", false},
      {"unknown code, no content looked at", typed(Value::u64(9), std::nullopt), "invalid CRDT type: 9", false},
      {"marker as text", typed(Value("1"), Value(1)), "invalid typed object type", false},
      {"marker as signed", typed(Value::i64(-1), Value(1)), "invalid typed object type", false},
      {"no content", typed(Value::u64(1), std::nullopt), "does not exist", false},
      {"nested failure ends the conversion", obj({{"a", Value(1)}, {"b", typed(Value::u64(6), Value(1))}}),
       "invalid CRDT type: 5", false},
      {"legacy attachment", Value(legacy), "att(len 3)"},
      {"unreadable legacy attachment is plain data", obj({{"_type", Value::u64(2)}}), "map[_type:reg(2)]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The ASSERT returns from this lambda only, so when the borrowed form fails the owned form is
    // still checked for the same row.
    auto check = [&](const std::expected<EmbeddedOp, Error>& r) {
      ASSERT_EQ(r.has_value(), row.ok) << (r ? describe(*r) : r.error().message());
      EXPECT_EQ(r ? describe(*r) : r.error().message(), row.want);
    };
    check(value_to_embedded_op(row.input));
    // The rows are const, and moving out of a const value would pick the overload taking a const
    // reference. A mutable copy is needed to reach the one that takes ownership.
    Value owned = row.input;
    check(value_to_embedded_op(std::move(owned)));
  }
}

TEST(V5DocumentConvert, LegacyAttachmentIsLoggedAtDebug) {
  const Value legacy = obj({{"_type", Value::u64(2)}, {"_id", Value::binary(std::string_view())}, {"_len", Value::u64(1)}});
  // Exactly one event is expected for one attachment, at debug level, so reading much old data
  // does not fill the log with warnings.
  auto events = logged([&] { ASSERT_TRUE(value_to_embedded_op(legacy)); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, logging::Level::Debug);
  EXPECT_EQ(events[0].target, "zelto::crdt::v5::document");
  EXPECT_EQ(events[0].message, "Encountered Attachment representation with legacy format (`_type`, etc)");
}

TEST(V5DocumentConvert, ObjectMembersAlwaysGiveAMapOperation) {
  // A typed object as the whole input is read by its code; as an object's members it is a map.
  const Value::Object members{{kMarker, Value::u64(1)}, {"_value", Value(2)}};
  // Calling the member form directly skips the look at the marker. The marker and "_value" are
  // then two ordinary keys, each with a register write.
  auto r = value_object_to_embedded_op(members);
  ASSERT_TRUE(r);
  // "_value" comes first because keys are sorted by their characters: after the shared underscore,
  // "v" is lower than the "z" that the marker goes on with.
  EXPECT_EQ(describe(*r), "map[_value:reg(2), " + kMarker + ":reg(1)]");
  Value::Object owned = members;
  EXPECT_EQ(describe(*value_object_to_embedded_op(std::move(owned))), describe(*r));
}

TEST(V5DocumentConvert, PathsWrapOperations) {
  struct Row {
    const char* path;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"@", "reg(1)"},
      {"", "reg(1)"},
      {"a", "map[a:reg(1)]"},
      {"a.b", "map[a:map[b:reg(1)]]"},
      {"@.a.b", "map[a:map[b:reg(1)]]"},
      {"[\"x y\"].z", "map[x y:map[z:reg(1)]]"},
      {"a[0]", "invalid pointer"},
      {"[0]", "invalid pointer"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    // The rows with an index parse without error. It is op_at_path that refuses them, so the
    // ASSERT holds for them too.
    auto path = parse_path(row.path);
    ASSERT_TRUE(path);
    // Wrapping starts at the last element: for "a.b" the write is first nested under "b", and the
    // result then under "a". The leading "@" adds no level.
    auto r = op_at_path(*path, EmbeddedOp{RegisterWrite{Value(1)}});
    EXPECT_EQ(r ? describe(*r) : r.error().message(), row.want);
  }
  // The keys are taken as they are, so "b.c" stays one key with a dot in it and gives two levels,
  // not three.
  EXPECT_EQ(describe(op_at_path_parts({"a", "b.c"}, EmbeddedOp{CounterIncrement{2}})), "map[a:map[b.c:inc(2)]]");
  // With no keys there is nothing to wrap and the operation comes back unchanged.
  EXPECT_EQ(describe(op_at_path_parts({}, EmbeddedOp{CounterIncrement{2}})), "inc(2)");
}

TEST(V5DocumentConvert, MutatorsBecomeFieldOperations) {
  namespace m = zs::mutators;
  const types::AttachmentHandle handle = *types::AttachmentHandle::create({}, 4, std::nullopt);
  // A function and not a value, because the conversion consumes the mutators it is given: each
  // call below needs a set of its own.
  auto all = [&] {
    zs::MapMutators muts;
    muts.emplace("a", zs::Mutator{m::SetValue{Value(1)}});
    muts.emplace("b", zs::Mutator{m::IncrementCounter{2.5}});
    muts.emplace("c", zs::Mutator{m::SetAttachment{handle}});
    zs::MapMutators nested;
    nested.emplace("x", zs::Mutator{m::RemoveField{zs::RemoveTarget::typed(CrdtType::Counter)}});
    muts.emplace("d", zs::Mutator{m::MapUpdate{std::move(nested)}});
    muts.emplace("e", zs::Mutator{m::RemoveField{zs::RemoveTarget::typed(CrdtType::Register)}});
    return muts;
  };
  // Both conversions use equal mutators, so the removals are the only difference between the two
  // texts. The policy also reaches the removal nested under "d", and naming a type is what lets it
  // pass with remove-wins.
  auto r5 = mutators_to_ops(all(), CRDTVersion::V5, true);
  ASSERT_TRUE(r5);
  EXPECT_EQ(describe(*r5), "map[a:reg(1), b:inc(2.5), c:att(len 4), d:map[rm(x,counter,rw)], rm(e,register,rw)]");
  auto r6 = mutators_to_ops(all(), CRDTVersion::V6, false);
  ASSERT_TRUE(r6);
  EXPECT_EQ(describe(*r6), "map[a:reg(1), b:inc(2.5), c:att(len 4), d:map[rm(x,counter,aw)], rm(e,register,aw)]");

  // The target version and the policy are separate arguments of the conversion. An untyped removal
  // is refused because of remove-wins, a settable counter because of a target below 6.
  struct Row {
    const char* name;
    zs::Mutator mutator;
    CRDTVersion version;
    bool remove_wins;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"untyped removal, add-wins", {m::RemoveField{zs::RemoveTarget::untyped()}}, CRDTVersion::V6, false,
       "map[rmlatest(k)]"},
      {"untyped removal, remove-wins", {m::RemoveField{zs::RemoveTarget::untyped()}}, CRDTVersion::V5, true,
       "invalid CRDT version: 5"},
      {"every variant, add-wins", {m::RemoveField{zs::RemoveTarget::other()}}, CRDTVersion::V6, false, "map[rmall(k)]"},
      {"every variant, remove-wins", {m::RemoveField{zs::RemoveTarget::other()}}, CRDTVersion::V5, true,
       "invalid CRDT version: 5"},
      {"settable counter set at 6", {m::StCounterSet{-4}}, CRDTVersion::V6, false, "map[k:st(set -4)]"},
      {"settable counter increment at 6", {m::StCounterIncrement{3}}, CRDTVersion::V6, false, "map[k:st(inc 3)]"},
      {"settable counter below 6", {m::StCounterIncrement{3}}, CRDTVersion::V5, false, "invalid CRDT version: 5"},
      {"register value holding an attachment", {m::SetValue{obj({{"h", handle.to_typed_value()}})}}, CRDTVersion::V6,
       false, "invalid register value"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zs::MapMutators muts;
    muts.emplace("k", row.mutator);
    auto r = mutators_to_ops(std::move(muts), row.version, row.remove_wins);
    EXPECT_EQ(r ? describe(*r) : r.error().message(), row.want);
  }
  // A refusal inside a nested map ends the whole conversion.
  zs::MapMutators nested;
  // The settable counter sits one level down and its sibling "a" converts without trouble. The
  // error must still come out of the outer call, with no partial operation for "a".
  nested.emplace("x", zs::Mutator{m::StCounterSet{1}});
  zs::MapMutators outer;
  outer.emplace("a", zs::Mutator{m::SetValue{Value(1)}});
  outer.emplace("n", zs::Mutator{m::MapUpdate{std::move(nested)}});
  EXPECT_EQ(mutators_to_ops(std::move(outer), CRDTVersion::V5, true).error().kind(), ErrorKind::InvalidCrdtVersion);
}

// ---- Local changes ------------------------------------------------------------------------------

TEST(V5DocumentUpdate, WritesAtPaths) {
  struct Row {
    const char* name;
    const char* path;
    Value value;
    std::string want;  // the body afterwards, or the error message
  };
  // Only keys of the root operation count for the `_id` rule. The path "_id" is wrapped into an
  // update of that key and is refused like an object holding it at "@", while the same object
  // written at "a" lies one level lower and passes.
  const std::vector<Row> rows = {
      {"object at the root", "@", obj({{"x", Value(1)}, {"y", Value("s")}}), "{x: 1, y: \"s\", z: 0}"},
      {"empty path is the root", "", obj({{"x", Value(2)}}), "{x: 2, z: 0}"},
      {"scalar at the root", "@", Value(5), "wrong type"},
      {"index in the path", "a[0]", Value(1), "invalid pointer"},
      {"path that does not parse", "a..b", Value(1), "invalid pointer"},
      {"nested map created on the way", "a.b", Value(1), "{a: {b: 1}, z: 0}"},
      {"_id at the top level", "@", obj({{"_id", Value(1)}, {"x", Value(2)}}), "invalid update: update touched the `_id` property of the CRDT"},
      {"_id below the top level", "a", obj({{"_id", Value(1)}}), "{a: {_id: 1}, z: 0}"},
      {"_id written as a field path", "_id", Value(1), "invalid update: update touched the `_id` property of the CRDT"},
      {"attachment inside a plain value", "@",
       obj({{"a", Value(1)}, {"b", arr({typed(Value::u64(2), std::nullopt)})}}), "invalid register value"},
      {"typed settable counter", "s", typed(Value::u64(5), Value(1)), "invalid CRDT type: 4"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Document d = fresh(1);
    // This first write gives the document a live map root and a summary with a counter, so
    // comparing with `before` would show a refused write that took a counter or touched a field.
    // It is also why accepted rows end with z: 0.
    ASSERT_TRUE(d.update_at("z", Value(0)));
    const Document before = d;
    auto r = d.update_at(row.path, row.value);
    if (r) {
      EXPECT_EQ(body(d).display_string(), row.want);
    } else {
      EXPECT_EQ(r.error().message(), row.want);
      // Refusals found before the write leave everything as it was, the summary included.
      EXPECT_EQ(d, before);
    }
  }
}

TEST(V5DocumentUpdate, StampsEveryWriteAndRaisesTheSummary) {
  Document v6 = fresh(1, CRDTVersion::V6);
  // Version 6 stamps registers and counters with the document's own actor, so after a write of
  // each kind the summary still has one actor, only with a higher counter.
  ASSERT_TRUE(v6.update_at("a", Value(1)));
  ASSERT_EQ(v6.summary.size(), 1u);
  const std::uint64_t first = *v6.summary.get(actor(1));
  ASSERT_TRUE(v6.pn_increment("c", 2));
  EXPECT_GT(*v6.summary.get(actor(1)), first);
  EXPECT_EQ(v6.summary.size(), 1u);

  // Version 5 writes registers and counters under per-kind actors, which join the summary at
  // the same counter.
  Document v5 = fresh(2, std::nullopt);
  // One operation with a register and a counter gives three summary entries: the plain actor, its
  // register form and its counter form.
  ASSERT_TRUE(v5.update_at("@", obj({{"a", Value(1)}, {"c", typed(Value::u64(0), Value(2))}})));
  const std::uint64_t c = *v5.summary.get(actor(2));
  EXPECT_EQ(v5.summary.size(), 3u);
  // The operation took one counter, shared by the three actors. A lower one for a per-kind actor
  // would leave writes outside the summary.
  for (const auto& [a, counter] : v5.summary) EXPECT_EQ(counter, c) << a.debug();

  // A settable counter's shared base dot joins the summary on its first increment.
  Document st = fresh(3, CRDTVersion::V6);
  // The operation is given directly because the value conversion refuses settable counters.
  ASSERT_TRUE(st.update(EntryOp(EmbeddedOp{MapOps{{stcounter_op("n", StCounterOp::increment(4))}}})));
  const Dot& base = initial_base_dot();
  // An absent actor gives no counter and so fails the comparison too: this checks both that the
  // base actor joined and where it stands.
  EXPECT_EQ(st.summary.get(base.actor), base.counter);
}

TEST(V5DocumentUpdate, FromActorAndValue) {
  auto d = Document::from_actor_and_value(actor(4), obj({{"n", typed(Value::u64(0), Value(3))}, {"s", Value("x")}}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->actor_id, actor(4));
  // The version is left unset, so the document was written under version 5 rules.
  EXPECT_FALSE(d->crdt_version);
  // The increment was given as an integer and is shown as the floating point number 3.0: a
  // counter's amount is a double.
  EXPECT_EQ(body(*d), obj({{"n", Value(3.0)}, {"s", Value("x")}}));
  // A plain 5 converts to a register write without error. It is the map root that refuses it,
  // hence WrongType and not a conversion error.
  EXPECT_EQ(Document::from_actor_and_value(actor(4), Value(5)).error().kind(), ErrorKind::WrongType);
  EXPECT_EQ(Document::from_actor_and_value(actor(4), obj({{"_id", Value(1)}})).error().kind(), ErrorKind::InvalidIdUpdate);
}

TEST(V5DocumentUpdate, RootTypeRules) {
  Document d = fresh(1);
  // A map root takes map operations and removals only.
  EXPECT_EQ(d.update(EntryOp(EmbeddedOp{CounterIncrement{1}})).error().kind(), ErrorKind::WrongType);
  // The root path wraps nothing, so the increment reaches the root itself and is refused like the
  // one above.
  EXPECT_EQ(d.pn_increment("@", 1).error().kind(), ErrorKind::WrongType);

  // A register root refuses a register write and turns into a map on a map operation.
  Document r = register_rooted(1);
  const Document before = r;
  // The two refusals differ on purpose: a register write on a register root is InvalidPointer, any
  // other operation that is not for maps is WrongType. Callers that tell errors apart rely on it.
  EXPECT_EQ(r.update_at("@", Value(3)).error().kind(), ErrorKind::InvalidPointer);
  EXPECT_EQ(r.update(EntryOp(EmbeddedOp{CounterIncrement{1}})).error().kind(), ErrorKind::WrongType);
  EXPECT_EQ(r, before);
  auto events = logged([&] { ASSERT_TRUE(r.update_at("a", Value(1))); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, logging::Level::Warn);
  EXPECT_EQ(events[0].message, "CRDT Document: updating the root type from register to map");
  // Nothing of the register's value 7 is left: the root becomes a map with the new field only.
  EXPECT_EQ(body(r), obj({{"a", Value(1)}}));
  EXPECT_EQ(r.root.crdt_type(), CrdtType::Map);

  // A refused map operation on a register root keeps the register.
  Document r2 = register_rooted(1);
  const Document before2 = r2;
  // The attachment object is hidden inside the value of a typed register. The check has to run
  // before the root turns into a map, or the refused write would already have cost the register
  // its value.
  EXPECT_EQ(r2.update_at("a", typed(Value::u64(1), arr({typed(Value::u64(2), std::nullopt)}))).error().kind(),
            ErrorKind::InvalidRegisterValue);
  EXPECT_EQ(r2, before2);
}

TEST(V5DocumentUpdate, ActorThatCannotTakeAKindIsRefusedBeforeWriting) {
  // An actor that carries a kind descriptor already cannot stamp version 5 writes.
  Document d = fresh(1, CRDTVersion::V5);
  // The result is the actor already marked for registers. Version 5 has to derive per-kind actors
  // from the document's actor, which this one no longer allows.
  auto typed_actor = ActorId::from_actor_id_special_descriptor(actor(1), SpecialActorDescriptor::RegisterType);
  ASSERT_TRUE(typed_actor);
  d.actor_id = *typed_actor;
  const Document before = d;
  auto r = d.update_at("@", obj({{"a", Value(1)}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidActorIdForUpdate);
  // The actor is checked before a counter is taken, so the summary is unchanged as well as the
  // root.
  EXPECT_EQ(d, before);
}

// ---- Removing and deleting ----------------------------------------------------------------------

TEST(V5DocumentRemove, RemovalsByPathAndType) {
  // The key "a" ends up with four live variants at once: a register, a counter, a settable counter
  // and a set. Writes of different kinds do not replace each other in the map. EXPECT is used here
  // because ASSERT cannot return from a function that gives back a Document.
  auto base = [] {
    Document d = fresh(1);
    EXPECT_TRUE(d.update_at("@", obj({{"a", Value(1)}, {"m", obj({{"x", Value(1)}})}})));
    EXPECT_TRUE(d.pn_increment("a", 2));
    EXPECT_TRUE(d.update(EntryOp(EmbeddedOp{MapOps{{stcounter_op("a", StCounterOp::set(5)), set_op("a", SetOp::add(Value(1)))}}})));
    return d;
  };
  // Live variants of "a" afterwards (by CRDT type name), or the error message.
  auto variants = [](const Document& d) {
    // The names come in the map's own order of variants, which the rows rely on. The root is read
    // without a check: removing keys leaves it a live map, so this must not be used after the
    // document was deleted.
    std::string s;
    for (const auto& [key, entry] : d.root.value_ptr()->if_map()->values) {
      if (key == "a" && entry.has_value()) s += std::string(s.empty() ? "" : ",") + std::string(types::crdt_type_name(entry.crdt_type()));
    }
    return s;
  };
  struct Row {
    const char* name;
    const char* path;
    std::uint8_t code;
    bool remove_wins;
    std::string want;
  };
  // Code 2 takes only the counter from "a". Code 6 covers map, register, counter and attachment,
  // so the settable counter and the set stay. With remove-wins a basic code acts like 6: code 1
  // removes the counter along with the register.
  const std::vector<Row> rows = {
      {"one type", "a", 2, false, "register,stcounter,set"},
      {"the four basic types", "a", 6, false, "stcounter,set"},
      {"remove-wins takes the four basic types whatever the type", "a", 1, true, "stcounter,set"},
      {"missing key, add-wins", "zz", 1, false, "register,counter,stcounter,set"},
      {"missing key, remove-wins counts as a change", "zz", 1, true, "register,counter,stcounter,set"},
      {"nested key", "m.x", 6, true, "register,counter,stcounter,set"},
      {"remove-wins through a missing map", "q.x", 1, true, "invalid pointer"},
      // Only the fields before the last one must be maps: "a" is read but not required to be one,
      // and the removal inside it finds nothing live (a change, as every remove-wins removal).
      {"remove-wins inside a non-map", "a.x", 1, true, "register,counter,stcounter,set"},
      {"remove-wins through a non-map", "a.x.y", 1, true, "invalid pointer"},
      {"add-wins through a missing map", "q.x", 1, false, "register,counter,stcounter,set"},
      {"index as the key", "m[0]", 1, false, "invalid pointer"},
      {"index before the key", "m[0].x", 1, false, "invalid pointer"},
      {"type code out of range", "a", 7, false, "invalid CRDT type: 7"},
      {"_id", "_id", 1, false, "invalid update: update touched the `_id` property of the CRDT"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Document d = base();
    const Document before = d;
    auto r = d.remove_with_type_and_kind(row.path, row.code, row.remove_wins);
    if (r) {
      // Each accepted row reports a change, also the add-wins removals of a key that is not there.
      // Such a removal is stamped like the others, so the summary must differ too.
      EXPECT_TRUE(*r);
      EXPECT_EQ(variants(d), row.want);
      EXPECT_NE(d.summary, before.summary);
    } else {
      EXPECT_EQ(r.error().message(), row.want);
      EXPECT_EQ(d, before);
    }
  }
  Document d = base();
  // Removing the only field of "m" leaves "m" as an empty map; the parent does not go with its
  // last child.
  ASSERT_TRUE(d.remove_with_type_and_kind("m.x", 6, false));
  EXPECT_EQ(d.get_value_at_path(std::vector<std::string>{"m"}), Value::object());
}

TEST(V5DocumentRemove, RemoveWinsRemovalIsRecordedInTheSummary) {
  // The removal of the four basic kinds applies the first field removal and then meets Noop on
  // the others; the per-kind actors it wrote under must still join the summary, or a peer that
  // saw the removal and wrote again afterwards would lose to it for ever.
  Document a = fresh(1, CRDTVersion::V5);
  ASSERT_TRUE(a.update_at("b", Value(1)));
  // Comparing an expected with a bool holds only if there is a value and it is equal, so this line
  // checks for an error and for the result at once.
  ASSERT_EQ(a.remove_with_type_and_kind("b", 6, true), true);
  for (const auto& [key, entry] : a.root.value_ptr()->if_map()->values) {
    ASSERT_TRUE(entry.tombstone && entry.tombstone->remove_wins);
    // The dots of the removal are looked up one by one. Each was written under a per-kind actor,
    // so finding the plain actor in the summary would not be enough.
    for (const Dot& d : *entry.tombstone->remove_wins) EXPECT_TRUE(a.summary.contains(d)) << d.debug();
  }
  // b takes the removal before it writes, so its 2 comes after the removal and is not concurrent
  // with it. A remove-wins removal beats only the writes that had not seen it, and both replicas
  // must therefore show 2.
  Document b = fresh(2, CRDTVersion::V5);
  ASSERT_TRUE(b.apply_diff(a.diff(b.summary)));
  ASSERT_TRUE(b.update_at("b", Value(2)));
  ASSERT_TRUE(a.apply_diff(b.diff(a.summary)));
  EXPECT_EQ(body(a), obj({{"b", Value(2)}}));
  EXPECT_EQ(a.root, b.root);
}

TEST(V5DocumentRemove, RootPathDeletes) {
  // The documents are version 6 in both rounds: the argument picks the kind of removal, not the
  // version of the document.
  for (bool rw : {false, true}) {
    Document d = fresh(1);
    ASSERT_TRUE(d.update_at("a", Value(1)));
    // The type code 1 plays no part for the root path. The whole map is deleted although the code
    // names a register.
    auto r = d.remove_with_type_and_kind("@", 1, rw);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_TRUE(d.is_tombstone());
    EXPECT_FALSE(d.root.has_value());
    EXPECT_EQ(d.root.crdt_type(), CrdtType::Map);
  }
}

TEST(V5DocumentRemove, DeleteTwice) {
  // Add-wins: the second delete applies nothing.
  Document d = fresh(1);
  ASSERT_TRUE(d.update_at("a", Value(1)));
  ASSERT_EQ(d.delete_document(false), true);
  const Document deleted = d;
  ASSERT_EQ(d.delete_document(false), false);
  // The comparison includes the summary: a delete that does nothing must not take a counter
  // either, or replicas would exchange diffs for no reason.
  EXPECT_EQ(d, deleted);

  // Remove-wins: the second delete records a newer removal and reports no change.
  Document e = fresh(1, CRDTVersion::V5);
  ASSERT_TRUE(e.update_at("a", Value(1)));
  ASSERT_EQ(e.delete_document(true), true);
  const Document once = e;
  ASSERT_EQ(e.delete_document(true), false);
  // "No change" here is about whether the document is there, not about its bytes: the tombstone
  // and the actor's counter have both moved on, so the document still has to be stored and sent.
  EXPECT_NE(e.root.tombstone, once.root.tombstone);
  EXPECT_GT(*e.summary.get(actor(1)), *once.summary.get(actor(1)));

  // A fresh document is not deleted yet: deleting it is a change.
  Document f = fresh(1);
  // A fresh root has no value but no tombstone either, so it is not yet a pure tombstone and the
  // delete has something to record.
  EXPECT_EQ(f.delete_document(false), true);
  EXPECT_TRUE(f.is_tombstone());

  // A deleted document comes back with the next write; the removal stays recorded.
  ASSERT_TRUE(d.update_at("b", Value(2)));
  EXPECT_FALSE(d.is_tombstone());
  EXPECT_EQ(body(d), obj({{"b", Value(2)}}));
  // The tombstone stays beside the new field. It still has to remove old writes that may arrive
  // later from a replica that had not seen the delete.
  EXPECT_TRUE(d.root.tombstone);
}

TEST(V5DocumentRemove, RegisterRootedDocumentCannotBeDeleted) {
  for (bool rw : {false, true}) {
    SCOPED_TRACE(rw);
    Document d = register_rooted(1);
    const Document before = d;
    auto r = d.delete_document(rw);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::WrongType);
    EXPECT_EQ(d, before);
    // Code 6 makes no difference: the root path leads to the same delete and must be refused the
    // same way.
    auto via_path = d.remove_with_type_and_kind("@", 6, rw);
    ASSERT_FALSE(via_path);
    EXPECT_EQ(via_path.error().kind(), ErrorKind::WrongType);
    EXPECT_EQ(d, before);
  }
  // Once the root is a pure tombstone of type register, it is deleted already.
  Document t = register_rooted(1);
  // The root keeps the type register but has no value, no dots and a remove-wins tombstone. That
  // state is tested before the type is, so a repeated delete answers false and not WrongType.
  t.root = AWRWMapEntry::removed(CrdtType::Register);
  t.root.tombstone = Tombstone{Dotset(Dot(actor(9), 6)), std::nullopt};
  ASSERT_TRUE(t.is_tombstone());
  EXPECT_EQ(t.delete_document(true), false);
  EXPECT_EQ(t.delete_document(false), false);
}

// ---- Folding in diffs ---------------------------------------------------------------------------

TEST(V5DocumentApplyDiff, ReferenceVersionCheck) {
  Document a = fresh(1);
  ASSERT_TRUE(a.update_at("x", Value(1)));
  Document b = fresh(2);

  // A complete diff passes on an empty document.
  auto r = b.apply_diff(a.diff(Summary()));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  // The root and the summary match a's, but the documents are not equal as a whole: b keeps its
  // own actor id, which a diff does not carry.
  EXPECT_EQ(b.root, a.root);
  EXPECT_EQ(b.summary, a.summary);

  struct Row {
    const char* name;
    Summary reference;
    bool accepted;
  };
  const Summary seen = b.summary;
  Summary ahead = seen;
  // One step past what b has seen is enough to be refused, so this row guards the border next to
  // "equal".
  ahead.set(actor(1), *seen.get(actor(1)) + 1);
  // A reference passes when b knows each actor in it at that counter or a later one. {actor 1: 1}
  // passes because b's counter for actor 1 is at least 1, while adding the unknown actor 7 fails
  // the whole reference.
  const std::vector<Row> rows = {
      {"equal", seen, true},
      {"older", Summary{{actor(1), 1}}, true},
      {"empty", Summary(), true},
      {"unknown actor", Summary{{actor(7), 1}}, false},
      {"newer counter", ahead, false},
      {"known and unknown", Summary{{actor(1), 1}, {actor(7), 1}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Document c = b;
    // The sender will make a diff against a summary it has not seen itself. The check is the
    // receiver's, which compares the reference with its own summary.
    DocumentDiff d = a.diff(row.reference);
    auto res = c.apply_diff(std::move(d));
    ASSERT_EQ(res.has_value(), row.accepted);
    if (!res) {
      EXPECT_EQ(res.error().kind(), ErrorKind::InvalidDiffReferenceVersion);
      EXPECT_EQ(res.error().message(),
                "invalid diff reference version (doc: " + b.summary.debug() + ", ref: " + row.reference.debug() + ")");
      EXPECT_EQ(c, b);
    }
  }
}

// Covers two ways of sending nothing new: a complete diff that is already contained, and a diff
// against b's own summary. Both must be accepted and answer false, so that a repeated message is
// neither an error nor a change.
TEST(V5DocumentApplyDiff, ContainedDiffChangesNothing) {
  Document a = fresh(1);
  ASSERT_TRUE(a.update_at("x", Value(1)));
  Document b = fresh(2);
  ASSERT_TRUE(b.apply_diff(a.diff(Summary())));
  const Document before = b;
  auto r = b.apply_diff(a.diff(Summary()));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(b, before);
  auto r2 = b.apply_diff(a.diff(b.summary));
  ASSERT_TRUE(r2);
  EXPECT_FALSE(*r2);
  EXPECT_EQ(b, before);
}

// One peer sets three fields of a document while the other deletes it, neither having seen the
// other's change; whichever arrives first, both end with an outcome one of the writes made: the
// newer write wins each field, and a field never shows a value nobody wrote.
TEST(V5DocumentApplyDiff, ConcurrentUpdateAndDeleteKeepWhatTheNewerWrote) {
  const Value fields = Value(Value::Object{{"color", Value("red")}, {"n", Value(1)}, {"sig", Value("s")}});
  // Two choices give four runs: which change is newer, and which one travels first. Only the first
  // may influence the outcome.
  for (const bool delete_is_newer : {true, false}) {
    for (const bool update_arrives_first : {true, false}) {
      SCOPED_TRACE(fmt::format("delete newer {}, update first {}", delete_is_newer, update_arrives_first));
      Document a = fresh(1);
      for (const auto& [k, v] : *fields.if_object()) ASSERT_TRUE(a.update_at(k, v));
      Document b = fresh(2);
      ASSERT_TRUE(b.apply_diff(a.diff(Summary())));
      // The state both replicas have in common, copied before they part. Both diffs are made
      // against it, so each passes the other's reference check.
      const Summary shared = a.summary;
      auto update = [&] {
        ASSERT_TRUE(a.update_at("color", Value("blue")));
        ASSERT_TRUE(a.update_at("n", Value(2)));
        ASSERT_TRUE(a.update_at("sig", Value("t")));
      };
      auto remove = [&] { ASSERT_EQ(b.delete_document(false), true); };
      // The order of these calls decides which change is newer, because both replicas take their
      // stamps from the same process-wide clock.
      if (delete_is_newer) {
        update();
        remove();
      } else {
        remove();
        update();
      }
      auto exchange = [&](Document& from, Document& to) {
        // In the second exchange the sender has already merged the other's change, so the receiver
        // also gets its own change back. That must not disturb the result.
        ASSERT_TRUE(to.apply_diff(from.diff(shared)));
      };
      if (update_arrives_first) {
        exchange(a, b);
        exchange(b, a);
      } else {
        exchange(b, a);
        exchange(a, b);
      }
      EXPECT_EQ(a.root, b.root);
      const auto shown = a.get_value_at_path(std::span<const std::string>());
      EXPECT_EQ(shown, b.get_value_at_path(std::span<const std::string>()));
      // The newer of the two decides whether the document is there at all.
      EXPECT_EQ(a.is_tombstone(), delete_is_newer);
      EXPECT_EQ(b.is_tombstone(), delete_is_newer);
      // When the delete is the newer change, the value shown is only required to be the same on
      // both sides; the document reads as deleted.
      if (!delete_is_newer) {
        ASSERT_TRUE(shown);
        EXPECT_EQ(*shown, Value(Value::Object{{"color", Value("blue")}, {"n", Value(2)}, {"sig", Value("t")}}));
      }
    }
  }
}

TEST(V5DocumentApplyDiff, ConcurrentRootsReconcile) {
  // A concurrent map replaces a register root.
  Document r = register_rooted(1);
  Document m = fresh(2);
  ASSERT_TRUE(m.update_at("a", Value(1)));
  // Neither side has seen the other's root, so the two are concurrent. The map wins here where it
  // arrives from outside, and below where it is already there, so the outcome does not depend on
  // the direction.
  auto res = r.apply_diff(m.diff(Summary()));
  ASSERT_TRUE(res);
  EXPECT_TRUE(*res);
  EXPECT_EQ(r.root.crdt_type(), CrdtType::Map);
  EXPECT_EQ(body(r), obj({{"a", Value(1)}}));

  // A concurrent register does not replace a map root.
  Document m2 = fresh(2);
  ASSERT_TRUE(m2.update_at("a", Value(1)));
  const Document reg = register_rooted(3);
  auto res2 = m2.apply_diff(reg.diff(Summary()));
  ASSERT_TRUE(res2);
  EXPECT_EQ(body(m2), obj({{"a", Value(1)}}));
  EXPECT_EQ(m2.root.crdt_type(), CrdtType::Map);
  // The register was not taken as the root, but its writer still joins the summary. Without that,
  // the same register would be sent again with each later diff.
  EXPECT_TRUE(m2.summary.get(actor(9)));

  // A register root that is not concurrent with the map is merged as data: the register comes in.
  Document empty = fresh(4);
  // The fresh document has neither a value nor dots at its root, so there is nothing to be
  // concurrent with and the register is taken as it is.
  ASSERT_TRUE(empty.apply_diff(reg.diff(Summary())));
  EXPECT_EQ(empty.root.crdt_type(), CrdtType::Register);
  EXPECT_EQ(empty.root, reg.root);
}

TEST(V5DocumentApplyDiff, RootOfAnotherKindIsRefused) {
  // A counter at the root can come from no document: refused, with the warning.
  Document d = fresh(1);
  ASSERT_TRUE(d.update_at("a", Value(1)));
  const Document before = d;
  DocumentDiff diff;
  // No reference version is set, so the diff counts as complete and passes the reference check.
  // The refusal can then only come from the root's kind.
  diff.version = Summary{{actor(5), 3}};
  Counter c;
  c.increment(Dot(actor(5), 3), 1.0);
  diff.diff = AWRWMapEntry(EmbeddedCrdt(c));
  diff.diff->dots = Dotset(Dot(actor(5), 3));
  // Declared outside the lambda, which returns nothing. It starts as a value (false), so the
  // ASSERT below would fail if apply_diff had not been run.
  std::expected<bool, Error> r;
  auto events = logged([&] { r = d.apply_diff(diff); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::WrongType);
  EXPECT_EQ(d, before);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, logging::Level::Warn);
  EXPECT_EQ(events[0].message, "CRDT AWRW document root: Invalid document root entry. Wanted register or map, got Counter");

  // A document whose own root is of another kind refuses a concurrent diff the same way.
  Document odd = fresh(2);
  odd.root = AWRWMapEntry(EmbeddedCrdt(c));
  // The dot is in the counter, the root's dots and the summary. The incoming map by actor 1 is
  // unknown to this document, which makes the two roots concurrent and brings the kind check into
  // play.
  odd.root.dots = Dotset(Dot(actor(5), 3));
  odd.summary = Summary{{actor(5), 3}};
  const Document odd_before = odd;
  auto r2 = odd.apply_diff(before.diff(Summary()));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind(), ErrorKind::WrongType);
  EXPECT_EQ(odd, odd_before);
}

TEST(V5DocumentApplyDiff, FailedMergeLeavesTheDocumentAsItWas) {
  // A crafted entry whose counter its own add-wins removal covers while the entry is still live:
  // the merge fails after the key "a" before it was already merged.
  const ActorId A = actor(1), B = actor(2), C = actor(3);
  // The entry stays live through the dot C:7, which the removal does not cover. With no live dot
  // it would simply be removed, and the failure this test needs would not arise.
  AWRWMapEntry counter_entry = AWRWMapEntry::removed(CrdtType::Counter);
  counter_entry.dots = Dotset(Dot(C, 7));
  // The removal was made at A:9 and had seen B up to 5. The counter's only increment is B:5, so
  // the removal takes all of it and leaves a live entry with an empty counter.
  counter_entry.tombstone = Tombstone{std::nullopt, AddWinsTombstone(Dotset(Dot(A, 9)), Summary{{B, 5}})};
  Counter c;
  c.increment(Dot(B, 5), 2.0);
  counter_entry.value = EmbeddedCrdt(c);
  AWRWMap body_map;
  AWRWMapEntry a_entry(EmbeddedCrdt(ValueRegister(Value("new"), Dot(C, 8))));
  a_entry.dots = Dotset(Dot(C, 8));
  // "a" sorts before "c", so the good entry is merged first and the bad one fails after it.
  body_map.insert_variant("a", std::move(a_entry));
  body_map.insert_variant("c", std::move(counter_entry));
  DocumentDiff diff;
  // For C the higher counter 8 stands for both of its writes, 7 and 8.
  diff.version = Summary{{A, 9}, {B, 5}, {C, 8}};
  diff.diff = AWRWMapEntry(EmbeddedCrdt(std::move(body_map)));
  diff.diff->dots = Dotset(Dot(C, 8));

  Document d = fresh(4);
  // Gives "a" an old value that the diff would replace with "new". A merge made in place and given
  // up halfway would show here.
  ASSERT_TRUE(d.update_at("a", Value("old")));
  const Document before = d;
  auto r = d.apply_diff(diff);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::EmptyCRDT);
  EXPECT_EQ(d, before);
}

TEST(V5DocumentApplyDiff, RootRegisterAtTheZeroDotIsTaken) {
  // A register reset to the zero dot is stored with an empty actor id, so it may be the root.
  DocumentDiff diff;
  diff.version = Summary{{actor(5), 3}};
  // The register itself names no real writer, while the root is kept live by the dot of actor 5
  // set below. An empty writer at the zero dot is thus different from a register that lost its
  // writer.
  diff.diff = AWRWMapEntry(EmbeddedCrdt(ValueRegister(Value(1), Dot::zero())));
  diff.diff->dots = Dotset(Dot(actor(5), 3));
  Document d = fresh(1);
  auto r = d.apply_diff(diff);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  // Accepting the root is only useful if it can be stored afterwards, so the merged document is
  // also encoded.
  EXPECT_TRUE(to_cbor_bytes(d).has_value());
}

TEST(V5DocumentApplyDiff, MergedSummaryFeedsTheClock) {
  Document d = fresh(1);
  // A counter well ahead of this process's clock, as a peer with a faster clock could send.
  const std::uint64_t far = g_clock().last() + (std::uint64_t{1} << 32);
  DocumentDiff diff;
  diff.version = Summary{{actor(5), far}};
  // The diff has no root entry at all. Raising the summary is by itself a change and is reported
  // as one.
  ASSERT_EQ(d.apply_diff(diff), true);
  EXPECT_GE(g_clock().last(), far);
  ASSERT_TRUE(d.update_at("a", Value(1)));
  // Without passing the merged counter on to the clock, this write would be stamped below `far`
  // and would lose to changes the document had already seen.
  EXPECT_GT(*d.summary.get(actor(1)), far);
}

// ---- Diffs and reading --------------------------------------------------------------------------

TEST(V5DocumentDiff, CarriesBothSummariesAndOnlyWhatIsNew) {
  Document a = fresh(1);
  ASSERT_TRUE(a.update_at("x", Value(1)));
  // Taken between the two writes, so a diff against it has to contain "y" and leave out "x".
  const Summary mid = a.summary;
  ASSERT_TRUE(a.update_at("y", Value(2)));
  DocumentDiff full = a.diff(Summary());
  EXPECT_TRUE(full.is_complete());
  EXPECT_EQ(full.version, a.summary);
  ASSERT_TRUE(full.diff);
  EXPECT_EQ(*full.diff, a.root);

  DocumentDiff part = a.diff(mid);
  EXPECT_FALSE(part.is_complete());
  EXPECT_EQ(part.reference_version, mid);
  ASSERT_TRUE(part.diff);
  EXPECT_EQ(untyped_inner_value(*part.diff->value_ptr()->if_map()).display_string(), "{y: 2}");

  // Against its own summary the document has nothing to send: the root entry is absent, not
  // present and empty.
  EXPECT_FALSE(a.diff(a.summary).diff);
}

TEST(V5DocumentRead, ValuesAtFieldSteps) {
  const types::AttachmentHandle handle = *types::AttachmentHandle::create({}, 3, std::nullopt);
  Document d = fresh(1);
  // Plain objects become maps, so "r" starts as a map holding a map. That matters below, where a
  // counter is added to the same key.
  ASSERT_TRUE(d.update_at("@", obj({{"r", obj({{"o", obj({{"p", Value(1)}})}})},
                                    {"m", obj({{"k", Value("v")}})},
                                    {"att", handle.to_typed_value()}})));
  ASSERT_TRUE(d.pn_increment("n", 2));
  // A later counter under "r" becomes its most recent variant.
  ASSERT_TRUE(d.pn_increment("r", 1));
  struct Row {
    std::vector<std::string> steps;
    std::optional<Value> want;
  };
  const std::vector<Row> rows = {
      {{}, obj({{"att", obj({{"id", Value("")}, {"len", Value::u64(3)}, {"metadata", Value::object()}})},
                {"m", obj({{"k", Value("v")}})},
                {"n", Value(2.0)},
                {"r", Value(1.0)}})},
      {{"m"}, obj({{"k", Value("v")}})},
      {{"m", "k"}, Value("v")},
      {{"n"}, Value(2.0)},
      {{"r"}, Value(1.0)},
      {{"r", "o"}, std::nullopt},
      {{"att", "len"}, Value::u64(3)},
      {{"att", "nope"}, std::nullopt},
      {{"missing"}, std::nullopt},
      {{"n", "x"}, std::nullopt},
      {{"m", "k", "x"}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.steps.empty() ? std::string("(root)") : row.steps.back());
    // The same steps go through both overloads, as plain names here and as path segments without a
    // declared type below, and must lead to the same value.
    EXPECT_EQ(d.get_value_at_path(row.steps), row.want);
    zs::CrdtPath segments;
    for (const auto& s : row.steps) segments.push_back({s, std::nullopt});
    EXPECT_EQ(d.get_value_at_path(segments), row.want);
  }
  // A plain value inside a register, reached through its members.
  Document e = fresh(1);
  ASSERT_TRUE(e.update_at("r", obj({{"o", obj({{"p", Value(1)}})}})));
  // The marker code 1 writes the object as one register value, newer than the map variant from the
  // line before. The steps then walk the members of a plain object and not map entries.
  ASSERT_TRUE(e.update_at("r", typed(Value::u64(1), obj({{"o", obj({{"p", Value(1)}})}}))));
  EXPECT_EQ(e.get_value_at_path(std::vector<std::string>{"r", "o", "p"}), Value(1));
  // Nothing without a root value.
  EXPECT_EQ(fresh(1).get_value_at_path(std::vector<std::string>{}), std::nullopt);
}

TEST(V5DocumentRead, AttachmentThatCannotBeShownFallsBackToItsTypedObject) {
  types::AttachmentHandle bad;
  bad.id = {0xff, 0x01};
  bad.len = 1;
  Document d = fresh(1);
  // The operation is applied directly, so the handle does not pass through the conversion from a
  // value first.
  ASSERT_TRUE(d.update(EntryOp(EmbeddedOp{MapOps{{set_attachment("att", bad)}}})));
  std::optional<Value> v;
  auto events = logged([&] { v = d.get_value_at_path(std::vector<std::string>{"att"}); });
  // The reader gets the typed object, with the handle's content intact, instead of an error or a
  // missing value.
  EXPECT_EQ(v, bad.to_typed_value());
  ASSERT_FALSE(events.empty());
  // The last event is the one checked, as others may be logged before the fallback.
  EXPECT_EQ(events.back().level, logging::Level::Warn);
  EXPECT_EQ(events.back().message, "to_zql_result_value failed for [\"att\"], falling back to untype_value");
}

TEST(V5DocumentRead, DiffRootEntryFromJson) {
  auto none = deserialize_diff_root_entry(testing::json_item("null"));
  // There are two layers: the outer result says that null was read without error, the inner one
  // that there is no root entry.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  Document d = fresh(1);
  ASSERT_TRUE(d.update_at("a", Value(1)));
  auto text = to_json_string(d.root);
  ASSERT_TRUE(text);
  auto back = deserialize_diff_root_entry(testing::json_item(*text));
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_TRUE(*back);
  EXPECT_EQ(**back, d.root);

  // A removed root says nothing of its type: it is taken as a map.
  AWRWMapEntry removed = AWRWMapEntry::removed(CrdtType::Register);
  removed.dots = Dotset(Dot(actor(1), 5));
  auto removed_back = deserialize_diff_root_entry(testing::json_item(*to_json_string(removed)));
  ASSERT_TRUE(removed_back) << removed_back.error().message;
  ASSERT_TRUE(*removed_back);
  EXPECT_EQ((*removed_back)->crdt_type(), CrdtType::Map);
  EXPECT_EQ((*removed_back)->dots, removed.dots);
  // An array of numbers does not have the form of an entry, so it is an error and not "no entry".
  EXPECT_FALSE(deserialize_diff_root_entry(testing::json_item("[1, 2, 3, 4]")));
}

TEST(V5DocumentDebug, Texts) {
  Document d = fresh(5);
  EXPECT_EQ(d.debug(),
            "Document { actor_id: " + actor(5).debug() +
                ", summary: Summary({}, Hybrid), root: AWRWMapEntry { dots: Dotset({}), tombstone: None, value: "
                "Removed(map) }, crdt_version: Some(V6) }");
  d.crdt_version.reset();
  // An unset version is printed as None, not as the version 5 whose rules it follows.
  EXPECT_NE(d.debug().find("crdt_version: None }"), std::string::npos);
  DocumentDiff diff;
  EXPECT_EQ(diff.debug(), "DocumentDiff { version: Summary({}, Hybrid), reference_version: Summary({}, Hybrid), diff: None }");
  EXPECT_EQ(FullDocumentDiff{d}.debug(), "FullDocumentDiff(" + d.debug() + ")");

  // The copy is deep: changing it leaves the original alone.
  ASSERT_TRUE(d.update_at("a", obj({{"b", Value(1)}})));
  // The write below goes into the nested map under "a". If the copy shared that map with the
  // original, d would show 2 as well.
  Document copy = d.clone();
  ASSERT_TRUE(copy.update_at("a.b", Value(2)));
  EXPECT_EQ(d.get_value_at_path(std::vector<std::string>{"a", "b"}), Value(1));
  EXPECT_EQ(copy.get_value_at_path(std::vector<std::string>{"a", "b"}), Value(2));
}

}  // namespace
}  // namespace zelto::crdt::v5::document::v5_document_test
