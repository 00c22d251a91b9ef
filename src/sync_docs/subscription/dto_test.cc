/*
 * Checks the CBOR forms of priorities, queries and query sets, and the record hash, against
 * results computed outside the C++ code. Expected bytes come from Python's cbor2, and expected
 * digests come from a Python script whose output goes through b3sum. Most cases write a value with
 * encoded, compare the hex text, then read it back with read_hex through the plain or the buffered
 * reader. The set and hash tests share sample_set, so a change to that set alters the literals
 * they expect. Python with cbor2 and the b3sum tool must be present when the tests run.
 */
#include "sync_docs/subscription/dto.h"

#include <gtest/gtest.h>

#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "tlv/envelope.h"
#include "sync_docs/subscription/query_test_support.h"

namespace zelto::sync_docs::subscription::dto {
namespace {

using test_support::hex;
using test_support::unhex;
using subscription::test_queries::zql;

// CBOR of a Python literal, written by cbor2 (canonical, so definite lengths and shortest heads).
std::string cbor2(const std::string& literal) {
  // The literal is spliced into Python source, so it must be a valid expression. With
  // canonical=False cbor2 keeps the key order of a dict as written, which lets a literal pin the
  // order in which the writer emits its keys. The empty end keeps a newline out of the hex that
  // gets compared.
  return test_support::run_python("import cbor2\nprint(cbor2.dumps(" + literal + ", canonical=False).hex(), end='')");
}

// A Python literal for a text, whatever it holds.
std::string py_text(std::string_view s) {
  // Going through hex avoids escaping quotes, backslashes or non-ASCII characters for Python. The
  // decode() call reads UTF-8, so the text must be valid UTF-8.
  return "bytes.fromhex('" + hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())) + "').decode()";
}

template <class T>
std::string encoded(const T& v) {
  return hex(cbor::to_bytes(v));
}

// Reads one whole value from hex with the plain or the buffered reader.
template <class T>
std::expected<T, cbor::Error> read_hex(const std::string& h, bool buffered = false) {
  auto bytes = unhex(h);
  cbor::Reader r(bytes);
  auto head = r.next();
  if (!head) return std::unexpected(head.error());
  T out{};
  cbor::Result d;
  // A type without a cbor_decode_buffered overload compiles to the plain call alone, and the
  // buffered flag then has no effect for it.
  if constexpr (requires { cbor_decode_buffered(r, *head, out); }) {
    d = buffered ? cbor_decode_buffered(r, *head, out) : cbor_decode(r, *head, out);
  } else {
    d = cbor_decode(r, *head, out);
  }
  if (!d) return std::unexpected(d.error());
  // An error from finish() fails the read even though out is already filled, so a value counts as
  // read only when both steps succeed.
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return out;
}

// The defaults describe a bare expression: no ordering, no limit, and offset 0, which stands for
// no offset.
LegacyBuilderQuery legacy(std::string expr, std::vector<OrderingTerm> order = {},
                          std::optional<std::uint64_t> limit = std::nullopt, std::uint64_t offset = 0) {
  LegacyBuilderQuery q(std::move(expr));
  q.order_by = std::move(order);
  q.limit = limit;
  q.offset = offset;
  return q;
}


// entry() without arguments, New at priority 600, is also what a decoded set holds for each query,
// since the wire form carries neither status nor priority. Tests below compare decoded entries
// with it, so these defaults must stay in step with to_query_set.
SubscriptionEntry entry(std::optional<std::uint64_t> scanned = std::nullopt, std::uint16_t priority = 600) {
  return {scanned ? QueryScanStatus::ScannedSince(*scanned) : QueryScanStatus::New(), types::Priority{priority},
          AppliedRestriction::Unrestricted};
}

// ---- priorities ---------------------------------------------------------------------------------

