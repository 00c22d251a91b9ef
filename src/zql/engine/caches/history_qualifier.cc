/*
 * Decides whether a request is to be kept on record, by testing it against a list of rules held as
 * variant alternatives. The list starts from the defaults and can be reshaped by a parameter
 * object, whose keys are the same strings the rules report as their names. Rules are alternatives
 * to one another: the list is walked in order, the first one met wins, and its name is written to
 * the request. List order therefore decides which name is reported, though not whether the request
 * is admitted.
 */
#include "zql/engine/caches/history_qualifier.h"

#include <algorithm>

#include "zql/request/request.h"
#include "zql/engine/caches/statement.h"
#include "zql/resolver/records/statement.h"

namespace zelto::zql::engine::caches::cache {
namespace {

using Q = HistoryQualifier;

// The returned pointer refers into the statement that `hold` keeps alive, so the caller's `hold`
// must outlive every use of it. A request with no statement gives null, as does a statement of
// another kind.
const resolver::modification::Remove* removal(const request::Request& request, std::shared_ptr<const resolver::Statement>& hold) {
  hold = request.get_statement();
  return hold ? hold->get_if<resolver::modification::Remove>() : nullptr;
}

bool is_mutation(const request::Request& request) { return request.query_type_is("mutation"); }

// The measure is at least (p + 100) % of a mean that has samples and a nonzero maximum.
bool abnormal(const query_vitals::RunningStat& stat, std::uint64_t p, std::uint64_t measure) {
  if (stat.count == 0 || stat.max == 0) return false;
  // Widening `p` first keeps the addition of 100 from wrapping for very large percentages. With p
  // = 100 and a mean of 40 the bound is 200 * 40 / 100 = 80, so a measure of 80 qualifies and 79
  // does not.
  const auto bound = (static_cast<unsigned __int128>(p) + 100) * stat.mean / 100;
  return measure >= bound;
}

// Visitor holding one request and its statement for a single pass over the rules. It keeps
// references only, so both must outlive it.
struct Test {
  request::Request& request;
  const statement::SharedStatement& statement;
  // Read on first use, then shared by the rules that follow.
  mutable bool elapsed_read = false;
  // Mutable because the call operators are const; a single reading means the threshold and
  // abnormal time rules judge the same duration.
  mutable std::uint64_t elapsed_nanos = 0;

  std::uint64_t elapsed() const {
    if (!elapsed_read) {
      elapsed_nanos = request.elapsed();
      elapsed_read = true;
    }
    return elapsed_nanos;
  }

