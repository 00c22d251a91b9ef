/*
 * Turns the steps of a Heckel diff into four position lists, writes those lists as CBOR, and
 * supplies the row identities the diff matches on. Key path texts are first parsed into member
 * names; identity_values then walks an object along them, and IdentityHash and IdentityEq compare
 * the resulting lists. The two functors must agree: lists that compare equal have to hash alike,
 * or equal rows would not be paired.
 */
#include "lume_peer_differ/differ.h"

#include <algorithm>
#include <functional>

#include "cbor/writer.h"
#include "types/value/value_ord.h"
#include "zql_parser/frame/parser.h"
#include "zql_parser/lexer/dialect.h"

namespace zelto::lume_peer_differ {

std::vector<std::uint8_t> Diff::to_cbor() const {
  std::vector<std::uint8_t> out;
  cbor::Writer w(out);
  auto positions = [&](std::string_view key, const std::vector<std::uint64_t>& list) {
    w.text(key);
    w.array(list.size());
    for (auto p : list) w.u64(p);
  };
  // The entry count goes out before the entries, so adding or dropping a list means changing this
  // number too.
  w.map(4);
  positions("insertions", insertions);
  positions("deletions", deletions);
  positions("updates", updates);
  w.text("moves");
  w.array(moves.size());
  for (const auto& m : moves) {
    w.array(2);
    w.u64(m.from);
    w.u64(m.to);
  }
  return out;
}

Diff Diff::from_steps(std::span<const heckel::DiffStep> steps) {
  Diff d;
  for (const auto& s : steps) {
    switch (s.kind) {
      case heckel::DiffStep::Kind::Insert: d.insertions.push_back(s.new_pos); break;
      case heckel::DiffStep::Kind::Delete: d.deletions.push_back(s.old_pos); break;
      case heckel::DiffStep::Kind::Update: d.updates.push_back(s.new_pos); break;
      case heckel::DiffStep::Kind::Move: d.moves.push_back({s.old_pos, s.new_pos}); break;
    }
  }
  // Taking out the largest position first leaves the smaller ones valid: deletions at 1 and 3
  // become 3, 1, and removing row 3 does not shift row 1. The other lists keep the order of the
  // steps.
  std::sort(d.deletions.begin(), d.deletions.end(), std::greater<>());
  return d;
}

std::string IdentityKeyPathError::message() const {
  return "Error when parsing identity key path " + key_path + ": " + error.to_string();
}

std::expected<std::vector<KeyPath>, IdentityKeyPathError> parse_identity_key_paths(
    std::span<const std::string> texts) {
  const zql_parser::ZeltoQLDialect dialect{};
  std::vector<KeyPath> paths;
  paths.reserve(texts.size());
  for (const auto& text : texts) {
    auto parser = zql_parser::Parser(dialect).try_with_sql(text);
    if (!parser) return std::unexpected(IdentityKeyPathError{text, std::move(parser.error())});
    auto name = parser->parse_object_name();
    if (!name) return std::unexpected(IdentityKeyPathError{text, std::move(name.error())});
    KeyPath path;
    path.reserve(name->parts.size());
    for (auto& part : name->parts) path.push_back(std::move(part.value));
    paths.push_back(std::move(path));
  }
  return paths;
}

std::vector<types::Value> identity_values(const types::Value::Object& object, std::span<const KeyPath> paths) {
  std::vector<types::Value> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    const types::Value::Object* at = &object;
    const types::Value* found = nullptr;
    for (std::size_t i = 0; i < path.size(); ++i) {
      auto it = at->find(path[i]);
      if (it == at->end()) {
        found = nullptr;
        break;
      }
      found = &it->second;
      // Only members before the last must be objects. For a.b on {"a":5}, a is found but 5 has no
      // members, so the result is null.
      if (i + 1 < path.size()) {
        at = found->if_object();
        if (!at) {
          found = nullptr;
          break;
        }
      }
    }
    // A miss still pushes a value, so out[i] belongs to paths[i] and lists from the same paths
    // have equal lengths.
    out.push_back(found ? *found : types::Value::null());
  }
  return out;
}

std::size_t IdentityHash::operator()(const std::vector<types::Value>& values) const noexcept {
  std::size_t h = values.size();
  for (const auto& v : values) h = h * 0x9E3779B97F4A7C15ull + types::value_ord_hash(v);
  return h;
}

bool IdentityEq::operator()(const std::vector<types::Value>& a, const std::vector<types::Value>& b) const noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (types::old_builder_query_collate(a[i], b[i]) != 0) return false;
  return true;
}

}  // namespace zelto::lume_peer_differ