TEST(PriorityDto, WireFormsAndConversion) {
  // The bytes are a1 (a map of one), 61 75 (the text "u"), then 19 02 58 (the integer 600).
  // Priority 399 is written as the bare text "s" instead, with no map around it.
  EXPECT_EQ(encoded(PriorityDto::from_priority(types::Priority{600})), "a16175190258");
  EXPECT_EQ(encoded(PriorityDto::from_priority(types::Priority{399})), "6173");
  EXPECT_EQ(encoded(PriorityDto::from_priority(types::Priority{900})), cbor2("{'u': 900}"));

  struct Case {
    std::string literal;
    std::uint16_t priority;
  };
  // Under 'u' the values 400, 600, 800 and 900 are kept, while 500, 399 and 0 read as 600 instead
  // of failing. Priority 399 therefore survives a trip only as 's', which is accepted bare or as a
  // map with a null value.
  const Case cases[] = {
      {"'s'", 399},        {"{'s': None}", 399}, {"{'u': 400}", 400}, {"{'u': 600}", 600}, {"{'u': 800}", 800},
      {"{'u': 900}", 900}, {"{'u': 500}", 600},  {"{'u': 399}", 600}, {"{'u': 0}", 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    auto dto = read_hex<PriorityDto>(cbor2(c.literal));
    ASSERT_TRUE(dto.has_value()) << dto.error().message;
    EXPECT_EQ(dto->to_priority(), types::Priority{c.priority});
  }

  // Unlike 's', 'u' needs a number and is refused as bare text. 70000 is refused because it
  // exceeds 65535, the largest u16, so the fallback to 600 applies only to numbers that fit the
  // type.
  const std::pair<std::string, std::string> refused[] = {
      {"'x'", "unknown variant `x`, expected `s` or `u`"},
      {"{'x': 1}", "unknown variant `x`, expected `s` or `u`"},
      {"'u'", "invalid type: unit variant, expected newtype variant"},
      {"{'u': 70000}", "invalid value: integer `70000`, expected u16"},
      {"{'u': 600, 's': None}", "invalid length 2, expected map with a single key"},
      {"600", "invalid type: integer `600`, expected enum PriorityDto"},
  };
  for (const auto& [literal, message] : refused) {
    SCOPED_TRACE(literal);
    auto dto = read_hex<PriorityDto>(cbor2(literal));
    ASSERT_FALSE(dto.has_value());
    EXPECT_EQ(dto.error().message, message);
  }
}

// ---- one older-language query -------------------------------------------------------------------

TEST(QueryDto, WrittenAsCbor2WritesIt) {
  // from_legacy folds direction codes to 1 or 2, so -4 is written as 2. Limit 0 is a real limit
  // and is written, while a missing limit, an empty ordering and offset 0 leave their keys out.
  const std::pair<v2::QueryDto, std::string> cases[] = {
      {v2::QueryDto::from_legacy(legacy("a == 1")), "{'e': 'a == 1'}"},
      {v2::QueryDto::from_legacy(legacy("x", {{"b", 1}, {"c", -4}, {"d", 2}}, 10, 3)),
       "{'e': 'x', 's': [['b', 1], ['c', 2], ['d', 2]], 'l': 10, 'o': 3}"},
      {v2::QueryDto::from_legacy(legacy("x", {}, 0)), "{'e': 'x', 'l': 0}"},
      {v2::QueryDto::from_legacy(legacy("x", {}, std::nullopt, 70000)), "{'e': 'x', 'o': 70000}"},
  };
  for (const auto& [dto, literal] : cases) {
    SCOPED_TRACE(literal);
    EXPECT_EQ(encoded(dto), cbor2(literal));
    auto back = read_hex<v2::QueryDto>(encoded(dto));
    ASSERT_TRUE(back.has_value());
    // Equality holds even for the query built with direction -4, because the DTO already stores
    // the folded code 2 before it is written.
    EXPECT_EQ(*back, dto);
  }
}

TEST(QueryDto, StrictAndBufferedReading) {
  // Each literal is read twice, once by each reader. An empty optional in plain or buffered means
  // that reader must refuse the input with a message that begins with error.
  struct Case {
    std::string literal;
    std::optional<std::string> plain;     // the query read, as written again; or the error
    std::optional<std::string> buffered;  // the same with the buffered reader
    std::string error;
  };
  const std::string a = cbor2("{'e': 'a'}");
  const std::string full = cbor2("{'e': 'a', 's': [['p', 2]], 'l': 4, 'o': 5}");
  // Keys may come in any order, unknown keys are skipped, and null or an empty ordering counts as
  // absent. An explicit offset of 0 is refused, though, so a zero offset has just the absent or
  // null form. The list form, in the order e, s, l, o, is accepted by the buffered reader alone.
  const Case cases[] = {
      {"{'o': 5, 'l': 4, 's': [['p', 2]], 'e': 'a', 'zz': [1, {}]}", full, full, ""},
      {"{'e': 'a', 'o': None, 'l': None}", a, a, ""},
      {"{'e': 'a', 's': []}", a, a, ""},
      {"['a']", std::nullopt, a, "invalid type: sequence, expected struct QueryDto"},
      {"['a', [['p', 2]], 4, 5]", std::nullopt, full, "invalid type: sequence, expected struct QueryDto"},
      {"['a', [], None, None]", std::nullopt, a, "invalid type: sequence, expected struct QueryDto"},
      {"{'e': 'a', 'o': 0}", std::nullopt, std::nullopt, "invalid value: integer `0`, expected a nonzero u64"},
      {"{'s': []}", std::nullopt, std::nullopt, "missing field `e`"},
      {"{'e': 'a', 's': [['p', 3]]}", std::nullopt, std::nullopt, "invalid value: integer `3`, expected 1 or 2"},
      {"{'e': 'a', 's': [['p', 'up']]}", std::nullopt, std::nullopt,
       "invalid type: string \"up\", expected 1 or 2"},
      {"{'e': 'a', 's': [['p']]}", std::nullopt, std::nullopt, "invalid length 1, expected a tuple of size 2"},
      {"{'e': 5}", std::nullopt, std::nullopt, "invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    const std::string bytes = cbor2(c.literal);
    for (bool buffered : {false, true}) {
      SCOPED_TRACE(buffered ? "buffered" : "plain");
      const auto& want = buffered ? c.buffered : c.plain;
      auto got = read_hex<v2::QueryDto>(bytes, buffered);
      if (want) {
        ASSERT_TRUE(got.has_value()) << got.error().message;
        // The query is compared after being written again, so inputs with shuffled or redundant
        // keys must all come out as the same bytes, a or full.
        EXPECT_EQ(encoded(*got), *want);
      } else {
        ASSERT_FALSE(got.has_value());
        // Only the start of the message is compared, so the reader may add detail after the
        // expected text.
        EXPECT_EQ(got.error().message.substr(0, c.error.size()), c.error);
      }
    }
  }
  // Positional forms other than one to four elements are refused even buffered.
  for (const std::string literal : {"[]", "['a', [], None, None, 1]"}) {
    SCOPED_TRACE(literal);
    auto got = read_hex<v2::QueryDto>(cbor2(literal), true);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message.starts_with("invalid length ")) << got.error().message;
  }
  // A repeated key is refused.
  auto twice = read_hex<v2::QueryDto>("a2616561616165616162", false);
  // The bytes were spelled by hand because a Python dict cannot hold a key twice: a2 is a map of
  // two, then "e": "a" and "e": "b". Neither value wins; the whole read fails.
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message, "duplicate field `e`");
}