  bool operator()(const Q::Threshold& t) const { return elapsed() >= t.nanos; }
  bool operator()(const Q::Failed&) const { return request.get_state() == request::RequestState::Failed; }
  // Unlike the plain delete rule, this one does not ask for the query type to be a mutation.
  bool operator()(const Q::SystemDelete&) const {
    std::shared_ptr<const resolver::Statement> hold;
    const auto* r = removal(request, hold);
    return r != nullptr && r->collection.datasource == "system";
  }
  bool operator()(const Q::Mutation&) const { return is_mutation(request); }
  bool operator()(const Q::Delete&) const {
    std::shared_ptr<const resolver::Statement> hold;
    return is_mutation(request) && removal(request, hold) != nullptr;
  }
  bool operator()(const Q::AbnormalTime& a) const {
    return abnormal(statement.execution_time(), a.p, elapsed());
  }
  bool operator()(const Q::AbnormalResults& a) const {
    return abnormal(statement.result_count(), a.p, request.result_count());
  }
  bool operator()(const Q::AbnormalMutations& a) const {
    return abnormal(statement.mutation_count(), a.p, request.mutation_count());
  }
  bool operator()(const Q::RequestType& r) const {
    return std::find(r.types.begin(), r.types.end(), request.request_type()) != r.types.end();
  }
  bool operator()(const Q::Manual&) const { return request.directive_is_true("#profile"); }
};

template <class Kind>
void drop(Qualifiers& list) {
  // Removes every rule of the kind, whatever its settings, so that setting a rule replaces it
  // rather than adding a second.
  std::erase_if(list, [](const HistoryQualifier& q) { return std::holds_alternative<Kind>(q.node()); });
}

template <class Kind>
void switch_rule(Qualifiers& list, const types::Value& value) {
  drop<Kind>(list);
  // Any value not equal to true leaves the rule switched off.
  if (value == types::Value(true)) list.emplace_back(Kind{});
}

template <class Kind>
void percentage_rule(Qualifiers& list, const types::Value& value) {
  drop<Kind>(list);
  // The given percentage is how far above its statement's mean a request must be.
  if (const auto* p = value.if_u64()) list.emplace_back(Kind{*p});
}

}  // namespace

std::string_view HistoryQualifier::name() const noexcept {
  struct V {
    std::string_view operator()(const Threshold&) const { return "threshold"; }
    std::string_view operator()(const Failed&) const { return "failed"; }
    std::string_view operator()(const SystemDelete&) const { return "system_delete"; }
    std::string_view operator()(const Mutation&) const { return "mutation"; }
    std::string_view operator()(const Delete&) const { return "delete"; }
    std::string_view operator()(const AbnormalTime&) const { return "abnormal_time"; }
    std::string_view operator()(const AbnormalResults&) const { return "abnormal_results"; }
    std::string_view operator()(const AbnormalMutations&) const { return "abnormal_mutations"; }
    std::string_view operator()(const RequestType&) const { return "request_type"; }
    std::string_view operator()(const Manual&) const { return "manual"; }
  };
  // The visitor has no catch-all overload, so a new alternative will not compile until it is given
  // a name here.
  return std::visit(V{}, node_);
}

bool HistoryQualifier::qualifies(request::Request& request, const statement::SharedStatement& statement) const {
  // Going through the list form means a match also records the rule's name on the request.
  return admits(std::span(this, 1), request, statement);
}

bool admits(std::span<const HistoryQualifier> list, request::Request& request,
            const statement::SharedStatement& statement) {
  const Test test{request, statement};
  for (const HistoryQualifier& q : list) {
    if (std::visit(test, q.node())) {
      // Only a match writes the qualifier; an empty list or one with no match returns false and
      // leaves it as it was.
      request.set_qualifier(std::string(q.name()));
      return true;
    }
  }
  return false;
}

Qualifiers default_qualifiers(std::uint64_t threshold_ms) {
  Qualifiers list;
  list.emplace_back(Q::Threshold{threshold_ms * 1'000'000});
  list.emplace_back(Q::Failed{});
  // Placed ahead of the general delete rule, so a removal that meets both is reported as
  // "system_delete".
  list.emplace_back(Q::SystemDelete{});
  list.emplace_back(Q::Delete{});
  // 100 % above the mean, which is at least twice the usual time.
  list.emplace_back(Q::AbnormalTime{100});
  list.emplace_back(Q::Manual{});
  return list;
}

// Rules whose keys are absent stay as they are, unknown keys are ignored, and a value that is not
// an object changes nothing. A rule that is set again moves to the end: applying "failed": true to
// the defaults makes a quick, failed delete mutation report "delete" instead of "failed".
Qualifiers apply_qualifier_parameter(Qualifiers list, const types::Value& object) {
  const auto* members = object.if_object();
  if (members == nullptr) return list;
  for (const auto& [key, value] : *members) {
    if (key == "failed") {
      switch_rule<Q::Failed>(list, value);
    } else if (key == "delete") {
      switch_rule<Q::Delete>(list, value);
    } else if (key == "manual") {
      switch_rule<Q::Manual>(list, value);
    } else if (key == "mutation") {
      switch_rule<Q::Mutation>(list, value);
    } else if (key == "system_delete") {
      switch_rule<Q::SystemDelete>(list, value);
    } else if (key == "threshold") {
      drop<Q::Threshold>(list);
      if (const auto* ms = value.if_u64()) {
        const auto nanos = static_cast<unsigned __int128>(*ms) * 1'000'000;
        // Saturates instead of wrapping: 18446744073710 ms would exceed 64 bits in nanoseconds,
        // and a wrapped product could become a tiny threshold that admits nearly everything.
        list.emplace_back(Q::Threshold{nanos > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(nanos)});
      }
    } else if (key == "abnormal_time") {
      percentage_rule<Q::AbnormalTime>(list, value);
    } else if (key == "abnormal_results") {
      percentage_rule<Q::AbnormalResults>(list, value);
    } else if (key == "abnormal_mutations") {
      percentage_rule<Q::AbnormalMutations>(list, value);
    } else if (key == "request_type") {
      drop<Q::RequestType>(list);
      if (const auto* s = value.if_string()) {
        list.emplace_back(Q::RequestType{{*s}});
      } else if (const auto* a = value.if_array(); a != nullptr && !a->empty()) {
        std::vector<std::string> types;
        for (const auto& v : *a) {
          if (!v.is_string()) {
            // One element that is not a string voids the whole array. As the old rule is already
            // dropped, ["a", 3] leaves no request type rule at all, just as an empty array does.
            types.clear();
            break;
          }
          types.push_back(v.string_ref());
        }
        if (!types.empty()) list.emplace_back(Q::RequestType{std::move(types)});
      }
    }
  }
  return list;
}

}  // namespace zelto::zql::engine::caches::cache
