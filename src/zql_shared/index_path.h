// The path of an indexed field: one field name, or a list of field names (outer first). Both
// forms stand for a list of components and compare alike.
#pragma once

#include <compare>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zql_shared/crdt_type_def.h"

namespace zelto::zql_shared {

class IndexPath {
 public:
  // Variant order: TopLevel, Path.
  enum class Kind : std::uint8_t { TopLevel = 0, Path = 1 };

  // TopLevel of the whole text; the text is not split at dots.
  static IndexPath top_level(std::string field);
  static IndexPath path(std::vector<std::string> components);
  // Exactly one name gives TopLevel; any other number gives Path.
  static IndexPath from_components(std::span<const std::string> components);

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  // The components in order (a TopLevel gives its one name).
  std::span<const std::string> components() const noexcept;

  // True when the path is the document id itself: exactly one component, "_id".
  bool is_id_path() const noexcept;
  // True when the path reads inside the document id: its first component is "_id". Index keys
  // take such paths from the id value, never from the stored body.
  bool starts_at_id() const noexcept;
  // The components after "_id" of such a path (empty for the bare id path).
  std::span<const std::string> id_subpath() const noexcept;
  // The path as a typed document path: one segment per component, none declaring a type.
  CrdtPath as_eval_args() const;
  // Every component in backticks, joined by ".": `a`.`b`.
  std::string to_string() const;

  // A Path of the prefix's components followed by the relative path's.
  static IndexPath join(const IndexPath& prefix, const IndexPath& relative);
  // Whether this path's components are the first components of `other` (whole texts, bytewise).
  // A path covers itself; the empty path covers every path.
  bool covers(const IndexPath& other) const noexcept;

  // Component lists compared element by element, bytewise; a proper prefix first.
  friend bool operator==(const IndexPath& a, const IndexPath& b) noexcept;
  friend std::strong_ordering operator<=>(const IndexPath& a, const IndexPath& b) noexcept;

 private:
  std::variant<std::string, std::vector<std::string>> v_;
};

}  // namespace zelto::zql_shared
