/*
 * Checks that compiled permissions decide access as their rule texts say, first from a document's
 * id alone and then from its whole content. Small helpers build the permissions, ids and
 * documents, and several tests walk a table of cases, naming the current one so that a failure can
 * be placed. The DocumentCell handed to matches_cached is the state that calls share: it keeps the
 * decoded document, so a new case starts with a new cell. Later tests take the texts that union
 * and intersection build, compile them and run them against ids instead of comparing strings.
 */
#include "auth/permissions/compiled_permission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ql/eval_value.h"
#include "types/ids/document_id.h"

namespace zelto::auth::compiled_permission_test {
namespace {

using types::QlKind;
using types::Value;
using Map = std::map<std::string, std::vector<std::string>>;

std::shared_ptr<const CompiledPermission> compile(QlKind lang, PermissionRules read, PermissionRules write = {}) {
  auto c = CompiledPermission::create(Permission{lang, std::nullopt, std::move(read), std::move(write)});
  if (!c) ADD_FAILURE() << c.error().display();
  return c ? *c : CompiledPermission::everything();
}

// As in compile, a bad id is reported but a placeholder id comes back, because the function has to
// return a DocumentId and cannot stop the calling test itself.
types::DocumentId id_of(const Value& v) {
  auto id = types::DocumentId::try_from_value(v);
  if (!id) ADD_FAILURE() << "bad id";
  return id ? *id : types::DocumentId::from_trusted_str("?");
}

Value doc(Value id, Value::Object rest = {}) {
  rest.emplace("_id", std::move(id));
  return Value(std::move(rest));
}

// Rules of collection "c" against documents: `by_id` is what matches says from the id alone,
// `whole` what matches_cached says from the whole document.
TEST(CompiledPermissionTest, MatchingByIdAndByDocument) {
  const auto old = QlKind::OldBuilderQuery;
  const auto zql = QlKind::Zql;
  const Value ann = doc("a", {{"owner", "ann"}, {"n", 3}, {"items", Value::Array{Value(Value::Object{{"x", 2}})}}});
  const Value bob = doc("b", {{"owner", "bob"}});
  const Value compound = doc(Value(Value::Object{{"k", 1}}), {{"owner", "ann"}});
  // The gap between the two flags is the point of the table. With by_id false and whole true, the
  // id could not settle the matter and the document had to be read. For "_id == 'a' || owner ==
  // 'x'" the first half already holds for ann, yet matches says no, because the text as a whole
  // also reads a field.
  struct Case {
    const char* what;
    QlKind lang;
    std::vector<std::string> texts;
    Value document;
    bool by_id, whole;
  };
  const Case cases[] = {
      {"id rule, its id", old, {"_id == 'a'"}, ann, true, true},
      {"id rule, another id", old, {"_id == 'a'"}, bob, false, false},
      {"any rule of the list", old, {"_id == 'x'", "_id == 'b'"}, bob, true, true},
      {"inside a compound id", old, {"_id.k == 1"}, compound, true, true},
      {"always", old, {"true"}, bob, true, true},
      {"an empty list", old, {}, bob, false, false},
      {"a field rule is not decided by the id", old, {"owner == 'ann'"}, ann, false, true},
      // A missing field makes these true; the id alone must not let them permit.
      {"a negated field", old, {"owner != 'ann'"}, ann, false, false},
      {"a negated field, permitted by the document", old, {"owner != 'ann'"}, bob, false, true},
      {"not of a field", old, {"!owner"}, ann, false, false},
      {"not_null over a field", old, {"!not_null(owner)"}, ann, false, false},
      {"the whole document", old, {"!contains(keys(@), 'owner')"}, ann, false, false},
      {"a field beside the id", old, {"_id == 'a' || owner == 'x'"}, ann, false, true},
      {"a filter over a field", old, {"!(items[?x == 1])"}, ann, false, true},
      {"older truthiness: a non-empty text", old, {"'x'"}, ann, true, true},
      {"ZQL id rule", zql, {"_id = 'a'"}, ann, true, true},
      {"ZQL id rule, another id", zql, {"_id = 'a'"}, bob, false, false},
      {"ZQL true", zql, {"TRUE"}, bob, true, true},
      {"ZQL: a number does not permit", zql, {"1"}, bob, false, false},
      {"ZQL: a text does not permit", zql, {"'x'"}, bob, false, false},
      {"ZQL: null does not permit", zql, {"NULL", "_id = 'b'"}, bob, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The write rules are left at their default, which lists no collection and does not permit
    // everything. That is why write_allowed has to be false below, even in the cases where reading
    // is permitted.
    auto p = compile(c.lang, PermissionRules{false, {{"c", c.texts}}});
    const auto id = id_of(c.document.if_object()->at("_id"));
    EXPECT_EQ(p->read.matches("c", id.view()), c.by_id);
    EXPECT_EQ(p->read_allowed("c", id.view()), c.by_id);
    EXPECT_FALSE(p->write_allowed("c", id.view()));
    // The cell is declared inside the loop on purpose. One that outlived its case would still hold
    // the previous document, and the callback for the new one would not run.
    DocumentCell cell;
    EXPECT_EQ(p->read.matches_cached("c", [&] { return c.document; }, cell), c.whole);
    EXPECT_FALSE(p->read.matches("other", id.view()));
  }
}

TEST(CompiledPermissionTest, EverythingAndMissingCollections) {
  const auto id = types::DocumentId::from_trusted_str("a");
  // The everything flag wins over the texts: reading "c" is permitted although its one rule is
  // FALSE. On the write side, an empty list for "c" and no entry for "d" both refuse.
  auto p = compile(QlKind::Zql, PermissionRules{true, {{"c", {"FALSE"}}}}, PermissionRules{false, {{"c", {}}}});
  EXPECT_TRUE(p->read_allowed("anything", id.view()));
  EXPECT_TRUE(p->read_allowed("c", id.view()));
  EXPECT_FALSE(p->write_allowed("c", id.view()));
  EXPECT_FALSE(p->write_allowed("d", id.view()));
  for (const auto& e : {CompiledPermission::everything(), CompiledPermission::EVERYTHING()}) {
    EXPECT_TRUE(e->read_allowed("x", id.view()));
    EXPECT_TRUE(e->write_allowed("x", id.view()));
  }
  // EVERYTHING() hands out one shared instance, while everything() makes a new one at each call.
  // Comparing the pointers fixes that difference, which comparing the answers could not show.
  EXPECT_EQ(CompiledPermission::EVERYTHING().get(), CompiledPermission::EVERYTHING().get());
  EXPECT_NE(CompiledPermission::everything().get(), CompiledPermission::everything().get());
}

// Decoding a document is the costly step, so the callback counts how often it runs. The flag and a
// collection without an entry are settled without it, but an empty list does decode once, although
// it can permit nothing.
TEST(CompiledPermissionTest, DocumentIsDecodedOnlyWhenNeededAndOnce) {
  auto p = compile(QlKind::OldBuilderQuery, PermissionRules{false, {{"c", {"owner == 'x'"}}, {"e", {}}}},
                   PermissionRules{false, {{"c", {"n == 1"}}}});
  auto everything = CompiledPermission::everything();
  struct Case {
    const char* what;
    std::vector<std::pair<const CompiledPermissionRules*, const char*>> checks;
    int decodes;
  };
  const Case cases[] = {
      {"everything", {{&everything->read, "c"}}, 0},
      {"a collection without rules", {{&p->read, "d"}, {&p->write, "e"}}, 0},
      {"an empty list decodes", {{&p->read, "e"}}, 1},
      {"read and write share the document", {{&p->read, "c"}, {&p->write, "c"}, {&p->read, "e"}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int decodes = 0;
    // One cell serves all checks of a case. In the last case three checks on two rule sets run
    // against it, and the count must still be 1.
    DocumentCell cell;
    for (const auto& [rules, collection] : c.checks) {
      // The answer is dropped here, since this test looks at the number of decodes and not at what
      // the rules permit.
      rules->matches_cached(collection, [&] { ++decodes; return doc("a", {{"n", 1}}); }, cell);
    }
    EXPECT_EQ(decodes, c.decodes);
  }
}

// Eight threads may reach the empty cell together. One of them has to run the callback while the
// others wait for its document, so the counts must come out as 1 decode and 8 permits.
TEST(CompiledPermissionTest, ConcurrentFirstUsesShareOneDocument) {
  auto p = compile(QlKind::OldBuilderQuery, PermissionRules{false, {{"c", {"owner == 'ann'"}}}});
  DocumentCell cell;
  // Both counters are atomic because the threads write to them without a lock of their own.
  std::atomic<int> decodes = 0, permitted = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (p->read.matches_cached("c", [&] { ++decodes; return doc("a", {{"owner", "ann"}}); }, cell)) {
        ++permitted;
      }
    });
  }
  // The threads hold references to the locals of this test, so they must be joined before the
  // counters are read and before the cell goes out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(decodes.load(), 1);
  EXPECT_EQ(permitted.load(), 8);
}

TEST(CompiledPermissionTest, CompilationReportsTheFirstFailure) {
  // Read rules before write rules, collections in key order, texts in list order.
  auto r = CompiledPermission::create(Permission{QlKind::OldBuilderQuery, std::nullopt,
                                                 PermissionRules{false, {{"b", {"true", "x =="}}, {"a", {"true"}}}},
                                                 PermissionRules{false, {{"a", {"(("}}}}});
  ASSERT_FALSE(r);
  // Compiling the failing text by itself yields the expected error. With "a" before "b", the texts
  // run "true", "true", "x ==", so the broken write rule "((" must not be the one reported.
  auto want = ql::Expression::compile_old_builder_query("x ==");
  ASSERT_FALSE(want);
  EXPECT_EQ(r.error(), want.error());

  // ZQL rules read nothing of a document but its id; anything else is refused when compiling.
  for (const char* text : {"owner = 'ann'", "_id = :arg", "SELECT 1", "_id ="}) {
    SCOPED_TRACE(text);
    auto z = CompiledPermission::create(
        Permission{QlKind::Zql, std::nullopt, PermissionRules{false, {{"c", {text}}}}, PermissionRules{}});
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error().kind(), ql::errors::Error::Kind::ZqlError);
  }
}

TEST(CompiledPermissionTest, CompileReadByCollection) {
  for (QlKind lang : {QlKind::OldBuilderQuery, QlKind::Zql}) {
    const bool zql = lang == QlKind::Zql;
    const std::string a = zql ? "_id = 'a'" : "_id == 'a'";
    const std::string b = zql ? "_id = 'b'" : "_id == 'b'";
    Permission p{lang, std::nullopt, PermissionRules{false, {{"c", {a, b}}, {"e", {}}, {"bad", {"(("}}}}, {}};
    // The result nests three layers: an error if the text does not compile, an empty optional if
    // the collection has no texts, and otherwise a pointer to the expression. This explains the
    // triple dereference below.
    auto merged = p.compile_read_by_collection("c");
    ASSERT_TRUE(merged && *merged);
    for (const auto& [id, want] : {std::pair{"a", true}, {"b", true}, {"x", false}}) {
      EXPECT_EQ(ql::eval::eval_permission_is_truthy(***merged, doc(id)), want) << id;
    }
    auto none = p.compile_read_by_collection("e");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    none = p.compile_read_by_collection("missing");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // The broken rule of "bad" shows up only when that collection is asked for; the calls above
    // succeed because a single collection is compiled at a time.
    EXPECT_FALSE(p.compile_read_by_collection("bad"));
  }
}

// The texts union and intersection make must compile and mean the union and intersection of what
// their operands permit, in both languages, also for operands that hold operators of their own.
TEST(CompiledPermissionTest, CombinedRulesPermitWhatTheirOperandsDo) {
  struct Case {
    const char* what;
    std::vector<std::string> a, b;  // "%s" stands for the id, as the language compares it
    std::vector<std::string> ids, want_union, want_intersection;
  };
  const Case cases[] = {
      {"lists", {"%a", "%b"}, {"%b", "%c"}, {"a", "b", "c", "d"}, {"a", "b", "c"}, {"b"}},
      {"disjunctions inside one text", {"%a OR %b"}, {"%b"}, {"a", "b", "c"}, {"a", "b"}, {"b"}},
      {"conjunctions inside one text", {"%a AND %a"}, {"%a OR %b"}, {"a", "b"}, {"a", "b"}, {"a"}},
      {"an empty list", {}, {"%a"}, {"a", "b"}, {"a"}, {}},
  };
  for (QlKind lang : {QlKind::OldBuilderQuery, QlKind::Zql}) {
    const bool zql = lang == QlKind::Zql;
    // Writes a case in the syntax of the current language. For the older one "%a OR %b" becomes
    // "_id == 'a' || _id == 'b'". The search loops end because a replacement never contains the
    // mark it replaces.
    auto text = [&](std::string t) {
      for (const char* id : {"a", "b", "c"}) {
        const std::string mark = std::string("%") + id;
        for (auto at = t.find(mark); at != std::string::npos; at = t.find(mark)) {
          t.replace(at, mark.size(), std::string(zql ? "_id = '" : "_id == '") + id + "'");
        }
      }
      if (!zql) {
        for (auto [from, to] : {std::pair<std::string_view, std::string_view>{" OR ", " || "}, {" AND ", " && "}}) {
          for (auto at = t.find(from); at != std::string::npos; at = t.find(from)) t.replace(at, from.size(), to);
        }
      }
      return t;
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (zql ? " (ZQL)" : " (older)"));
      std::vector<std::string> a, b;
      for (const auto& t : c.a) a.push_back(text(t));
      for (const auto& t : c.b) b.push_back(text(t));
      const Permission pa{lang, std::nullopt, PermissionRules{false, {{"c", a}}}, {}};
      const Permission pb{lang, std::nullopt, PermissionRules{false, {{"c", b}}}, {}};
      // Both operands share a language, so the combination always yields a value and the optional
      // can be dereferenced. Parentheses matter here: without them, "%a AND %a" joined by AND to
      // "%a OR %b" would also permit "b".
      auto u = compile(lang, Permission::union_of(pa, pb)->read);
      auto i = compile(lang, Permission::intersect(pa, pb)->read);
      for (const auto& id : c.ids) {
        const auto key = types::DocumentId::from_trusted_str(id);
        const bool in_union = std::find(c.want_union.begin(), c.want_union.end(), id) != c.want_union.end();
        const bool in_both =
            std::find(c.want_intersection.begin(), c.want_intersection.end(), id) != c.want_intersection.end();
        EXPECT_EQ(u->read_allowed("c", key.view()), in_union) << id;
        EXPECT_EQ(i->read_allowed("c", key.view()), in_both) << id;
      }
    }
  }
}

