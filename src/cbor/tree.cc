#include "cbor/tree.h"

#include "cbor/codec.h"
#include "cbor/reader.h"

namespace zelto::cbor {
namespace {

// The reader bounds the nesting (its depth budget), so the recursion is bounded too.
std::expected<Tree, Error> read_item(Reader& r, const Item& head) {
  Tree t;
  switch (head.type) {
    case Type::Unsigned:
      t.kind = Tree::Kind::Integer;
      t.integer = static_cast<__int128>(head.arg);
      return t;
    case Type::Negative:
      t.kind = Tree::Kind::Integer;
      t.integer = -1 - static_cast<__int128>(head.arg);
      return t;
    case Type::Bytes:
      t.kind = Tree::Kind::Bytes;
      head.append_to(t.bytes);
      return t;
    case Type::Text:
      t.kind = Tree::Kind::Text;
      head.append_to(t.text);
      return t;
    case Type::Bool:
      t.kind = Tree::Kind::Bool;
      t.integer = head.boolean() ? 1 : 0;
      return t;
    case Type::Null: return t;
    case Type::Undefined:
      t.kind = Tree::Kind::Undefined;
      return t;
    case Type::Float:
      t.kind = Tree::Kind::Float;
      t.f = head.f;
      return t;
    case Type::Simple:
      t.kind = Tree::Kind::Simple;
      t.integer = static_cast<__int128>(head.arg);
      return t;
    case Type::Tag: {
      t.kind = Tree::Kind::Tag;
      t.integer = static_cast<__int128>(head.arg);
      auto next = r.next();
      if (!next) return std::unexpected(std::move(next.error()));
      auto inner = read_item(r, *next);
      if (!inner) return inner;
      t.items.push_back(std::move(*inner));
      return t;
    }
    case Type::Array:
    case Type::Map: {
      t.kind = head.type == Type::Array ? Tree::Kind::Array : Tree::Kind::Map;
      for (;;) {
        auto next = r.next();
        if (!next) return std::unexpected(std::move(next.error()));
        if (next->type == Type::End) return t;
        auto child = read_item(r, *next);
        if (!child) return child;
        t.items.push_back(std::move(*child));
      }
    }
    case Type::End: break;
  }
  return std::unexpected(unexpected_end(head));
}

}  // namespace

std::expected<Tree, Error> read_tree(std::span<const std::uint8_t> bytes) {
  ReadOptions options;
  options.skip_tags = false;
  Reader r(bytes, options);
  auto head = r.next();
  if (!head) return std::unexpected(std::move(head.error()));
  auto t = read_item(r, *head);
  if (!t) return t;
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return t;
}

}  // namespace zelto::cbor
