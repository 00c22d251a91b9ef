// The rules that admit a finished request into the request history. The history tests its list in
// order and the first rule that matches names the request's qualifier.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/value/value.h"

namespace zelto::zql::request {
class Request;
}
namespace zelto::zql::engine::caches::statement {
class SharedStatement;
}

namespace zelto::zql::engine::caches::cache {

class HistoryQualifier {
 public:
  // Elapsed nanoseconds at least the payload.
  struct Threshold {
    std::uint64_t nanos;
    friend bool operator==(const Threshold&, const Threshold&) = default;
  };
  struct Failed {
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  // A removal from a collection of the "system" datasource.
  struct SystemDelete {
    friend bool operator==(const SystemDelete&, const SystemDelete&) = default;
  };
  struct Mutation {
    friend bool operator==(const Mutation&, const Mutation&) = default;
  };
  // A removal run as a mutation, in any datasource.
  struct Delete {
    friend bool operator==(const Delete&, const Delete&) = default;
  };
  // The request's measure is at least (p + 100) % of its statement's mean.
  struct AbnormalTime {
    std::uint64_t p;
    friend bool operator==(const AbnormalTime&, const AbnormalTime&) = default;
  };
  struct AbnormalResults {
    std::uint64_t p;
    friend bool operator==(const AbnormalResults&, const AbnormalResults&) = default;
  };
  struct AbnormalMutations {
    std::uint64_t p;
    friend bool operator==(const AbnormalMutations&, const AbnormalMutations&) = default;
  };
  struct RequestType {
    std::vector<std::string> types;
    friend bool operator==(const RequestType&, const RequestType&) = default;
  };
  // The directive "#profile" is the boolean true.
  struct Manual {
    friend bool operator==(const Manual&, const Manual&) = default;
  };
  using Node = std::variant<Threshold, Failed, SystemDelete, Mutation, Delete, AbnormalTime, AbnormalResults,
                            AbnormalMutations, RequestType, Manual>;

  template <class A>
    requires std::is_constructible_v<Node, A&&>
  HistoryQualifier(A&& a) : node_(std::forward<A>(a)) {}

  const Node& node() const noexcept { return node_; }
  // "threshold", "failed", ... : the parameter key and the name recorded on the request.
  std::string_view name() const noexcept;

  // Whether the rule admits the request; on a match the rule's name becomes the request's
  // qualifier.
  bool qualifies(request::Request& request, const statement::SharedStatement& statement) const;

  friend bool operator==(const HistoryQualifier&, const HistoryQualifier&) = default;

 private:
  Node node_;
};

using Qualifiers = std::vector<HistoryQualifier>;

// Whether a rule of the list admits the request, the first that does naming its qualifier, as
// testing each rule in turn would. The rules that look at the request's elapsed time read it once
// between them.
bool admits(std::span<const HistoryQualifier> list, request::Request& request,
            const statement::SharedStatement& statement);

// Threshold (milliseconds), Failed, SystemDelete, Delete, AbnormalTime at twice the mean, Manual.
Qualifiers default_qualifiers(std::uint64_t threshold_ms);

// `current` changed by the object value of the qualifiers parameter: each named rule is removed
// and, when the value switches it on, appended anew. Keys are visited in the object's order.
Qualifiers apply_qualifier_parameter(Qualifiers current, const types::Value& object);

}  // namespace zelto::zql::engine::caches::cache
