// A stored document the store cannot read back (nested deeper than a stored document holds, as
// an older build could write it) found by statements through the exported functions after the
// instance was reopened: reads and changes of it are errors of their statements, never the end
// of the process; evicting it clears it, and the instance goes on. The row is put in place with
// the sqlite3 tool while the instance is closed. So is a document whose bytes no longer match
// their digest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crdt/document/depth.h"
#include "crdt/document/document.h"
#include "crdt/records/v5_records.h"
#include "lume_peer_store/tables/collection_tables.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "tlv/envelope.h"
#include "types/value/value.h"
#include "zelto.h"

namespace zelto::ffi {
namespace {

Zelto_t* open_instance(const std::string& root) {
  slice_boxed_uint8_t def = zeltoffi_zelto_config_default();
  auto r = zeltoffi_zelto_open_throws(slice_ref_uint8_t{def.ptr, def.len}, 0, root.c_str());
  zelto_c_bytes_free(def);
  EXPECT_EQ(r.error, nullptr);
  return r.value;
}

// The statement's error code, 0 when it succeeded (`rows` then holds its row count).
int run(Zelto_t* zelto, const char* statement, std::size_t* rows = nullptr) {
  auto r = zeltoffi_try_exec_statement(zelto, statement, slice_ref_uint8_t{nullptr, 0});
  if (r.error != nullptr) {
    const int code = zeltoffi_error_code(r.error);
    zeltoffi_error_free(r.error);
    return code;
  }
  if (rows != nullptr) *rows = zeltoffi_query_result_item_count(r.value);
  zeltoffi_query_result_free(r.value);
  return 0;
}

// The stored form of a body one level deeper than a write accepts, made the way an older build
// made it: the record written without the check, in the container a write puts in the table.
std::vector<std::uint8_t> too_deep_row() {
  types::Value body = types::Value::u64(1);
  for (std::size_t i = 0; i <= crdt::document::kMaxDocumentDepth; ++i) {
    types::Value::Object o;
    o.insert_or_assign("a", std::move(body));
    body = types::Value::object(std::move(o));
  }
  auto actor = crdt::ActorId::from_siteid64_epoch64(7, 1);
  auto doc = crdt::document::Document::from_actor_and_value(actor, body);
  EXPECT_TRUE(doc.has_value());
  auto record = crdt::v5::document::to_cbor_bytes(**doc->inner());
  EXPECT_TRUE(record.has_value());
  crdt::document::DocTLVMarker member{crdt::document::DocTLVMarker::Kind::Slim,
                                      tlv::TLV(tlv::SemanticTag::ZeltoCRDT6Slim, {tlv::TypeTag::CBOR},
                                               tlv::Value(std::move(*record)))};
  auto stored = crdt::document::Document::from_stored_member(crdt::CRDTVersion::V6, std::move(member), std::nullopt);
  auto container = stored.to_tlv(false);  // the member is reused as it is
  EXPECT_TRUE(container.has_value());
  return tlv::encode_to_vec(*container);
}

TEST(UnreadableDocument, IsAnErrorOfEachStatementUntilEvicted) {
  if (!test_support::tool_available("sqlite3")) GTEST_SKIP() << "no sqlite3 tool";
  test_support::TempDir root;
  Zelto_t* zelto = open_instance(root.path().string());
  ASSERT_NE(zelto, nullptr);
  ASSERT_EQ(run(zelto, "INSERT INTO deep DOCUMENTS ({'_id':'x','n':1}), ({'_id':'y','n':2})"), 0);
  zelto_shutdown(zelto);
  zelto_free(zelto);

  const std::string db =
      (root.path() / "zelto-00000000-0000-0000-0000-000000000000" / "zelto_store" / "db.sql").string();
  const std::string table = lume_peer_store::collection_table_name("deep");
  const auto key_hex = test_support::run_checked("sqlite3 " + test_support::shell_quote(db) + " \"SELECT hex(k) FROM " +
                                                 table + " ORDER BY k LIMIT 1\"");
  ASSERT_FALSE(key_hex.empty());
  test_support::run_checked("sqlite3 " + test_support::shell_quote(db) + " \"UPDATE " + table + " SET v = X'" +
                            test_support::hex(too_deep_row()) + "' WHERE hex(k) = '" +
                            key_hex.substr(0, key_hex.find('\n')) + "'\"");

  zelto = open_instance(root.path().string());
  ASSERT_NE(zelto, nullptr);
  EXPECT_EQ(run(zelto, "SELECT * FROM deep"), FFI_ERROR_CODE_CRDT);
  EXPECT_NE(run(zelto, "SELECT * FROM deep"), 0);  // and again: nothing gave way
  EXPECT_NE(run(zelto, "DELETE FROM deep WHERE _id = 'x'"), 0);
  EXPECT_NE(run(zelto, "UPDATE deep SET n = 3 WHERE _id = 'x'"), 0);
  std::size_t rows = 0;
  EXPECT_EQ(run(zelto, "SELECT n FROM deep WHERE _id = 'y'", &rows), 0);
  EXPECT_EQ(rows, 1u);
  EXPECT_EQ(run(zelto, "EVICT FROM deep WHERE _id = 'x'"), 0);
  EXPECT_EQ(run(zelto, "SELECT * FROM deep", &rows), 0);
  EXPECT_EQ(rows, 1u);
  EXPECT_EQ(run(zelto, "INSERT INTO deep DOCUMENTS ({'_id':'x','n':4})"), 0);
  EXPECT_EQ(run(zelto, "SELECT * FROM deep", &rows), 0);
  EXPECT_EQ(rows, 2u);
  zelto_shutdown(zelto);
  zelto_free(zelto);
}

// The "_id" of each row of the statement, in order; the JSON of each row for a row without one.
std::vector<std::string> ids(Zelto_t* zelto, const std::string& statement) {
  auto r = zeltoffi_try_exec_statement(zelto, statement.c_str(), slice_ref_uint8_t{nullptr, 0});
  if (r.error != nullptr) {
    zeltoffi_error_free(r.error);
    return {"failed"};
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < zeltoffi_query_result_item_count(r.value); ++i) {
    FfiQueryResultItem_t* item = zeltoffi_query_result_item_at(r.value, i);
    char_p_boxed_t json = zeltoffi_query_result_item_json(item);
    std::string text(json);
    zelto_c_string_free(json);
    zeltoffi_query_result_item_free(item);
    const std::string key = "\"_id\":\"";
    const auto at = text.find(key);
    out.push_back(at == std::string::npos ? text
                                          : text.substr(at + key.size(), text.find('"', at + key.size()) - at - key.size()));
  }
  zeltoffi_query_result_free(r.value);
  return out;
}

// A stored document whose member was changed behind its digest (a text of it, one letter, with
// the sqlite3 tool while the instance is closed) is left out of every answer, on both roads, where
// it would be returned, kept by a sort or counted, where it matches only by the changed bytes, and
// where an index or a join through one reads it.
TEST(UnreadableDocument, ADocumentFailingItsDigestIsInNoAnswer) {
  if (!test_support::tool_available("sqlite3")) GTEST_SKIP() << "no sqlite3 tool";
  test_support::TempDir root;
  Zelto_t* zelto = open_instance(root.path().string());
  ASSERT_NE(zelto, nullptr);
  ASSERT_EQ(run(zelto, "INSERT INTO cars DOCUMENTS ({'_id':'a','v':5,'t':'zzzzzzzz'}), "
                       "({'_id':'b','v':1,'t':'zzzzzzzz'}), ({'_id':'c','v':50,'t':'zzzzzzzz'})"),
            0);
  // An index on v makes the reads by v and the join below read the rows through it.
  ASSERT_EQ(run(zelto, "CREATE INDEX by_v ON cars (v)"), 0);
  ASSERT_EQ(run(zelto, "INSERT INTO owners DOCUMENTS ({'_id':1}), ({'_id':5}), ({'_id':50})"), 0);
  zelto_shutdown(zelto);
  zelto_free(zelto);

  const std::string db = test_support::shell_quote(
      (root.path() / "zelto-00000000-0000-0000-0000-000000000000" / "zelto_store" / "db.sql").string());
  const std::string table = lume_peer_store::collection_table_name("cars");
  // The rows in key order: a, b, c.
  const auto rows = test_support::run_checked("sqlite3 " + db + " \"SELECT hex(k) || ' ' || hex(v) FROM " + table +
                                              " ORDER BY k\"");
  const auto first_end = rows.find('\n');
  const auto second_end = rows.find('\n', first_end + 1);
  ASSERT_NE(second_end, std::string::npos);
  const std::string b = rows.substr(first_end + 1, second_end - first_end - 1);
  const std::string key_hex = b.substr(0, b.find(' '));
  std::string value_hex = b.substr(b.find(' ') + 1);
  const std::string text_hex = "687A7A7A7A7A7A7A7A";  // "zzzzzzzz" in CBOR
  const auto at = value_hex.find(text_hex);
  ASSERT_NE(at, std::string::npos);
  value_hex.replace(at, text_hex.size(), "687A7A7A7A7A7A7A79");  // "zzzzzzzy"
  test_support::run_checked("sqlite3 " + db + " \"UPDATE " + table + " SET v = X'" + value_hex + "' WHERE hex(k) = '" +
                            key_hex + "'\"");

  zelto = open_instance(root.path().string());
  ASSERT_NE(zelto, nullptr);
  struct Case {
    const char* statement;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"SELECT * FROM cars", {"a", "c"}},
      {"SELECT * FROM cars WHERE v < 10", {"a"}},
      {"SELECT _id FROM cars WHERE t = 'zzzzzzzy'", {}},
      {"SELECT * FROM cars ORDER BY v LIMIT 1", {"a"}},
      {"SELECT _id FROM cars WHERE v < 100 ORDER BY v DESC LIMIT 3", {"c", "a"}},
      {"SELECT COUNT(*) AS n FROM cars WHERE v > 0", {"{\"n\":2}"}},
      {"SELECT * FROM cars WHERE v = 1", {}},
      // Each inner row lent to the projection, and each owned for a sort.
      // (t makes the join read each document, where _id alone is read from the index.)
      {"SELECT c._id AS _id, c.t AS t FROM owners AS o JOIN cars AS c ON c.v = o._id", {"a", "c"}},
      {"SELECT c._id AS _id, c.t AS t FROM owners AS o JOIN cars AS c ON c.v = o._id ORDER BY c.v DESC", {"c", "a"}},
  };
  // The operators' road, then the local one.
  for (const char* road : {"ALTER SYSTEM SET test_zql_feature_flags = 2147483648",
                           "ALTER SYSTEM SET test_zql_feature_flags = 0"}) {
    SCOPED_TRACE(road);
    ASSERT_EQ(run(zelto, road), 0);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.statement);
      EXPECT_EQ(ids(zelto, c.statement), c.ids);
    }
  }
  zelto_shutdown(zelto);
  zelto_free(zelto);
}

}  // namespace
}  // namespace zelto::ffi
