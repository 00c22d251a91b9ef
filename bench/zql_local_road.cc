// DISTINCT, a union of two index reads, a removal through an index, an INSERT of 10,000
// documents, an UPDATE with RETURNING, a join through an index, a join whose inner side scans a
// collection and two joins in a row (the second reading ids), each on the local road (plain calls
// on the caller's thread) and on the operators' road (the test word that puts every stage of a
// plan on an exchange of its own), through the C interface a host calls. The two roads alternate
// run by run, so that a change of the machine's load shows in both; each case prints the median
// of each road and their ratio.
//
// Usage: zql_local_road [--documents=N] [--runs=R] [--case=NAME]  (100,000 documents, 5 runs a
// road and every case by default). Times are real time.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "c_host_util.h"
#include "zelto.h"

namespace {

constexpr std::uint64_t kGroups = 1'000;
constexpr std::uint64_t kInserted = 10'000;
constexpr const char* kOperatorsRoad = "ALTER SYSTEM SET test_zql_feature_flags = 2147483648";
constexpr const char* kLocalRoad = "ALTER SYSTEM SET test_zql_feature_flags = 0";

// `count` documents from `first` on as the :docs argument; k names one of 1,000 groups, g one of
// ten classes, v a value spread over 0..1008.
std::vector<std::uint8_t> documents(std::uint64_t first, std::uint64_t count) {
  c_host::CborWriter c;
  c.begin_object(1);
  c.text("docs");
  c.begin_array(count);
  for (std::uint64_t i = first; i < first + count; ++i) {
    c.begin_object(5);
    c.text("_id");
    c.uint(i);
    c.text("k");
    c.uint(i % kGroups);
    c.text("g");
    c.uint(i % 10);
    c.text("v");
    c.uint((i * 7) % 1009);
    c.text("name");
    c.text("n" + std::to_string(i));
  }
  return c.out;
}

// The 1,000 groups as :docs: the group's label and one of ten regions.
std::vector<std::uint8_t> groups() {
  c_host::CborWriter c;
  c.begin_object(1);
  c.text("docs");
  c.begin_array(kGroups);
  for (std::uint64_t k = 0; k < kGroups; ++k) {
    c.begin_object(3);
    c.text("_id");
    c.uint(k);
    c.text("label");
    c.text("g" + std::to_string(k));
    c.text("region");
    c.uint(k % 10);
  }
  return c.out;
}

std::size_t exec(Zelto_t* zelto, const std::string& statement, const std::vector<std::uint8_t>& args = {}) {
  slice_ref_uint8_t a = {args.empty() ? nullptr : args.data(), args.size()};
  FfiResult_FfiQueryResult_ptr_t r = zeltoffi_try_exec_statement(zelto, statement.c_str(), a);
  if (r.error != nullptr) c_host::fail(statement.substr(0, 80) + ": " + c_host::error_text(r.error));
  const std::size_t rows = zeltoffi_query_result_item_count(r.value);
  zeltoffi_query_result_free(r.value);
  return rows;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t n = c_host::flag(argc, argv, "documents", 100'000);
  const int runs = static_cast<int>(std::max<std::uint64_t>(1, c_host::flag(argc, argv, "runs", 5)));
  const auto dir = std::filesystem::temp_directory_path() / ("zelto_zql_local_road_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  slice_boxed_uint8_t config = zeltoffi_zelto_config_default();
  slice_ref_uint8_t config_ref = {config.ptr, config.len};
  FfiResult_Zelto_ptr_t opened =
      zeltoffi_zelto_open_throws(config_ref, TRANSPORT_CONFIG_MODE_PLATFORM_DEPENDENT, dir.c_str());
  zelto_c_bytes_free(config);
  if (opened.error != nullptr) c_host::fail("open: " + c_host::error_text(opened.error));
  Zelto_t* zelto = opened.value;

  for (std::uint64_t first = 0; first < n; first += kInserted) {
    exec(zelto, "INSERT INTO items DOCUMENTS (:docs)", documents(first, std::min(kInserted, n - first)));
  }
  exec(zelto, "INSERT INTO groups DOCUMENTS (:docs)", groups());
  exec(zelto, "CREATE INDEX by_k ON items (k)");
  exec(zelto, "CREATE INDEX by_v ON items (v)");

  struct Case {
    const char* name;
    // The statement of the run-th run and its arguments.
    std::function<std::pair<std::string, std::vector<std::uint8_t>>(int)> statement;
  };
  const std::vector<Case> cases = {
      {"distinct", [](int) { return std::make_pair(std::string("SELECT DISTINCT g, k FROM items"), std::vector<std::uint8_t>{}); }},
      {"union",
       [](int r) {
         return std::make_pair("SELECT * FROM items WHERE k = " + std::to_string(r * 37 % kGroups) +
                                   " OR v = " + std::to_string(r * 53 % 1009),
                               std::vector<std::uint8_t>{});
       }},
      // Another group every run: about 100 documents removed through the index.
      {"delete",
       [](int r) {
         return std::make_pair("DELETE FROM items WHERE k = " + std::to_string(r * 7 + 1), std::vector<std::uint8_t>{});
       }},
      {"insert_10k",
       [](int r) {
         return std::make_pair(std::string("INSERT INTO inserted DOCUMENTS (:docs)"),
                               documents(10'000'000 + static_cast<std::uint64_t>(r) * kInserted, kInserted));
       }},
      // Another group every run: about 100 documents changed through the index, each row returned.
      {"update_returning",
       [](int r) {
         return std::make_pair("UPDATE items SET v = " + std::to_string(r) + " WHERE k = " +
                                   std::to_string(r * 11 % kGroups) + " RETURNING _id, v",
                               std::vector<std::uint8_t>{});
       }},
      // The goal table's join: 100 groups, each joined to its 100 items through the index.
      {"join_index",
       [](int r) {
         return std::make_pair("SELECT g.label AS label, i.v AS v FROM groups AS g JOIN items AS i ON i.k = g._id "
                               "WHERE g.region = " +
                                   std::to_string(r % 10),
                               std::vector<std::uint8_t>{});
       }},
      // About 100 items through the index, each joined to the 100 groups of its class by a scan
      // of the groups (the hint lets the join read them without an index).
      {"join_scan",
       [](int r) {
         return std::make_pair("/*+ {\"#index\": null} */ SELECT i._id AS item, g.label AS label "
                               "FROM items AS i JOIN groups AS g "
                               "ON g.region = i.g WHERE i.k = " +
                                   std::to_string(r * 37 % kGroups + 1),
                               std::vector<std::uint8_t>{});
       }},
      // The 10,000 items of 100 groups through the index, each joined again to a group by its id.
      {"join_join",
       [](int r) {
         return std::make_pair("SELECT g.label AS label, i.v AS v, h.label AS other FROM groups AS g JOIN items AS i "
                               "ON i.k = g._id JOIN groups AS h ON h._id = i.g WHERE g.region = " +
                                   std::to_string(r % 10),
                               std::vector<std::uint8_t>{});
       }},
  };
  std::printf("| case | local road (ms) | operators' road (ms) | operators / local |\n|---|---|---|---|\n");
  const std::string only = c_host::text_flag(argc, argv, "case");
  for (const auto& c : cases) {
    if (!only.empty() && only != c.name) continue;
    std::vector<double> local, operators;
    // One untimed run on each road first.
    for (int r = -1; r < runs; ++r) {
      for (const bool on_operators : {r % 2 == 0, r % 2 != 0}) {
        exec(zelto, on_operators ? kOperatorsRoad : kLocalRoad);
        // Each road its own runs' statements, so that a removal never finds a group already gone.
        auto [text, args] = c.statement(2 * (r + 1) + (on_operators ? 1 : 0));
        const auto t0 = std::chrono::steady_clock::now();
        exec(zelto, text, args);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (r >= 0) (on_operators ? operators : local).push_back(ms);
      }
    }
    const double l = median(local), o = median(operators);
    std::printf("| %s | %.3f | %.3f | %.2f |\n", c.name, l, o, o / l);
  }
  exec(zelto, kLocalRoad);
  zelto_shutdown(zelto);
  zelto_free(zelto);
  std::filesystem::remove_all(dir);
  return 0;
}
