// The migration of stored session metadata through the normal opening of a session storage. Each
// case builds its database with outside tools: python3-cbor2 encodes the records and their keys
// from the layout tables, the sqlite3 tool writes them and the stored version into the file, the
// storage is opened, and the tool reads back what the opening left.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "logging/test_sink.h"
#include "sync_docs/diagnostics/metrics.h"
#include "sync_docs/metadata/records/scan_markers.h"
#include "sync_docs/storage/metadata_version.h"
#include "sync_docs/storage/storage_test_support.h"
#include "test_support/run.h"

namespace zelto::sync_docs::storage {
namespace {

using testing::MetricsCapture;
using testing::StorageEnv;

// Rows are Python literals: a list of (path, value), a path a list of components (a text is its
// UTF-8 bytes), a value any cbor2 value or H(hex) for bytes given as they are.
const std::string kPrelude = R"PY(
import cbor2, sys
class H:
    def __init__(self, h): self.b = bytes.fromhex(h)
def enc(v): return v.b if isinstance(v, H) else cbor2.dumps(v)
def comp(p): return p.encode() if isinstance(p, str) else p
def key(parts): return b''.join(b'\x02' + comp(p).replace(b'\x00', b'\x00\xff') + b'\x00' for p in parts)
def rows(lst): return sorted((key(p), enc(v)) for p, v in lst)
P600 = cbor2.dumps({"u": 600})
SEQ = (5).to_bytes(8, 'big')
VERSION_KEY = key(['documents_meta_version']).hex()
)PY";

// What build() gets back for one layout. `expected` is empty when no row may remain, `version`
// when the layout stores none.
struct Script {
  std::string setup;     // SQL that puts the stored layout in place
  std::string expected;  // the rows afterwards, "KEY|VALUE" per line in key order
  std::string version;   // the stored version's hex, as SQL's hex() writes it
};

// Input of build(). The three strings are pasted into the script as Python source, so they need
// Python's own quoting: "'V4'" is the text V4, "27" a number, and "None" means that no version row
// is stored.
struct Layout {
  std::string version;  // Python: the stored version value, or None
  std::string before;
  std::string after;
};

// One python3 run for every layout.
std::vector<Script> build(const std::vector<Layout>& layouts) {
  std::string script = kPrelude + "layouts = [\n";
  for (const auto& l : layouts) script += "  (" + l.version + ", " + l.before + ", " + l.after + "),\n";
  // Each layout prints its SQL, its expected rows and its version, parted by ---- and closed by
  // ====. The SQL deletes first because the database was already opened once and holds a current
  // version. rows() sorts by encoded key, the byte order that ORDER BY k gives for blobs, so a
  // case may list its rows in whatever order reads best.
  script += R"PY(]
for version, before, after in layouts:
    out = ["DELETE FROM documents_meta;", "DELETE FROM __meta WHERE k = X'%s';" % VERSION_KEY]
    for k, v in rows(before):
        out.append("INSERT INTO documents_meta (k, v) VALUES (X'%s', X'%s');" % (k.hex(), v.hex()))
    if version is not None:
        out.append("INSERT INTO __meta (k, v) VALUES (X'%s', X'%s');" % (VERSION_KEY, enc(version).hex()))
    print("\n".join(out))
    print("----")
    print("\n".join("%s|%s" % (k.hex().upper(), v.hex().upper()) for k, v in rows(after)))
    print("----")
    print("" if version is None else enc(version).hex().upper())
    print("====")
)PY";
  const std::string out = test_support::run_python(script);
  std::vector<Script> result;
  std::size_t pos = 0;
  // Returns the text up to the next `sep` and moves past it. When `sep` is not found it yields the
  // rest, and later calls yield empty strings.
  auto take = [&](std::string_view sep) {
    auto at = out.find(sep, pos);
    if (at == std::string::npos) at = out.size();
    std::string part = out.substr(pos, at - pos);
    // Without the bound, a missing separator would put pos behind the end, and the next substr()
    // would throw.
    pos = std::min(out.size(), at + sep.size());
    return part;
  };
  // The script prints in the order of `layouts`, so result[i] belongs to layouts[i].
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    Script sc;
    sc.setup = take("----\n");
    // The newline in front is part of the separator here and below: an empty `after` is printed as
    // a blank line and so comes back as an empty string, not as a line break.
    sc.expected = take("\n----\n");
    sc.version = take("\n====\n");
    result.push_back(std::move(sc));
  }
  return result;
}

