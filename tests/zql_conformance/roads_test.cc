// Every statement of the conformance table on every road the engine can take for it: the plain
// statement over collection scans (its items read as JSON and as CBOR, and made again from their
// JSON as a host makes items), with filters pushed down into the scans, read through the
// document ids (USE IDS over every stored id), by a store observer's first result with and
// without diff scans, by the initial event of an older live query, as the zql(...) text of the
// older query language where that carries it (a SELECT * over one collection: the older query and
// the older live query of that text), and over indexes with and without push-down. Every road must
// give the rows of the plain road (in the same order when the statement fixes one); a road that
// does not names the case and both roads. A case in known_faults.txt ("roads <case>") must have
// such a disagreement, so the list goes when the faults do.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "zql_conformance/harness.h"

namespace zelto::zql_conformance {
namespace {

struct Road {
  std::string name;
  Outcome outcome;
  // The road hands rows over as documents, which need an id: a row without "_id" gets one.
  bool ids_added = false;
};

// The rows without the "_id" their road added, when the reference rows have none.
Outcome without_added_ids(Outcome rows, const Outcome& reference) {
  if (!rows || !reference) return rows;
  for (const auto& r : reference->values) {
    if (r.is_object() && r.as_object().contains("_id")) return rows;
  }
  for (auto& r : rows->values) {
    if (r.is_object()) r.as_object().erase("_id");
  }
  return rows;
}

// The statement with every collection of the suite read through its ids: each FROM or JOIN of a
// collection (with its alias) gets USE IDS LIST over an argument holding all the ids the
// collection stores. Nothing when the statement names its ids itself.
std::optional<std::pair<std::string, std::string>> through_ids(const Case& c) {
  if (c.zql.find(" USE ") != std::string::npos) return std::nullopt;
  std::string zql = c.zql;
  auto args = c.args.empty() ? boost::json::object() : parse_json(c.args)->as_object();
  bool any = false;
  for (const auto& [collection, docs] : suite().documents) {
    const std::string argument = "all_ids_" + collection;
    const std::regex from("\\b((FROM|JOIN) " + collection + "( AS \\w+)?)(\\s|$)");
    std::string rewritten = std::regex_replace(zql, from, "$1 USE IDS LIST :" + argument + "$4");
    if (rewritten == zql) continue;
    any = true;
    zql = std::move(rewritten);
    boost::json::array ids;
    for (const auto& d : docs) ids.push_back(parse_json(d)->as_object().at("_id"));
    args[argument] = std::move(ids);
  }
  if (!any) return std::nullopt;
  return std::make_pair(zql, boost::json::serialize(args));
}

// The collection of a SELECT * over one collection, which a zql(...) text of the older language
// carries whole (the older query returns documents: projections, groups and joins are not its).
std::optional<std::string> older_language_collection(const Case& c) {
  static const std::regex star("^SELECT \\* FROM (\\w+)( WHERE .*| ORDER BY .*| LIMIT .*)?$");
  std::smatch m;
  if (!std::regex_match(c.zql, m, star)) return std::nullopt;
  if (c.zql.find(" JOIN ") != std::string::npos || c.zql.find(" USE ") != std::string::npos) return std::nullopt;
  return m[1].str();
}

std::string shown(const Outcome& o, bool ordered) {
  if (!o) return "fails: " + o.error();
  std::string out;
  for (const auto& t : comparable(*o, ordered)) out += "\n    " + t;
  return o->values.empty() ? "\n    (no rows)" : out;
}

class RoadsTest : public ::testing::TestWithParam<Case> {};

TEST_P(RoadsTest, EveryRoadGivesTheSameRows) {
  const Case& c = GetParam();
  const Verdict verdict = isolated([&] {
    Instance instance;
    for (const auto& statement : c.setup) instance.must(statement);
    std::vector<Road> roads;
    roads.push_back({"collection scan", instance.exec(c.zql, c.args)});
    roads.push_back({"collection scan, items read as CBOR", instance.exec(c.zql, c.args, Instance::Form::Cbor)});
    if (roads.front().outcome) {
      roads.push_back(
          {"items made again from their JSON", Instance::rebuilt(*roads.front().outcome, Instance::Form::Json)});
      roads.push_back({"items made again from their JSON, read as CBOR",
                       Instance::rebuilt(*roads.front().outcome, Instance::Form::Cbor)});
    }

    instance.must("ALTER SYSTEM SET zql_enable_filter_pushdown = true");
    roads.push_back({"collection scan with push-down", instance.exec(c.zql, c.args)});
    instance.must("ALTER SYSTEM SET zql_enable_filter_pushdown = false");

    if (auto ids = through_ids(c)) {
      roads.push_back({"id scan (" + ids->first + ")", instance.exec(ids->first, ids->second)});
      // The road is the one its name says: the plan reads the documents by their ids (or reads
      // nothing, where the planner proved the condition never holds).
      auto plan = instance.exec("EXPLAIN " + ids->first, ids->second);
      auto read_by_ids = [](const std::string& p) {
        return p.find("\"idScan\"") != std::string::npos || p.find("\"valueScan\"") != std::string::npos;
      };
      if (plan && (plan->texts.empty() || !read_by_ids(plan->texts.front()))) {
        roads.back().outcome =
            std::unexpected("its plan has no id scan: " + (plan->texts.empty() ? "" : plan->texts.front()));
      }
    }

    instance.must("ALTER SYSTEM SET store_observers_allow_diff_scans = false");
    roads.push_back({"observer", instance.observe_first(c.zql, c.args)});
    instance.must("ALTER SYSTEM SET store_observers_allow_diff_scans = true");
    roads.push_back({"observer with diff scan", instance.observe_first(c.zql, c.args)});

    roads.push_back({"older live query", instance.older_live_query_first(c.zql, c.args), true});
    if (auto collection = older_language_collection(c)) {
      roads.push_back({"older language zql(...)", instance.older_query(*collection, c.zql, c.args)});
      roads.push_back(
          {"older live query of zql(...)", instance.older_documents_live_query_first(*collection, c.zql, c.args)});
    }

    for (const auto& index : suite().indexes) instance.must(index);
    roads.push_back({"index scan", instance.exec(c.zql, c.args)});
    instance.must("ALTER SYSTEM SET zql_enable_filter_pushdown = true");
    roads.push_back({"index scan with push-down", instance.exec(c.zql, c.args)});
    instance.must("ALTER SYSTEM SET zql_enable_filter_pushdown = false");
    roads.push_back({"observer over indexes", instance.observe_first(c.zql, c.args)});

    std::string disagreements;
    const Road& first = roads.front();
    for (const auto& road : roads) {
      if (!road.outcome) {
        disagreements += "\n  " + c.name + ": road \"" + road.name + "\" " + shown(road.outcome, c.ordered);
        continue;
      }
      if (&road == &first || !first.outcome) continue;
      const Outcome rows = road.ids_added ? without_added_ids(road.outcome, first.outcome) : road.outcome;
      if (comparable(*first.outcome, c.ordered) == comparable(*rows, c.ordered)) continue;
      disagreements += "\n  " + c.name + ": road \"" + first.name + "\"" + shown(first.outcome, c.ordered) +
                       "\n  but road \"" + road.name + "\"" + shown(rows, c.ordered);
    }
    return Verdict{instance.trouble(), disagreements};
  });
  EXPECT_TRUE(verdict.trouble.empty()) << c.name << ": " << verdict.trouble;
  const std::string& disagreements = verdict.fault;
  const bool known = known_faults("roads").contains(c.name);
  if (known) {
    EXPECT_FALSE(disagreements.empty()) << c.name << " is listed in known_faults.txt but every road agrees now: "
                                        << "take \"roads " << c.name << "\" off the list";
    if (!disagreements.empty()) std::cout << "known fault" << disagreements << "\n";
  } else {
    EXPECT_TRUE(disagreements.empty()) << c.name << " (cases.txt:" << c.line << ") " << c.zql << disagreements;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RoadsTest, ::testing::ValuesIn(suite().cases),
                         [](const auto& info) { return test_name(info.param.name); });

}  // namespace
}  // namespace zelto::zql_conformance
