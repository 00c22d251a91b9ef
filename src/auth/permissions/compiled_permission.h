// A permission compiled for checking documents: every rule text becomes a shared predicate once,
// and checks only evaluate. Compiled permissions are immutable and shared between threads.
//
//   auto compiled = CompiledPermission::create(permission);         // the first text that fails
//   if (compiled && (*compiled)->read_allowed("tasks", id)) ...
//   DocumentCell cell;                                               // decoded at most once
//   (*compiled)->read.matches_cached("tasks", [&] { return decode(doc); }, cell);
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/permissions/permission.h"
#include "ql/errors.h"
#include "ql/expression.h"
#include "types/ids/document_id.h"
#include "types/value/value.h"

namespace zelto::auth {

// The checks the replication side asks of a peer's permission.
class PermissionsCheck {
 public:
  virtual ~PermissionsCheck() = default;
  virtual bool read_allowed(std::string_view collection, types::DocumentIdView id) const = 0;
  virtual bool write_allowed(std::string_view collection, types::DocumentIdView id) const = 0;
};

// One compiled rule text.
struct CompiledRule {
  std::shared_ptr<const ql::ExpressionKind> predicate;
  // Whether the rule reads nothing of a document but its id, so that the id alone decides it.
  bool decided_by_id = false;
};

// Whether an older-language tree reads nothing of the document it starts from but "_id" (and
// what lies inside it). A ZQL permission rule is always decided by the id: its preparer admits
// no other name.
bool reads_only_document_id(const ql::Ast& tree);

// The value of one document, taken from its source when a rule first needs it and then kept for
// every further rule set checked against the same document. Concurrent first uses fill it once.
class DocumentCell {
 public:
  template <class Source>
  const types::Value& get_or_fill(Source&& source) {
    std::call_once(once_, [&] { value_.emplace(source()); });
    return *value_;
  }

 private:
  std::once_flag once_;
  std::optional<types::Value> value_;
};

class CompiledPermissionRules {
 public:
  CompiledPermissionRules() = default;
  CompiledPermissionRules(std::map<std::string, std::vector<CompiledRule>, std::less<>> rules, bool everything)
      : rules_(std::move(rules)), everything_(everything) {}

  bool everything() const noexcept { return everything_; }
  const std::map<std::string, std::vector<CompiledRule>, std::less<>>& rules() const noexcept { return rules_; }

  // Whether a document of `collection` known only by its id is permitted: everything, or a rule of
  // the collection that holds for {"_id": id}. A rule that reads other fields of the document
  // cannot be decided from the id and permits nothing here; matches_cached decides it.
  bool matches(std::string_view collection, types::DocumentIdView id) const;

  // Whether the document is permitted, its rules evaluated against the whole document, which
  // `source()` gives (a types::Value) and `cell` keeps. Nothing is decoded when `everything` holds
  // or the collection has no entry.
  template <class Source>
  bool matches_cached(std::string_view collection, Source&& source, DocumentCell& cell) const {
    if (everything_) return true;
    auto it = rules_.find(collection);
    if (it == rules_.end()) return false;
    const types::Value& document = cell.get_or_fill(source);
    return any_holds(it->second, document);
  }

 private:
  static bool any_holds(const std::vector<CompiledRule>& rules, const types::Value& document);

  std::map<std::string, std::vector<CompiledRule>, std::less<>> rules_;
  bool everything_ = false;
};

class CompiledPermission final : public PermissionsCheck {
 public:
  CompiledPermission(CompiledPermissionRules read, CompiledPermissionRules write)
      : read(std::move(read)), write(std::move(write)) {}

  // Compiles the read rules and then the write rules, collection by collection in key order and
  // each text in its list's order, in the permission's language; the first failure is returned.
  static std::expected<std::shared_ptr<const CompiledPermission>, ql::errors::Error> create(const Permission& permission);
  // A new compiled permission that permits everything.
  static std::shared_ptr<const CompiledPermission> everything();
  // The one of the process, made on first use and never freed.
  static const std::shared_ptr<const CompiledPermission>& EVERYTHING();

  bool read_allowed(std::string_view collection, types::DocumentIdView id) const override {
    return read.matches(collection, id);
  }
  bool write_allowed(std::string_view collection, types::DocumentIdView id) const override {
    return write.matches(collection, id);
  }

  const CompiledPermissionRules read;
  const CompiledPermissionRules write;
};

}  // namespace zelto::auth