// A field name counts by where it is looked up. In "_id[?x == 1]" the x belongs to elements of the
// id, so the text qualifies; in "x[?_id == 1]" the list itself is a document field, so it does
// not. A mention of "@" is refused even when just its _id is taken.
TEST(CompiledPermissionTest, WhatReadsOnlyTheId) {
  const std::pair<const char*, bool> cases[] = {
      {"_id == 'a'", true},          {"_id.a.b[0] == 1", true},  {"true", true},
      {"length(_id) > 1", true},     {"_id[*].x == 1", true},    {"_id[] == 1", true},
      {"_id == f(x).y", false},      {"x == 1", false},          {"@ == 1", false},
      {"@._id == 'a'", false},       {"[?x > 1]", false},        {"!x", false},
      {"_id[?x == 1]", true},        {"x[?_id == 1]", false},    {"_id == 'a' || x", false},
      {"f(_id) == 'a'", true},       {"f(_id, x)", false},       {"['_id'].x", true},
  };
  for (const auto& [text, want] : cases) {
    auto e = ql::Expression::compile_old_builder_query(text);
    ASSERT_TRUE(e) << text;
    EXPECT_EQ(reads_only_document_id(*e->main().old_builder_query()->ast), want) << text;
  }
}

}  // namespace
}  // namespace zelto::auth::compiled_permission_test