// ---- query sets ---------------------------------------------------------------------------------

SyncQuerySet sample_set() {
  // Insertion order differs on purpose from the expected output: limit 10 goes in before no limit,
  // and "cars" before "boats". The tests thereby show that the order written comes from the
  // containers. Direction 0, the scan statuses and the pending scan are details that the wire
  // forms fold or drop.
  SyncQuerySet s;
  s.everything = QueryScanStatus::ScannedSince(3);
  s.queries["cars"].insert_or_assign(Query(legacy("a", {}, 10)), entry(5, 400));
  s.queries["cars"].insert_or_assign(Query(legacy("a")), entry());
  s.queries["cars"].insert_or_assign(zql("SELECT * FROM cars WHERE b = 2"), entry(7, 399));
  s.queries["boats"].insert_or_assign(Query(legacy("x", {{"p", 1}, {"q", 0}}, std::nullopt, 2)), entry());
  s.pending_id_sub_scans["planes"] = QueryScanStatus::ScannedSince(1);
  return s;
}

TEST(QuerySetDto, EmptySets) {
  // A default set has no value in everything, which is written as False, and an empty query map is
  // left out altogether. Version 3 carries no "v" key, while version 2 writes 1 there.
  EXPECT_EQ(encoded(v3::QuerySetDto::from_query_set({})), cbor2("{'e': False}"));
  auto v2 = v2::QuerySetDto::try_from({}, protocol::DocSyncRecordVersion::V12);
  ASSERT_TRUE(v2.has_value());
  EXPECT_EQ(encoded(*v2), cbor2("{'e': False, 'v': 1}"));
}

