// The per-request state that expression evaluation shares across all rows of one ZQL request:
// the request's identity (what `request_info` returns) and the caches that spare the built-in
// functions repeated work per row.
//
// One context per request execution, shared by reference counting between every evaluator and
// function call of the request, possibly on several threads. Each cache has its own
// reader-writer lock: lookups share it, insertions take it exclusively, no operation holds two,
// and none is held while a pattern is compiled. Two threads missing the same pattern may both
// compile and add it; the first equal entry is the one found.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "types/value/value.h"
#include "types/value/value_ord.h"

namespace re2 {
class RE2;
}

namespace zelto::zql_shared {

class EvalContext {
 public:
  // Each pattern cache keeps at most this many entries and never evicts: once full, further
  // patterns are compiled on every use and not stored.
  static constexpr std::size_t kPatternCacheCapacity = 10;

  // A compiled pattern, shared between the cache and whoever uses it.
  using CompiledRegex = std::shared_ptr<const re2::RE2>;

  // What a request knows of itself before anything asks for its texts: its id, its app id (shared
  // with whoever holds it) and the wall-clock time it started in milliseconds, rendered only when
  // an expression reads them.
  struct Identity {
    std::array<std::uint8_t, 16> request_uuid{};
    std::shared_ptr<const std::string> app_id;
    std::int64_t start_millis = 0;
  };

  // `arguments`: the request's named arguments, which parameters of its expressions read.
  EvalContext(std::string request_id, std::string app_id, std::string start_time,
              std::shared_ptr<const types::ValueObject> arguments = nullptr);
  explicit EvalContext(Identity identity, std::shared_ptr<const types::ValueObject> arguments = nullptr);

  // The request's UUID in lower-case hyphenated form.
  std::string request_id() const;
  std::string app_id() const;
  // The start time as the engine supplied it, or as local RFC 3339 text with milliseconds.
  std::string start_time() const;
  // The argument of that name; null when the request has none.
  const types::Value* argument(std::string_view name) const noexcept;

  // `regexp_like` patterns. Absent flags and empty flags are different entries. Null when not
  // cached.
  CompiledRegex get_regex(std::string_view pattern, std::optional<std::string_view> flags) const;
  void add_regex(std::string_view pattern, std::optional<std::string_view> flags, CompiledRegex compiled) const;

  // SIMILAR TO patterns, told apart by escape character and case sensitivity as well.
  CompiledRegex get_similar_regex(std::string_view pattern, std::optional<char32_t> escape,
                                  bool case_insensitive) const;
  void add_similar_regex(std::string_view pattern, std::optional<char32_t> escape, bool case_insensitive,
                         CompiledRegex compiled) const;

  // The caches are shared by every evaluator of the request and lock internally, so adding
  // to them is allowed through a const context.
  //
  // IN lists. A key stands for the list's contents for the whole request, so only an array
  // whose contents cannot change within the request (a constant, or built from request
  // parameters only) may be cached: the caller decides, and must never store an array read from
  // or computed over a document, which differs from row to row under the same key.
  //
  // Stores a set of `values` (duplicates collapse under ValueOrd equality) under `key`,
  // replacing any set already stored there.
  void add_in_list(std::uint64_t key, std::span<const types::Value> values) const;
  // Nothing when no set is stored under `key`; otherwise whether the set holds a value equal to
  // `value` under ValueOrd equality.
  std::optional<bool> match_in_list(std::uint64_t key, const types::Value& value) const;

 private:
  struct RegexEntry {
    std::string pattern;
    std::optional<std::string> flags;
    CompiledRegex compiled;
  };
  struct SimilarEntry {
    std::string pattern;
    std::optional<char32_t> escape;
    bool case_insensitive;
    CompiledRegex compiled;
  };
  // Hashed and compared as ValueOrd; a plain Value probes without being copied. The lists come
  // from statements, which peers write: each set hashes under a random seed of its own, so that
  // no chosen list can pile its values into one bucket.
  struct InHash {
    using is_transparent = void;
    std::uint64_t seed = 0;
    std::size_t operator()(const types::ValueOrd& v) const noexcept { return types::value_ord_hash(v.value, seed); }
    std::size_t operator()(const types::Value& v) const noexcept { return types::value_ord_hash(v, seed); }
  };
  struct InEq {
    using is_transparent = void;
    static const types::Value& of(const types::ValueOrd& v) noexcept { return v.value; }
    static const types::Value& of(const types::Value& v) noexcept { return v; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return types::old_builder_query_collate(of(a), of(b)) == 0;
    }
  };
  using InSet = std::unordered_set<types::ValueOrd, InHash, InEq>;
  // List keys are hashes of expressions under a public key; the map places them by a seed of
  // its own.
  struct KeyHash {
    std::uint64_t seed = 0;
    std::size_t operator()(std::uint64_t key) const noexcept;
  };
  using InLists = std::unordered_map<std::uint64_t, InSet, KeyHash>;

  // The texts as given, or the identity they are rendered from.
  const std::string request_id_;
  const std::string app_id_;
  const std::string start_time_;
  const std::optional<Identity> identity_;
  const std::shared_ptr<const types::ValueObject> arguments_;

  mutable std::shared_mutex regex_mu_;
  mutable std::vector<RegexEntry> regexes_;
  mutable std::shared_mutex similar_mu_;
  mutable std::vector<SimilarEntry> similars_;
  mutable std::shared_mutex in_mu_;
  // Made on the first insertion.
  mutable std::unique_ptr<InLists> in_lists_;
};

// The argument of that name of the context's request; null without a context or argument.
const types::Value* bound_argument(const EvalContext* context, std::string_view name) noexcept;

}  // namespace zelto::zql_shared