// The stored version, then the rows.
const std::string kReadBackSql = "SELECT hex(v) FROM __meta WHERE k = X'" + StorageEnv::key_hex(kMetadataVersionKey) +
                                 "';\nSELECT hex(k) || '|' || hex(v) FROM documents_meta ORDER BY k;";

std::uint64_t unwanted(const MetricsCapture& m) {
  return m.counter(diagnostics::sync_metrics::UNWANTED_ID_SUBS_COUNT_INFO.key, {});
}

// The current stored form of the v24 continuity below, after its conversion.
std::string converted_continuity_hex() {
  // Must be kept in step by hand with v24_continuity in cases(): sequence number 3, mark 7, hashes
  // [1, 2] and [3]. The old form has one "diffs" mark, the current one a mark per tier, so the 7
  // is copied to each tier. The bytes come from the program's own encoder; the case therefore
  // checks the conversion, not the encoding.
  auto c = std::make_shared<metadata::ScanContinuity>();
  for (const auto& tier : metadata::kTiers) c->scan_marker.set_diff_mark(tier, 7);
  c->local_permission_hash = {1, 2};
  c->remote_permission_hash = {3};
  // The single "D" of the old list stands for all diff variants after the conversion, while "S"
  // becomes the one summaries mark.
  for (const auto& d : metadata::ScanMarkKind::all_diff_variants()) c->scans_performed.push_back(d);
  c->scans_performed.push_back(metadata::ScanMarkKind::summaries());
  return StorageEnv::upper_hex(metadata::encode_scan_continuity_record({metadata::ScanSeqNumber{3}, c}));
}

// Python source, hence None and not null. A record without any sync state still converts to one
// that spells out its six keys, so the expected row has to list them too.
const std::string kEmptySync =
    R"({"must_send_state": None, "must_await_state": None, "last_integrated_complete": None, "last_initiated": None, "send_summary_requests": None, "await_summary_requests": None})";

// One stored layout and what opening it must leave behind. `unwanted` is compared in each case, so
// its default of 0 is a check that the counter did not move. The log is only checked for the texts
// named in `logged` and `not_logged`; other messages do not fail a case.
struct Case {
  std::string name;
  std::string version;  // Python: the stored version value, or None
  std::string before;
  std::string after;    // "same": the rows stay as they were
  std::string error;    // a failed open's text contains this; empty: the open succeeds
  std::uint64_t unwanted = 0;
  std::vector<std::pair<logging::Level, std::string>> logged;  // (level, text the message begins with)
  std::vector<std::string> not_logged;
};

// Shared by the case that must log it and the two that must not, so a change of wording cannot
// make the negative checks pass unnoticed while the positive one still holds.
const std::string kDirective =
    "found a stored directive that cannot be inferred from surrounding metadata; discarding, since it is not "
    "mandatory";