TEST(QuerySetDto, Version2WrittenInQueryOrder) {
  auto dto = v2::QuerySetDto::try_from(sample_set(), protocol::DocSyncRecordVersion::V8);
  ASSERT_TRUE(dto.has_value());
  // The older text is asked of try_from instead of being spelled out, so this test does not depend
  // on how the filter is rewritten.
  const std::string zql_older = LegacyBuilderQuery::try_from(zql("SELECT * FROM cars WHERE b = 2"))->expr;
  // The statement's older form sorts among the older queries by its text.
  EXPECT_EQ(encoded(*dto), cbor2("{'e': True, 'q': {'boats': [{'e': 'x', 's': [['p', 1], ['q', 2]], 'o': 2}],"
                                 " 'cars': [{'e': 'a'}, {'e': 'a', 'l': 10}, {'e': " +
                                 py_text(zql_older) + "}]}, 'v': 1}"));

  // Without "v" the form reads as version 0 and converts the same.
  v2::QuerySetDto no_version = *dto;
  no_version.v = 0;
  auto read = read_hex<v2::QuerySetDto>(encoded(no_version));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->v, 0);
  EXPECT_EQ(read->to_query_set(), dto->to_query_set());

  // What the peer reads: older queries, every status New and every priority 600, no pending scans.
  const SyncQuerySet seen = dto->to_query_set();
  // Only the presence of a status is sent, as True, so ScannedSince(3) arrives as New.
  EXPECT_EQ(seen.everything, QueryScanStatus::New());
  EXPECT_TRUE(seen.pending_id_sub_scans.empty());
  ASSERT_EQ(seen.queries.at("cars").size(), 3u);
  for (const auto& [collection, queries] : seen.queries) {
    for (const auto& [query, e] : queries) {
      EXPECT_NE(query.legacy(), nullptr);
      EXPECT_EQ(e, entry());
    }
  }
  // The sample holds direction 0 for "q", but the decoded key holds 2. Direction is part of a
  // query's identity, so a lookup with the original code would miss.
  EXPECT_TRUE(seen.queries.at("boats").contains(Query(legacy("x", {{"p", 1}, {"q", 2}}, std::nullopt, 2))));

  // A statement without an older form fails the whole conversion.
  SyncQuerySet mutation = sample_set();
  mutation.queries["ships"].insert_or_assign(zql("INSERT INTO ships DOCUMENTS ({})"), entry());
  auto refused = v2::QuerySetDto::try_from(mutation, protocol::DocSyncRecordVersion::V8);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Expected SELECT statement, found mutation");
}

TEST(QuerySetDto, Version3RoundTrip) {
  const v3::QuerySetDto dto = v3::QuerySetDto::from_query_set(sample_set());
  // Each query is wrapped in a one-entry map whose key tells the kind: "0" for an older query, "1"
  // for a statement. The statement comes last because older queries sort before ZQL ones, whatever
  // their texts.
  EXPECT_EQ(encoded(dto), cbor2("{'e': True, 'q': {'boats': [{'0': {'e': 'x', 's': [['p', 1], ['q', 2]], 'o': 2}}],"
                                " 'cars': [{'0': {'e': 'a'}}, {'0': {'e': 'a', 'l': 10}},"
                                " {'1': {'v': 1, 'i': 6, 'e': 'SELECT * FROM cars WHERE b = 2'}}]}}"));
  for (bool buffered : {false, true}) {
    auto back = read_hex<v3::QuerySetDto>(encoded(dto), buffered);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, dto);
  }

  // The version-2 form of stored sets upgrades to version 3 as the same older queries.
  auto v2 = v2::QuerySetDto::try_from(sample_set(), protocol::DocSyncRecordVersion::V12);
  ASSERT_TRUE(v2.has_value());
  const v3::QuerySetDto upgraded = v3::QuerySetDto::from_v2(*v2);
  EXPECT_EQ(upgraded.e, true);
  // Upgrading does not turn the converted statement back into ZQL. It stays the older query that
  // version 2 carried, so both forms decode to equal sets.
  EXPECT_EQ(upgraded.to_query_set(), v2->to_query_set());
}

