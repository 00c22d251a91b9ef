#include "auth/server/dto/json_tree.h"

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

namespace zelto::auth::server::dto {

namespace json = boost::json;

boost::json::value JsonNode::to_value() const {
  switch (type) {
    case Type::Null: return nullptr;
    case Type::Bool: return boolean;
    case Type::Int: return int_value;
    case Type::Uint: return uint_value;
    case Type::Double: return double_value;
    case Type::String: return json::string(string);
    case Type::Array: {
      json::array a;
      for (const auto& i : items) a.push_back(i.to_value());
      return a;
    }
    case Type::Object: {
      json::object o;
      for (const auto& [k, v] : members) o[k] = v.to_value();
      return o;
    }
  }
  return nullptr;
}

std::string JsonNode::describe() const {
  switch (type) {
    case Type::Null: return "null";
    case Type::Bool: return fmt::format("boolean `{}`", boolean);
    case Type::Int: return fmt::format("integer `{}`", int_value);
    case Type::Uint: return fmt::format("integer `{}`", uint_value);
    case Type::Double: return fmt::format("floating point `{}`", double_value);
    case Type::String: return fmt::format("string \"{}\"", string);
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  return "null";
}

namespace {

class TreeBuilder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  JsonNode root;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return open(JsonNode::Type::Array); }
  bool on_array_end(std::size_t, json::error_code&) { return close(); }
  bool on_object_begin(json::error_code&) { return open(JsonNode::Type::Object); }
  bool on_object_end(std::size_t, json::error_code&) { return close(); }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    JsonNode n;
    n.type = JsonNode::Type::String;
    n.string = std::move(text_);
    text_.clear();
    return place(std::move(n));
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    pending_key_ = std::move(key_);
    key_.clear();
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t v, json::string_view, json::error_code&) {
    JsonNode n;
    n.type = JsonNode::Type::Int;
    n.int_value = v;
    return place(std::move(n));
  }
  bool on_uint64(std::uint64_t v, json::string_view, json::error_code&) {
    JsonNode n;
    n.type = JsonNode::Type::Uint;
    n.uint_value = v;
    return place(std::move(n));
  }
  bool on_double(double v, json::string_view, json::error_code&) {
    JsonNode n;
    n.type = JsonNode::Type::Double;
    n.double_value = v;
    return place(std::move(n));
  }
  bool on_bool(bool v, json::error_code&) {
    JsonNode n;
    n.type = JsonNode::Type::Bool;
    n.boolean = v;
    return place(std::move(n));
  }
  bool on_null(json::error_code&) { return place(JsonNode{}); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // Where the next value goes: the innermost open container, or the root.
  JsonNode* slot() {
    if (stack_.empty()) return &root;
    JsonNode* top = stack_.back();
    if (top->type == JsonNode::Type::Array) {
      top->items.emplace_back();
      return &top->items.back();
    }
    top->members.emplace_back(std::move(pending_key_), JsonNode{});
    pending_key_.clear();
    return &top->members.back().second;
  }
  bool place(JsonNode n) {
    *slot() = std::move(n);
    return true;
  }
  bool open(JsonNode::Type type) {
    JsonNode* n = slot();
    n->type = type;
    // Children are appended to vectors of the parent's node only after this one is closed, so the
    // pointers on the stack stay valid: each container's own vector grows only while it is on top.
    stack_.push_back(n);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<JsonNode*> stack_;
  std::string text_;
  std::string key_;
  std::string pending_key_;
};

}  // namespace

std::expected<JsonNode, std::string> parse_json_tree(std::string_view text) {
  json::parse_options options;
  options.max_depth = 64;
  json::basic_parser<TreeBuilder> parser(options);
  json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return std::unexpected(ec.message());
  if (used != text.size()) return std::unexpected("trailing characters");
  return std::move(parser.handler().root);
}

}  // namespace zelto::auth::server::dto