std::vector<Case> cases() {
  // Three ids with the old values 1, 2 and 3, a set of two bits. Bit 1 turns into 4 and bit 2 into
  // 1024, so 3 gives 1028. Where the remote subscribes to everything, bit 2 is erased first: 1 and
  // 3 both end as 4, and the row with 2 disappears. The zero byte in the first id is stored
  // escaped, as 00 FF, which the migration has to carry through.
  const std::string id_subs_123 = R"([(['i', 'cars', b'd\x00c1'], 1), (['i', 'cars', b'd2'], 2), (['i', 'cars', b'd3'], 3)])";
  // The old form keeps directives beside the nack's reason. ExpectSessionSync 5 is implied when
  // must_send_state is 5 and dropped quietly; with 4 it is not implied, and the drop must be
  // logged.
  const std::string v17_inbound =
      R"((['N'], {"index": 1, "offset": 5, "total_size": 9, "pending_progress_info": {"Nack": {"reason": "bad", "directives": [{"ExpectSessionSync": 5}, "SendSessionBasis"]}}}))";
  // What both V17 cases expect: only the reason is left of the pending nack, whether or not its
  // directive was implied.
  const std::string current_inbound = R"((['N'], {"index": 1, "offset": 5, "total_size": 9, "pending_nack_info": {"reason": "bad"}}))";
  // The numbers 3 and 7 and both hashes reappear in converted_continuity_hex(); change the two
  // together.
  const std::string v24_continuity =
      R"((['c'], [3, {"scan_marker": {"diffs": 7}, "local_permission_hash": [1, 2], "remote_permission_hash": [3], "excluded_collections": None, "scans_performed": ["D", "S"]}]))";
  // A successful case ends at the current version even when its rows are "same", as for V10.
  // Resets expect "[]" although a row was stored, failures expect their rows untouched. The value
  // 276 is kept by V26 and V27 but is an error in V25, where an id subscription has to fit one
  // byte. V25's invalidated ids gain the priority P600 as a new component before SEQ. Some rows
  // are pieced together so that Python sees one list added to another.
  return {
      {"current layout untouched", "'V27'", R"([(['z'], None), (['i', 'c', b'd'], 276)])", "same", "", 0, {}, {}},
      {"no version: reset", "None", R"([(['z'], None)])", "[]", "", 0,
       {{logging::Level::Debug, "Documents metadata missing a version."}}, {}},
      {"version not a text: reset", "27", R"([(['z'], None)])", "[]", "", 0,
       {{logging::Level::Info, "Failed to find known documents metadata version."}}, {}},
      {"newer layout: reset, said as an error", "'V28'", R"([(['z'], None)])", "[]", "", 0,
       {{logging::Level::Error, "Got unrecognized metadata version string: V28"}}, {}},
      {"unreleased layout: reset", "'V21'", R"([(['z'], None)])", "[]", "", 0,
       {{logging::Level::Error, "Got unrecognized metadata version string: V21"}}, {}},
      // V4: the remote subscribes to everything, so its id subscriptions go; V25 makes masks.
      {"v4 everything: remote id subs erased", "'V4'", R"([(['u'], {"e": True, "q": {}, "v": 1})] + )" + id_subs_123,
       R"([(['u'], {"e": {}}), (['i', 'cars', b'd\x00c1'], 4), (['i', 'cars', b'd3'], 4)])", "", 1, {}, {}},
      {"v4 no everything: masks 4, 1024, 1028", "'V4'", R"([(['u'], {"e": False, "q": {}, "v": 1})] + )" + id_subs_123,
       R"([(['u'], {}), (['i', 'cars', b'd\x00c1'], 4), (['i', 'cars', b'd2'], 1024), (['i', 'cars', b'd3'], 1028)])",
       "", 0, {}, {}},
      {"v5 record through every step", "'V5'",
       R"([(['r'], {"sending_index": 3, "sending_exists": True, "sending_total_size": 100, "sending_checksum": [1, 2, 3], "receiving_index": 2, "receiving_current_size": 10, "receiving_total_size": 20, "receiving_must_nack": True})])",
       R"([(['E'], {}), (['N'], {"index": 2, "offset": 10, "total_size": 20, "pending_nack_info": {"reason": ""}}), (['o'], {"initial_index": 0, "index": 3, "offset_acked": 0, "update": {"total_size": 100, "checksum": [1, 2, 3], "ack_handling": {"can_be_nacked": False}}}), (['p'], {"version": None}), (['y'], )" +
           kEmptySync + ")]",
       "", 0, {}, {}},
      {"v5 outbound file without a checksum fails", "'V5'",
       R"([(['r'], {"sending_index": 3, "sending_exists": True, "sending_total_size": 100, "receiving_offset": 0, "receiving_total_size": 0})])",
       "same", "all metadata written from version 3 onward should have a valid checksum", 0, {}, {}},
      {"v9 record split and its directive implied", "'V9'",
       R"([(['r'], {"protocol_version": 21, "sending_index": 4, "sending_exists": False, "sending_total_size": 9, "receiving_total_size": 0, "receiving_nack_info": {"directives": [{"ExpectSessionSync": 2}]}, "must_send_session_state": 3, "last_initiated_session_sync": {"marker": 2, "epoch": 1, "subscription_hash": [9]}})])",
       R"([(['E'], {}), (['N'], {"index": None, "offset": 0, "total_size": 0, "pending_nack_info": None}), (['o'], {"initial_index": 0, "index": 4, "offset_acked": 0, "update": None}), (['p'], {"version": 21}), (['y'], {"must_send_state": 3, "must_await_state": None, "last_integrated_complete": None, "last_initiated": {"marker": 2, "epoch": 1, "subscription_hash": [9]}, "send_summary_requests": None, "await_summary_requests": None})])",
       "", 0, {}, {kDirective}},
      {"v10 without a record writes nothing", "'V10'", R"([(['z'], None)])", "same", "", 0, {}, {}},
      {"v16 pending eviction filter becomes the cleanup filter", "'V16'",
       R"([(['y'], {"must_send_state": 1, "must_await_state": None, "last_integrated_complete": None, "last_initiated": None, "send_summary_requests": None, "await_summary_requests": None, "pending_eviction_filter": True})])",
       R"([(['E'], {"pending_filter": {"a": {"m": True, "i": True, "u": True}, "s": "e"}}), (['y'], {"must_send_state": 1, "must_await_state": None, "last_integrated_complete": None, "last_initiated": None, "send_summary_requests": None, "await_summary_requests": None})])",
       "", 0, {}, {}},
      {"v16 undecodable session sync fails", "'V16'", R"([(['y'], [1, 2])])", "same", "struct SessionSyncMeta", 0, {}, {}},
      {"v17 directive implied by must_send_state", "'V17'",
       "[" + v17_inbound + R"(, (['y'], {"must_send_state": 5})])", "[" + current_inbound + R"(, (['y'], {"must_send_state": 5})])",
       "", 0, {}, {kDirective}},
      {"v17 directive not implied is logged and dropped", "'V17'",
       "[" + v17_inbound + R"(, (['y'], {"must_send_state": 4})])", "[" + current_inbound + R"(, (['y'], {"must_send_state": 4})])",
       "", 0, {{logging::Level::Debug, kDirective}}, {}},
      {"v20 both query sets", "'V20'",
       R"([(['u'], {"e": True, "q": {}}), (['b'], {"e": False, "q": {"cars": [{"0": {"e": "true"}}]}}), (['m'], [1, None]), (['c'], [1, None]), (['I', SEQ, 'cars', b'd1'], None), (['n'], [0, 0, 0, 0, 0, 0, 0, 1])])",
       R"([(['u'], {"e": {}}), (['b'], {"Q": {"cars": [{"q": {"0": {"e": "true"}}}]}}), (['a'], True), (['n'], [0, 0, 0, 0, 0, 0, 0, 1])])",
       "", 0, {}, {}},
      {"v20 remote set only leaves the acknowledgement alone", "'V20'", R"([(['u'], {"e": True, "q": {}})])",
       R"([(['u'], {"e": {}})])", "", 0, {}, {}},
      {"v24 continuity per tier", "'V24'", "[" + v24_continuity + R"(, (['m'], [4, None])])",
       "[(['c'], H('" + converted_continuity_hex() + R"(')), (['m'], [4, None])])", "", 0, {}, {}},
      {"v25 masks and invalidated ids under the priority", "'V25'",
       R"([(['i', 'c', b'd1'], 1), (['i', 'c', b'd2'], 2), (['i', 'c', b'd3'], 3), (['i', 'c', b'd4'], 0), (['I', SEQ, 'cars', b'd\x00x'], None)])",
       R"([(['i', 'c', b'd1'], 4), (['i', 'c', b'd2'], 1024), (['i', 'c', b'd3'], 1028), (['I', P600, SEQ, 'cars', b'd\x00x'], None)])",
       "", 0, {}, {}},
      {"v25 invalidated id of two components fails", "'V25'", R"([(['I', SEQ, 'cars'], None), (['i', 'c', b'd1'], 1)])",
       "same", "pre-V26 invalidated ID path is [seq, coll, doc]", 0, {}, {}},
      {"v25 id subscription above one byte fails", "'V25'", R"([(['i', 'c', b'd1'], 276)])", "same", "276", 0, {}, {}},
      {"v26 masks kept", "'V26'", R"([(['i', 'c', b'd1'], 276), (['i', 'c', b'd2'], 260), (['i', 'c', b'd3'], 256)])",
       "same", "", 0, {}, {}},
  };
}

