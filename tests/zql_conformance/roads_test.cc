// Every statement of the conformance table on every road the engine can take for it: the plain
// statement over collection scans (its items read as JSON and as CBOR, and made again from their
// JSON as a host makes items), with filters pushed down into the scans, read through the
// document ids (USE IDS over every stored id), by a store observer's first result without diff
// scans, by a store observer's result after a commit it sees (a diff scan from its previous result
// where the plan takes one), by the initial event of an older live query, as the zql(...) text of the
// older query language where that carries it (a SELECT * over one collection: the older query and
// the older live query of that text), and over indexes with and without push-down and on the
// operators' road. Every road must give the rows of the plain road (in the same order when the
// statement fixes one); a road that does not names the case and both roads. A case in
// known_faults.txt ("roads <case>") must have such a disagreement, so the list goes when the
// faults do.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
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

// The collection a statement reads first (the one a store observer's diff scan would read).
std::optional<std::string> first_collection(const Case& c) {
  static const std::regex from("\\bFROM (\\w+)");
  std::smatch m;
  if (!std::regex_search(c.zql, m, from)) return std::nullopt;
  for (const auto& [collection, docs] : suite().documents) {
    if (collection == m[1].str()) return collection;
  }
  return std::nullopt;
}

// Every operator of a plan (as the request history renders it) whose "#operator" is `name`.
void operators(const boost::json::value& plan, std::string_view name, std::vector<const boost::json::object*>& out) {
  if (const auto* a = plan.if_array()) {
    for (const auto& e : *a) operators(e, name, out);
    return;
  }
  const auto* o = plan.if_object();
  if (o == nullptr) return;
  if (const auto* op = o->if_contains("#operator"); op != nullptr && op->is_string() && op->as_string() == name) {
    out.push_back(o);
  }
  for (const auto& [key, member] : *o) operators(member, name, out);
}

// What the observer's evaluations after the change tell of its collection scans of `collection`
// (which holds `stored` documents): nothing when each scan that was planned as a diff scan handed on
// fewer documents than a full scan would; otherwise why not. `scans` counts the scans planned as
// diff scans, `full_scans` those planned to read the collection whole.
std::string diff_scans_ran(const Rows& history, const std::string& collection, std::size_t stored, int& scans,
                           int& full_scans) {
  std::string why;
  for (const auto& request : history.values) {
    const auto* r = request.if_object();
    if (r == nullptr || !r->contains("plan")) continue;
    std::vector<const boost::json::object*> found;
    operators(r->at("plan"), "scan", found);
    for (const auto* scan : found) {
      const auto* name = scan->if_contains("collection");
      const auto* descriptor = scan->if_contains("descriptor");
      if (name == nullptr || !name->is_string() || name->as_string() != collection || descriptor == nullptr ||
          !descriptor->is_object()) {
        continue;
      }
      const auto* condition = descriptor->as_object().if_contains("diff_scan_condition");
      if (condition == nullptr || !condition->is_string()) continue;
      if (condition->as_string() == "never") {
        ++full_scans;
        continue;
      }
      ++scans;
      std::uint64_t out = 0;
      if (const auto* stats = scan->if_contains("#stats"); stats != nullptr && stats->is_object()) {
        if (const auto* n = stats->as_object().if_contains("documentsOut"); n != nullptr && n->is_number()) {
          out = n->to_number<std::uint64_t>();
        }
      }
      // A full scan without a condition of its own hands on every stored document; a diff scan
      // only the changed ones, or those merged into the previous result.
      if (out >= stored) {
        why += "\n    the scan after the change handed on " + std::to_string(out) + " of " + std::to_string(stored) +
               " documents: a full scan, not a diff scan: " + canonical_text(request);
      }
    }
  }
  return why;
}

