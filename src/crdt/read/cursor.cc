/*
 * Walks a parsed path through a value and reports how far it got; new_if_match turns that into a
 * cursor when the whole path applied. Positions are pointers into the given value, which must
 * outlive them.
 */
#include "crdt/read/cursor.h"

namespace zelto::crdt::cursor {

using types::Value;

std::expected<Nearest, Error> nearest(const Value& value, std::string_view text) {
  auto parsed = parse_path(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const Value* pos = &value;
  std::size_t matched = 0;
  for (const PathElement& e : *parsed) {
    if (std::holds_alternative<CurrentNode>(e)) {
      ++matched;
      continue;
    }
    if (const auto* f = std::get_if<FieldName>(&e)) {
      const Value* member = pos->get_field(f->name);
      if (!member) break;
      pos = member;
      ++matched;
      continue;
    }
    // What is left must be an ArrayIndex: std::get throws for another alternative, so a new kind
    // of element needs its own branch above.
    const std::int32_t i = std::get<ArrayIndex>(e).index;
    const Value::Array* a = pos->if_array();
    if (!a || i < 0 || static_cast<std::size_t>(i) >= a->size()) break;
    pos = &(*a)[static_cast<std::size_t>(i)];
    ++matched;
  }
  return Nearest{std::move(*parsed), pos, matched};
}

std::expected<Cursor, Error> Cursor::new_if_match(const Value& value, std::string_view text) {
  auto n = nearest(value, text);
  if (!n) return std::unexpected(std::move(n.error()));
  if (n->matched != n->path.size()) return std::unexpected(Error::does_not_exist());
  return Cursor(std::move(n->path), n->position, n->matched);
}

}  // namespace zelto::crdt::cursor