// Opens each case's layout and checks what the opening left: the rows, the version (the current
// one, or on a failure the stored one unchanged), the counter and the log.
void run_cases(const std::vector<Case>& cases) {
  // "same" is no Python, so it is replaced by the rows from before; build() then prints them as
  // the expected result.
  std::vector<Layout> layouts;
  for (const auto& c : cases) layouts.push_back({c.version, c.before, c.after == "same" ? c.before : c.after});
  const auto scripts = build(layouts);
  // Scripts and cases are paired by index below, so the sizes have to agree before the loop
  // starts.
  ASSERT_EQ(scripts.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Script& script = scripts[i];
    SCOPED_TRACE(c.name);
    // A new environment per case, so no rows, version or database file carry over from the case
    // before.
    StorageEnv env;
    auto cfg = env.config();
    {
      // The first opening creates the database with the tables that the SQL below writes to.
      // Session and storage are gone at the end of this block, before the sqlite3 tool touches the
      // file.
      auto session = CachedSession::make_default();
      ASSERT_TRUE(env.open(session, cfg).has_value());
    }
    auto setup = env.sql(*cfg, script.setup);
    ASSERT_EQ(setup.exit_code, 0) << setup.output << "\n" << script.setup;

    // Set up only after the preparing opening and the SQL, so that the counter and the log speak
    // of the opening under test.
    MetricsCapture metrics;
    auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
    // Declared outside the block so that the result outlives the sinks, and optional so that
    // reset() can close the storage at a chosen point.
    std::optional<std::expected<std::shared_ptr<ClaimableSessionStorage>, StorageError>> opened;
    {
      logging::ScopedSinks scoped(logging::installed_sinks_and(sink));
      auto session = CachedSession::make_default();
      opened = env.open(session, cfg);
    }
    // The CBOR form that hex() shows: 63 opens a text of three bytes, 56 32 37 are the letters
    // V27. A new layout version has to change this literal as well.
    std::string version = "63563237";  // "V27"
    if (!c.error.empty()) {
      ASSERT_FALSE(opened->has_value());
      EXPECT_NE(opened->error().chain_text().find(c.error), std::string::npos) << opened->error().chain_text();
      // A migration that fails is reported as an ordinary error and must not be classed as
      // corruption.
      EXPECT_FALSE(opened->error().chain_is_corruption());
      // Rows and version have to stay together. In the V25 case with a two-component path, the
      // valid row beside it must still read 1 and not the converted 4, under a version that is
      // still V25.
      version = script.version;  // not written
    } else {
      ASSERT_TRUE(opened->has_value()) << opened->error().chain_text();
    }
    // Closes the storage before the tool reads the file. It has to follow the checks above, which
    // still look into `opened`.
    opened.reset();
    // The version's line comes first, then one line per row. With no rows expected the output is
    // the version alone, without a line break after it.
    EXPECT_EQ(env.sql(*cfg, kReadBackSql).output, script.expected.empty() ? version : version + "\n" + script.expected);
    EXPECT_EQ(unwanted(metrics), c.unwanted);

    const auto events = sink->events();
    // Finds the first message of the migration's own target that begins with `text`. The pointer
    // leads into `events`, a local copy that lives until the end of this case.
    auto find = [&](const std::string& text) {
      for (const auto& e : events)
        if (e.target == "zelto_sync_docs::metadata::migration" && e.message.starts_with(text)) return &e;
      // The cast gives both returns the same type, which a lambda with a deduced return type
      // requires; a bare nullptr would not compile.
      return static_cast<const logging::CaptureSink::Record*>(nullptr);
    };
    for (const auto& [level, text] : c.logged) {
      const auto* e = find(text);
      // ASSERT, not EXPECT, because the lines below dereference the pointer.
      ASSERT_NE(e, nullptr) << text;
      EXPECT_EQ(e->level, level) << text;
      // The message must come from directly inside the one span "migrate", with no other span
      // around it.
      EXPECT_EQ(e->spans, std::vector<std::string>{"migrate"});
    }
    for (const auto& text : c.not_logged) EXPECT_EQ(find(text), nullptr) << text;
  }
}