// The statement envelope: variant keys as text or as integers, exactly one entry, and positional
// data only inside records.
TEST(QuerySetDto, Version3EnvelopeReading) {
  // q is the list of queries for a single collection "c", and the two flags say which reader must
  // accept it.
  struct Case {
    std::string q;
    bool plain_ok;
    bool buffered_ok;
    std::string error;
  };
  // A numeric key 0 or 1 selects the same variant as its text, but an unknown one gives a
  // different error in each spelling. The buffered reader accepts a list for the record inside a
  // variant, such as [1, 6, 'SELECT 1'] for v, i and e. It still refuses a list in place of the
  // envelope, as in ['0', {'e': 'a'}].
  const Case cases[] = {
      {"[{0: {'e': 'a'}}, {1: {'v': 1, 'i': 6, 'e': 'SELECT 1'}}]", true, true, ""},
      {"[{'0': ['a']}]", false, true, "invalid type: sequence, expected struct QueryDto"},
      {"[{'1': [1, 6, 'SELECT 1']}]", false, true, "invalid type: sequence"},
      {"[{'2': {'e': 'a'}}]", false, false, "unknown variant `2`, expected `0` or `1`"},
      {"[{2: {'e': 'a'}}]", false, false, "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"[{'0': {'e': 'a'}, '1': {'v': 1, 'i': 6, 'e': 'x'}}]", false, false, "invalid type: map"},
      {"[{}]", false, false, "invalid type: map"},
      {"['0']", false, false, "invalid type: string \"0\""},
      {"[['0', {'e': 'a'}]]", false, false, "invalid type: sequence"},
      {"[{'1': {'i': 6, 'e': 'x'}}]", false, false, "missing field `v`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    const std::string bytes = cbor2("{'e': False, 'q': {'c': " + c.q + "}}");
    for (bool buffered : {false, true}) {
      SCOPED_TRACE(buffered ? "buffered" : "plain");
      auto got = read_hex<v3::QuerySetDto>(bytes, buffered);
      if (buffered ? c.buffered_ok : c.plain_ok) {
        ASSERT_TRUE(got.has_value()) << got.error().message;
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(got.error().message.starts_with(c.error)) << got.error().message;
      }
    }
  }
  // The set itself: "e" is required, unknown keys are skipped, the positional form only buffered.
  EXPECT_EQ(read_hex<v3::QuerySetDto>(cbor2("{'q': {}}")).error().message, "missing field `e`");
  EXPECT_TRUE(read_hex<v3::QuerySetDto>(cbor2("{'e': True, 'x': [1]}")).has_value());
  EXPECT_FALSE(read_hex<v3::QuerySetDto>(cbor2("[True]")).has_value());
  // Lists are used here at two levels: the set as [e, q] and the query as ['a']. The envelope
  // between them stays a map.
  auto positional = read_hex<v3::QuerySetDto>(cbor2("[True, {'c': [{'0': ['a']}]}]"), true);
  ASSERT_TRUE(positional.has_value()) << positional.error().message;
  EXPECT_TRUE(positional->to_query_set().queries.at("c").contains(Query(legacy("a"))));
}

TEST(QuerySetDto, RoundTripAsAPeerOfEachVersionSeesIt) {
  const SyncQuerySet set = sample_set();
  // With these versions a statement reaches the peer as a statement, so each set keeps its ZQL
  // query as well as its older ones.
  for (auto version : {protocol::ProtocolVersion::V22, protocol::ProtocolVersion::V23, protocol::ProtocolVersion::V27}) {
    SCOPED_TRACE(protocol::number(version));
    auto seen = round_trip_encode(set, version);
    ASSERT_TRUE(seen.has_value());
    ASSERT_EQ(seen->queries.size(), set.queries.size());
    for (const auto& [collection, queries] : set.queries) {
      const auto& theirs = seen->queries.at(collection);
      ASSERT_EQ(theirs.size(), queries.size());
      for (const auto& [query, e] : queries) {
        // The second lookup serves the "boats" query, whose direction 0 comes back as 2. Passing
        // it through from_legacy and to_legacy gives the key the peer holds. Together with the
        // equal sizes checked above, this catches a query that was lost or merged.
        ASSERT_TRUE(theirs.contains(query) ||
                    (query.legacy() && theirs.contains(Query(v2::QueryDto::from_legacy(*query.legacy()).to_legacy()))))
            << query.debug();
      }
      for (const auto& [query, e] : theirs) EXPECT_EQ(e, entry());
    }
    EXPECT_EQ(seen->everything, QueryScanStatus::New());
    EXPECT_TRUE(seen->pending_id_sub_scans.empty());
  }

  // Older peers see the statement in its older form, or the conversion fails.
  for (auto version : {protocol::ProtocolVersion::V13, protocol::ProtocolVersion::V21}) {
    SCOPED_TRACE(protocol::number(version));
    auto seen = round_trip_encode(set, version);
    ASSERT_TRUE(seen.has_value());
    // This includes the ZQL query of the sample, which these peers receive as its older
    // expression.
    for (const auto& [query, e] : seen->queries.at("cars")) EXPECT_NE(query.legacy(), nullptr);
    SyncQuerySet mutation = set;
    mutation.queries["ships"].insert_or_assign(zql("INSERT INTO ships DOCUMENTS ({})"), entry());
    EXPECT_FALSE(round_trip_encode(mutation, version).has_value());
    // The same set that fails for V21 succeeds for V22, because the mutation is then sent as a
    // statement and needs no older form.
    EXPECT_TRUE(round_trip_encode(mutation, protocol::ProtocolVersion::V22).has_value());
  }
}

// ---- the record hash ----------------------------------------------------------------------------

// The feed of the hash, built by a separate Python description of the format (its own ordering
// of collections and queries), hashed by b3sum.
std::string b3sum_of_feed(const std::string& python_set) {
  // The script sorts names and queries by their UTF-8 bytes, with no limit before any limit, and
  // drops queries that become equal once directions are folded. Each text ends in ff, a byte that
  // never occurs in UTF-8, so neighbouring texts cannot run together. For the query "a" with limit
  // 10 it feeds 61 ff, eight zero bytes for the count of terms, 01 with 10 as a little-endian u64,
  // then 00 for no offset.
  const std::string script = R"(
import struct, sys
e, q = )" + python_set + R"(
def u64(n): return struct.pack('<Q', n)
def text(s): return s.encode() + b'\xff'
def key(query):
    expr, terms, limit, offset = query
    return (expr.encode(), tuple((p.encode(), 1 if d == 1 else 2) for p, d in terms),
            (0,) if limit is None else (1, limit), offset)
feed = bytes([1 if e else 0])
for name in sorted(q, key=lambda n: n.encode()):
    feed += text(name)
    queries = sorted(set(key(x) for x in q[name]))
    for expr, terms, limit, offset in queries:
        feed += expr + b'\xff'
        for p, d in terms: feed += p + b'\xff' + u64(d)
        feed += u64(len(terms))
        feed += b'\x00' if len(limit) == 1 else b'\x01' + u64(limit[1])
        feed += b'\x00' if offset == 0 else b'\x01' + u64(offset)
    feed += u64(len(queries))
feed += u64(len(q)) + bytes([1])
sys.stdout.write(feed.hex())
)";
  test_support::TempDir dir;
  const auto path = dir.path() / "feed";
  // The script prints the feed as hex, and unhex restores the raw bytes, so b3sum hashes the feed
  // itself and not its text.
  test_support::write_file(path, unhex(test_support::run_python(script)));
  auto out = test_support::run_checked("b3sum --no-names " + test_support::shell_quote(path.string()));
  // A 32-byte digest is 64 hex digits; the cut drops the line end.
  return out.substr(0, 64);
}

std::string digest_hex(const SubscriptionsRecordHash& h) {
  // The stored hash is an envelope around the digest, so it is opened before comparing: one type
  // tag, Blake3, and no semantic tag. The checks are EXPECT because ASSERT cannot be used in a
  // function that returns a value. On a decoding failure the empty text makes the caller's
  // comparison fail too.
  auto tlv = tlv::decode_strict(h.bytes);
  EXPECT_TRUE(tlv.has_value());
  if (!tlv) return "";
  EXPECT_EQ(tlv->type_tags.size(), 1u);
  EXPECT_EQ(tlv->primary(), tlv::TypeTag::Blake3);
  EXPECT_FALSE(tlv->semantic_tag.has_value());
  return hex(tlv->value.bytes());
}

TEST(SubscriptionsRecordHash, MatchesB3sumOverTheFeed) {
  const std::string older = LegacyBuilderQuery::try_from(zql("SELECT * FROM cars WHERE b = 2"))->expr;
  struct Case {
    const char* name;
    SyncQuerySet set;
    std::string python;
  };
  // The name starting with byte c3 must sort after "Z", which is 5a. Comparing bytes as signed
  // characters would reverse the two and change the digest.
  SyncQuerySet unicode;
  unicode.queries["\xc3\xa9t\xc3\xa9"].insert_or_assign(Query(legacy("\xe2\x82\xac == 1", {{"z", 2}})), entry());
  unicode.queries["Z"].insert_or_assign(Query(legacy("a")), entry());
  // Codes 3 and 2 make two distinct keys in the set, but both fold to 2, so the feed holds one
  // query and a count of 1.
  SyncQuerySet equal_older = {};
  equal_older.queries["c"].insert_or_assign(Query(legacy("a", {{"p", 3}})), entry());
  equal_older.queries["c"].insert_or_assign(Query(legacy("a", {{"p", 2}})), entry());
  SyncQuerySet empty_collection;
  // Indexing creates the collection with no queries. It still enters the feed by name with a count
  // of 0, so this set hashes differently from an empty one.
  empty_collection.queries["c"];
  const Case cases[] = {
      {"empty", {}, "False, {}"},
      {"sample", sample_set(),
       "True, {'cars': [('a', [], 10, 0), ('a', [], None, 0), (" + py_text(older) +
           ", [], None, 0)], 'boats': [('x', [('p', 1), ('q', 0)], None, 2)]}"},
      {"unicode names", unicode,
       "False, {" + py_text("\xc3\xa9t\xc3\xa9") + ": [(" + py_text("\xe2\x82\xac == 1") +
           ", [('z', 2)], None, 0)], 'Z': [('a', [], None, 0)]}"},
      {"two codes with one older form count once", equal_older, "False, {'c': [('a', [('p', 2)], None, 0)]}"},
      {"a collection without queries", empty_collection, "False, {'c': []}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = c.set.get_record_hash();
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(digest_hex(*h), b3sum_of_feed(c.python));
  }
}

TEST(SubscriptionsRecordHash, CoversQueriesOnly) {
  const SyncQuerySet base = sample_set();
  const auto h = base.get_record_hash();
  ASSERT_TRUE(h.has_value());

  // Statuses, priorities, restrictions and pending scans do not enter the hash.
  SyncQuerySet other = base;
  // The status changes but remains present, so the flag byte in the feed stays 1. Clearing it with
  // reset() below does change the hash.
  other.everything = QueryScanStatus::New();
  other.pending_id_sub_scans.clear();
  for (auto& [collection, queries] : other.queries) {
    for (auto& [query, e] : queries) e = {QueryScanStatus::ScannedSince(99), types::Priority{900}, AppliedRestriction::Suppressed};
  }
  EXPECT_EQ(other.get_record_hash(), h);

  SyncQuerySet without_everything = base;
  without_everything.everything.reset();
  EXPECT_NE(without_everything.get_record_hash(), h);
  SyncQuerySet more = base;
  more.queries["cars"].insert_or_assign(Query(legacy("a", {}, 11)), entry());
  EXPECT_NE(more.get_record_hash(), h);

  SyncQuerySet mutation = base;
  mutation.queries["ships"].insert_or_assign(zql("INSERT INTO ships DOCUMENTS ({})"), entry());
  // The hash is taken over the older forms, so a single statement without one leaves the whole set
  // without a hash.
  EXPECT_FALSE(mutation.get_record_hash().has_value());
}

TEST(SubscriptionsRecordHash, DebugForm) {
  // The argument of debug limits the number of characters, and only whole bytes are shown: 3
  // leaves room for one byte, "0A". A limit beyond the end shows everything, and the leading zero
  // of 0a is kept.
  SubscriptionsRecordHash h{{0x0a, 0xbc, 0xff}};
  EXPECT_EQ(h.debug(), "0ABCFF");
  EXPECT_EQ(h.debug(4), "0ABC");
  EXPECT_EQ(h.debug(3), "0A");
  EXPECT_EQ(h.debug(0), "");
  EXPECT_EQ(h.debug(100), "0ABCFF");
}

}  // namespace
}  // namespace zelto::sync_docs::subscription::dto