// A road that starts a store observer over part of the documents and delivers the rows after
// the rest were written in one commit, so that the evaluation after that commit may take a diff
// scan from the previous result. The documents of the first collection the statement reads are
// split (odd positions written late, then even ones, then one document alone) until the late ones
// change the rows, which an observer only then delivers again; the split preferred leaves a
// document out of the rows before the change, so that a scan merged into the previous result
// hands on fewer documents than the collection holds. Where the plan after the change holds a
// scan planned as a diff scan, the request history (kept for observer requests) must show that
// scan handing on fewer documents than a full scan would, so the road cannot fall back to full
// scans unnoticed. Nothing when no split changes the rows.
std::optional<Road> observer_across_a_change(const Case& c, const Outcome& reference) {
  const auto collection = first_collection(c);
  if (!collection || !reference) return std::nullopt;
  const auto& docs = std::ranges::find(suite().documents, *collection,
                                       &std::pair<std::string, std::vector<std::string>>::first)->second;
  std::vector<std::vector<bool>> splits;
  for (int parity : {1, 0}) {
    std::vector<bool> late(docs.size());
    for (std::size_t i = 0; i < docs.size(); ++i) late[i] = i % 2 == static_cast<std::size_t>(parity);
    splits.push_back(std::move(late));
  }
  for (std::size_t i = 0; i < docs.size(); ++i) {
    std::vector<bool> late(docs.size());
    late[i] = true;
    splits.push_back(std::move(late));
  }
  struct Chosen {
    test_support::SqliteTables early, late;
    std::size_t late_count = 0;
  };
  std::optional<Chosen> chosen;
  for (const bool merged_shows : {true, false}) {
    for (const auto& split : splits) {
      Chosen candidate;
      std::vector<std::string> early_docs, late_docs;
      for (std::size_t i = 0; i < docs.size(); ++i) (split[i] ? late_docs : early_docs).push_back(docs[i]);
      for (const auto& [name, all] : suite().documents) {
        candidate.early.push_back({name, name == *collection ? early_docs : all});
      }
      candidate.late.push_back({*collection, late_docs});
      candidate.late_count = late_docs.size();
      Instance before(candidate.early);
      for (const auto& statement : c.setup) before.must(statement);
      auto rows = before.exec(c.zql, c.args);
      if (!rows || comparable(*rows, c.ordered) == comparable(*reference, c.ordered)) continue;
      if (merged_shows && rows->values.size() >= early_docs.size()) continue;
      chosen = std::move(candidate);
      break;
    }
    if (chosen) break;
  }
  if (!chosen) return std::nullopt;

  Instance instance(chosen->early);
  for (const auto& statement : c.setup) instance.must(statement);
  instance.must("ALTER SYSTEM SET store_observers_allow_diff_scans = true");
  instance.must("ALTER SYSTEM SET zql_request_history_qualifiers = {'request_type': 'observer'}");
  Road road{"observer across a commit of " + std::to_string(chosen->late_count) + " " +
                *collection + " documents",
            instance.observe_across(c.zql, c.args, [&] {
              // Only the evaluations after the change stay in the history.
              instance.must("DELETE FROM system:request_history");
              instance.write(chosen->late);
            })};
  if (!instance.trouble().empty()) road.outcome = std::unexpected("trouble: " + instance.trouble());
  if (!road.outcome) return road;
  auto history = instance.exec("SELECT * FROM system:request_history WHERE requestType = 'observer'");
  if (!history) {
    road.outcome = std::unexpected("the request history does not read: " + history.error());
    return road;
  }
  int scans = 0;
  int full_scans = 0;
  std::string why = diff_scans_ran(*history, *collection, docs.size(), scans, full_scans);
  // Whole documents of one collection, with neither an offset nor a join, are what an observer
  // reads by diff scans: a plan for them that reads the collection whole has fallen back.
  static const std::regex diff_scannable("^SELECT \\* FROM \\w+( WHERE .*)?( ORDER BY .*)?( LIMIT \\d+)?$");
  if (full_scans > 0 && scans == 0 && std::regex_match(c.zql, diff_scannable) &&
      c.zql.find(" JOIN ") == std::string::npos && c.zql.find(" USE ") == std::string::npos) {
    why += "\n    the evaluation after the change planned its scan of " + *collection + " without a diff scan";
  }
  if (!why.empty()) road.outcome = std::unexpected(why);
  if (scans > 0) road.name += " (diff scans: " + std::to_string(scans) + ")";
  return road;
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

    // The plain, pushed-down and id-scan statements again with every stage on an exchange of its
    // own, which keeps each plan off the local road those above take where they can.
    const auto ids = through_ids(c);
    instance.must(std::string(kOperatorsRoadOn));
    roads.push_back({"collection scan, operators' road", instance.exec(c.zql, c.args)});
    instance.must("ALTER SYSTEM SET zql_enable_filter_pushdown = true");
    roads.push_back({"collection scan with push-down, operators' road", instance.exec(c.zql, c.args)});
    instance.must("ALTER SYSTEM SET zql_enable_filter_pushdown = false");
    if (ids) roads.push_back({"id scan, operators' road", instance.exec(ids->first, ids->second)});
    instance.must(std::string(kOperatorsRoadOff));

    if (ids) {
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
    if (auto road = observer_across_a_change(c, roads.front().outcome)) {
      std::cout << c.name << ": " << road->name << "\n";
      roads.push_back(std::move(*road));
    } else {
      std::cout << c.name << ": no commit of part of the documents changes the rows; no road across a commit\n";
    }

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
    instance.must(std::string(kOperatorsRoadOn));
    roads.push_back({"index scan, operators' road", instance.exec(c.zql, c.args)});
    instance.must(std::string(kOperatorsRoadOff));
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