// Splits the table in two: a case goes to exactly one of the two calls, so the two tests together
// run each case once.
std::vector<Case> cases_where(bool earlier_layout) {
  std::vector<Case> out;
  for (auto& c : cases()) {
    // None and 27 fail the first test, having no quoted V. V27 is the current layout, V28 and V21
    // are unknown ones that reset, so all three are taken out by name. When the current version
    // moves on, this line has to follow, or cases end up under the wrong test.
    const bool earlier = c.version.starts_with("'V") && c.version != "'V27'" && c.version != "'V28'" && c.version != "'V21'";
    if (earlier == earlier_layout) out.push_back(std::move(c));
  }
  return out;
}

TEST(MetadataMigration, TheCurrentLayoutStaysAndAnyOtherVersionResets) {
  // Ties the header's constant to the version the migrator writes, as the two are kept in separate
  // places.
  EXPECT_EQ(metadata::compat::Version::latest().text(), kCurrentMetadataVersion);
  run_cases(cases_where(false));
}

// Runs the layouts from V4 to V26. Those that convert end at the current version, and those that
// fail keep both their rows and their stored version.
TEST(MetadataMigration, EveryEarlierLayoutEndsCurrentOrUnchanged) { run_cases(cases_where(true)); }

// An unknown layout is said as an error that names both versions, so a lost session state is never
// silent.
TEST(MetadataMigration, AnUnknownLayoutNamesTheStoredAndTheCurrentVersion) {
  StorageEnv env;
  auto cfg = env.config();
  {
    // As in run_cases(), this opening only creates the tables and is closed before the SQL runs.
    auto session = CachedSession::make_default();
    ASSERT_TRUE(env.open(session, cfg).has_value());
  }
  // Only the setup part is used: it stores V31, a version the migrator does not know, with one
  // row.
  const Script script = build({{"'V31'", "[(['z'], None)]", "[]"}}).at(0);
  ASSERT_EQ(env.sql(*cfg, script.setup).exit_code, 0);
  // Takes errors only, so a message logged at a lower level would leave `fields` empty and fail
  // the comparison at the end.
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Error);
  {
    logging::ScopedSinks scoped(logging::installed_sinks_and(sink));
    auto session = CachedSession::make_default();
    // The opening must succeed: an unknown version resets the table and is logged, but is not
    // returned as an error.
    ASSERT_TRUE(env.open(session, cfg).has_value());
  }
  // Stays empty when the migration logs no error; with several, the last one counts.
  std::vector<logging::Field> fields;
  for (const auto& e : sink->events())
    if (e.target == "zelto_sync_docs::metadata::migration") fields = e.fields;
  // Compares the whole list, so names, values, their order and the absence of further fields are
  // all fixed.
  EXPECT_EQ(fields, (std::vector<logging::Field>{{"stored_version", std::string("V31")},
                                                 {"current_version", std::string("V27")}}));
}

}  // namespace
}  // namespace zelto::sync_docs::storage
