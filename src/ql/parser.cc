#include "ql/parser.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include "ql/recursion.h"
#include "text_utils/utf8.h"

namespace zelto::ql {
namespace {

using Node = std::unique_ptr<Ast>;

// Recoverable failures let another alternative try; Incomplete comes from a name expected at
// the end of the text; Fatal is the depth guard and ends the whole parse.
enum class FailKind : std::uint8_t { Error, Incomplete, Fatal };
struct Fail {
  FailKind kind = FailKind::Error;
  std::size_t pos = 0;
};
template <class T>
using Exp = std::expected<T, Fail>;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Every rule takes the position by reference and moves it only when it succeeds.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::size_t ws(std::size_t p) const {
    while (p < s_.size() && is_ws(s_[p])) ++p;
    return p;
  }
  bool at(std::size_t p, char c) const { return p < s_.size() && s_[p] == c; }
  bool starts(std::size_t p, std::string_view t) const { return p <= s_.size() && s_.substr(p).starts_with(t); }
  std::size_t size() const { return s_.size(); }
  std::string_view rest(std::size_t p) const { return p <= s_.size() ? s_.substr(p) : std::string_view(); }

  static std::unexpected<Fail> fail(FailKind k, std::size_t p) { return std::unexpected(Fail{k, p}); }

  // ---- Lexical rules ----

  Exp<std::string> identifier(std::size_t& p) const {
    if (p >= s_.size()) return fail(FailKind::Incomplete, p);
    if (!is_alpha(s_[p]) && s_[p] != '_') return fail(FailKind::Error, p);
    std::size_t q = p + 1;
    while (q < s_.size() && (is_alpha(s_[q]) || is_digit(s_[q]) || s_[q] == '_')) ++q;
    std::string out(s_.substr(p, q - p));
    p = q;
    return out;
  }

  // Four characters read as an unsigned radix-16 number, a leading '+' allowed.
  Exp<std::uint32_t> four_hex_digits(std::size_t& p) const {
    if (s_.size() - p < 4) return fail(FailKind::Error, p);
    std::string_view t = s_.substr(p, 4);
    if (t.front() == '+') t.remove_prefix(1);
    std::uint32_t v = 0;
    for (char h : t) {
      v <<= 4;
      if (is_digit(h)) v |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
      else return fail(FailKind::Error, p);
    }
    p += 4;
    return v;
  }

  Exp<std::string> quoted_string(std::size_t& p, char q) const {
    if (!at(p, q)) return fail(FailKind::Error, p);
    std::size_t i = p + 1;
    std::string out;
    for (;;) {
      if (i >= s_.size()) return fail(FailKind::Error, p);
      const char c = s_[i];
      if (c == q) {
        ++i;
        break;
      }
      if (c != '\\') {
        out.push_back(c);
        ++i;
        continue;
      }
      ++i;
      if (i >= s_.size()) return fail(FailKind::Error, p);
      const char e = s_[i++];
      if (e == '\\') {
        out.push_back('\\');
      } else if (e == 'n') {
        out.push_back('\n');
      } else if (e == q) {
        out.push_back(q);
      } else if (e == 'u') {
        auto hi = four_hex_digits(i);
        if (!hi) return fail(FailKind::Error, p);
        std::uint32_t cp = *hi;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (!starts(i, "\\u")) return fail(FailKind::Error, p);
          i += 2;
          auto lo = four_hex_digits(i);
          if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return fail(FailKind::Error, p);
          cp = ((cp & 0x3FF) * 1024 + 0x10000) | (*lo & 0x3FF);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return fail(FailKind::Error, p);
        }
        text_utils::append_utf8(out, static_cast<char32_t>(cp));
      } else {
        return fail(FailKind::Error, p);
      }
    }
    p = i;
    return out;
  }

  Exp<std::string> standard_quoted_string(std::size_t& p) const {
    if (auto r = quoted_string(p, '\'')) return r;
    return quoted_string(p, '"');
  }

  Exp<std::uint64_t> unsigned_integer64(std::size_t& p) const {
    std::size_t q = p;
    while (q < s_.size() && is_digit(s_[q])) ++q;
    if (q == p) return fail(FailKind::Error, p);
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s_.data() + p, s_.data() + q, v);
    if (ec != std::errc()) return fail(FailKind::Error, p);
    p = q;
    return v;
  }

  // ---- Access chains ----

  // One of .name, [n], ["name"].
  Exp<Node> tail_item(std::size_t& p) const {
    if (at(p, '.')) {
      std::size_t q = p + 1;
      auto id = identifier(q);
      if (!id) return std::unexpected(id.error());
      p = q;
      return Ast::field(std::move(*id));
    }
    if (auto i = sub_index_expr(p)) return i;
    return sub_quoted_expr(p);
  }

  Exp<Node> sub_index_expr(std::size_t& p) const {
    if (!at(p, '[')) return fail(FailKind::Error, p);
    std::size_t q = p + 1;
    const std::size_t num = q;
    if (at(q, '-')) ++q;
    const std::size_t digits = q;
    while (q < s_.size() && is_digit(s_[q])) ++q;
    if (q == digits || !at(q, ']')) return fail(FailKind::Error, p);
    std::int32_t v = 0;
    auto [end, ec] = std::from_chars(s_.data() + num, s_.data() + q, v);
    if (ec != std::errc()) return fail(FailKind::Error, p);
    p = q + 1;
    return Ast::index_of(v);
  }

  Exp<Node> sub_quoted_expr(std::size_t& p) const {
    if (!at(p, '[')) return fail(FailKind::Error, p);
    std::size_t q = p + 1;
    auto name = standard_quoted_string(q);
    if (!name || !at(q, ']')) return fail(FailKind::Error, p);
    p = q + 1;
    return Ast::field(std::move(*name));
  }

  // Zero or more steps after `lead`; a name missing at the very end is passed on as Incomplete.
  Exp<Node> maybe_access_expr_tail(Node lead, std::size_t& p) const {
    for (;;) {
      std::size_t q = p;
      auto item = tail_item(q);
      if (!item) {
        if (item.error().kind == FailKind::Incomplete) return std::unexpected(item.error());
        return lead;
      }
      if (q == p) return lead;
      lead = Ast::subexpr(std::move(lead), std::move(*item));
      p = q;
    }
  }

  Exp<Node> access_expr(std::size_t& p) const {
    std::size_t q = p;
    Node lead;
    if (auto id = identifier(q)) {
      lead = Ast::field(std::move(*id));
    } else if (id.error().kind == FailKind::Incomplete) {
      return std::unexpected(id.error());
    } else if (at(q, '@')) {
      ++q;
      lead = Ast::identity();
    } else {
      return fail(FailKind::Error, p);
    }
    auto r = maybe_access_expr_tail(std::move(lead), q);
    if (r) p = q;
    return r;
  }

  // ---- Projections ----

  enum class ProjKind : std::uint8_t { Filter, Star, Flatten };
  struct ProjPart {
    ProjKind kind;
    Node filter;
    Node tail;
  };

  Exp<Node> proj_expr_tail(std::size_t& p) const {
    std::size_t q = p;
    auto first = tail_item(q);
    if (!first) return first;
    if (q == p) return fail(FailKind::Error, p);
    auto r = maybe_access_expr_tail(std::move(*first), q);
    if (r) p = q;
    return r;
  }

  // A projection that failed at a position fails again there at the same depth; a primary
  // tries it once as a projection with an access lead and once as a postfix of that access,
  // and without remembering, nested filters would be read twice per level.
  Exp<ProjPart> projection_part(std::size_t& p) {
    const auto key = std::pair{p, recursion::depth()};
    if (auto it = failed_projections_.find(key); it != failed_projections_.end()) return std::unexpected(it->second);
    auto r = projection_part_uncached(p);
    if (!r) failed_projections_.emplace(key, r.error());
    return r;
  }

  Exp<ProjPart> projection_part_uncached(std::size_t& p) {
    std::size_t q;
    ProjPart part{ProjKind::Star, nullptr, nullptr};
    if (starts(p, "[?")) {
      q = ws(p + 2);
      auto f = value_expr1(q, false);
      if (!f) return std::unexpected(f.error());
      q = ws(q);
      if (!at(q, ']')) return fail(FailKind::Error, q);
      ++q;
      part.kind = ProjKind::Filter;
      part.filter = std::move(*f);
    } else if (starts(p, "[*]")) {
      q = p + 3;
    } else if (starts(p, "[]")) {
      q = p + 2;
      part.kind = ProjKind::Flatten;
    } else {
      return fail(FailKind::Error, p);
    }
    std::size_t r = q;
    if (auto t = proj_expr_tail(r)) {
      part.tail = std::move(*t);
      q = r;
    } else if (t.error().kind != FailKind::Error) {
      return std::unexpected(t.error());
    }
    p = q;
    return part;
  }

  static Node build_projection(Node lead, ProjPart part) {
    Node tail = part.tail ? std::move(part.tail) : Ast::identity();
    switch (part.kind) {
      case ProjKind::Filter: return Ast::projection(std::move(lead), Ast::filter(std::move(part.filter), std::move(tail)));
      case ProjKind::Star: return Ast::projection(std::move(lead), std::move(tail));
      case ProjKind::Flatten: return Ast::projection(Ast::flatten(std::move(lead)), std::move(tail));
    }
    return lead;
  }

  Exp<Node> projection_expr(std::size_t& p) {
    std::size_t q = p;
    Node lead;
    if (auto a = access_expr(q)) {
      lead = std::move(*a);
    } else if (a.error().kind == FailKind::Incomplete) {
      return std::unexpected(a.error());
    } else {
      q = p;
      lead = Ast::identity();
    }
    auto part = projection_part(q);
    if (!part) return std::unexpected(part.error());
    p = q;
    return build_projection(std::move(lead), std::move(*part));
  }

  // ---- Functions and literals ----

  Exp<Node> function_expr(std::size_t& p) {
    std::size_t q = p;
    auto name = identifier(q);
    if (!name) return std::unexpected(name.error());
    if (!at(q, '(')) return fail(FailKind::Error, p);
    ++q;
    std::vector<Node> args;
    auto item = [&](std::size_t& r) -> Exp<Node> {
      std::size_t i = ws(r);
      auto v = value_expr1(i, false);
      if (!v) return v;
      r = ws(i);
      return v;
    };
    if (auto e = comma_list(q, item, args); !e) return std::unexpected(e.error());
    if (!at(q, ')')) return fail(FailKind::Error, q);
    p = q + 1;
    return Ast::function(std::move(*name), std::move(args));
  }

  // A comma-separated list: an item that fails leaves the list as it stands, before the comma
  // that introduced it (so the closing bracket is then missing); only Fatal is passed on.
  template <class Item, class T>
  Exp<void> comma_list(std::size_t& q, Item&& item, std::vector<T>& out) {
    std::size_t r = q;
    auto first = item(r);
    if (!first) {
      if (first.error().kind == FailKind::Fatal) return std::unexpected(first.error());
      return {};
    }
    out.push_back(std::move(*first));
    q = r;
    while (at(q, ',')) {
      r = q + 1;
      auto next = item(r);
      if (!next) {
        if (next.error().kind == FailKind::Fatal) return std::unexpected(next.error());
        return {};
      }
      out.push_back(std::move(*next));
      q = r;
    }
    return {};
  }

  Exp<types::Value> number(std::size_t& p) const {
    std::size_t q = p;
    if (at(q, '-')) ++q;
    const std::size_t d = q;
    while (q < s_.size() && is_digit(s_[q])) ++q;
    if (q == d) return fail(FailKind::Error, p);
    if (at(q, '.') && q + 1 < s_.size() && is_digit(s_[q + 1])) {
      q += 2;
      while (q < s_.size() && is_digit(s_[q])) ++q;
    }
    if (at(q, 'e') || at(q, 'E')) {
      std::size_t r = q + 1;
      if (at(r, '+') || at(r, '-')) ++r;
      if (r < s_.size() && is_digit(s_[r])) {
        while (r < s_.size() && is_digit(s_[r])) ++r;
        q = r;
      }
    }
    const std::string text(s_.substr(p, q - p));
    const double x = std::strtod(text.c_str(), nullptr);
    if (std::isfinite(x)) {
      p = q;
      return types::Value::f64(x);
    }
    // No finite float: the digits as a 64-bit integer.
    q = p;
    if (at(q, '-')) {
      ++q;
      auto m = unsigned_integer64(q);
      if (!m) return std::unexpected(m.error());
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (*m > kMinMagnitude) return fail(FailKind::Error, p);
      p = q;
      if (*m == 0) return types::Value::u64(0);
      return *m == kMinMagnitude ? types::Value::i64(std::numeric_limits<std::int64_t>::min())
                                 : types::Value::i64(-static_cast<std::int64_t>(*m));
    }
    auto u = unsigned_integer64(q);
    if (!u) return std::unexpected(u.error());
    p = q;
    return types::Value::u64(*u);
  }

  // Literal arrays and objects nest without passing through an expression activation: one
  // nested inside another literal takes a level of the depth guard, so a deeply nested literal
  // ends in the depth error. (The outermost does not, so that a text such as [*] that is no
  // literal after all is still tried as a projection at the deepest level.)
  Exp<types::Value> literal(std::size_t& p, bool nested = false) {
    if (starts(p, "null")) {
      p += 4;
      return types::Value::null();
    }
    if (starts(p, "true")) {
      p += 4;
      return types::Value(true);
    }
    if (starts(p, "false")) {
      p += 5;
      return types::Value(false);
    }
    if (auto n = number(p)) return n;
    if (auto s = standard_quoted_string(p)) return types::Value(std::move(*s));
    if (at(p, '[') || at(p, '{')) {
      if (!nested) return at(p, '[') ? array_literal(p) : object_literal(p);
      if (recursion::depth() >= recursion::kMaxDepth) return fail(FailKind::Fatal, p);
      recursion::RecursionGuard guard;
      return at(p, '[') ? array_literal(p) : object_literal(p);
    }
    return fail(FailKind::Error, p);
  }

  Exp<types::Value> array_literal(std::size_t& p) {
    std::size_t q = p + 1;
    std::vector<types::Value> items;
    auto item = [&](std::size_t& r) -> Exp<types::Value> {
      std::size_t i = ws(r);
      auto v = literal(i, true);
      if (!v) return v;
      r = ws(i);
      return v;
    };
    if (auto e = comma_list(q, item, items); !e) return std::unexpected(e.error());
    if (!at(q, ']')) return fail(FailKind::Error, q);
    p = q + 1;
    return types::Value::array(std::move(items));
  }

  Exp<types::Value> object_literal(std::size_t& p) {
    std::size_t q = p + 1;
    std::vector<std::pair<std::string, types::Value>> entries;
    auto entry = [&](std::size_t& r) -> Exp<std::pair<std::string, types::Value>> {
      std::size_t i = ws(r);
      auto key = standard_quoted_string(i);
      if (!key) return std::unexpected(key.error());
      i = ws(i);
      if (!at(i, ':')) return fail(FailKind::Error, i);
      i = ws(i + 1);
      auto v = literal(i, true);
      if (!v) return std::unexpected(v.error());
      r = ws(i);
      return std::pair{std::move(*key), std::move(*v)};
    };
    if (auto e = comma_list(q, entry, entries); !e) return std::unexpected(e.error());
    if (!at(q, '}')) return fail(FailKind::Error, q);
    p = q + 1;
    types::Value::Object obj;
    for (auto& [k, v] : entries) obj.insert_or_assign(std::move(k), std::move(v));
    return types::Value::object(std::move(obj));
  }

  // ---- Expressions ----

  Exp<Node> value_expr1(std::size_t& p, bool operand) {
    if (recursion::depth() >= recursion::kMaxDepth) return fail(FailKind::Fatal, p);
    recursion::RecursionGuard guard;
    // The same text at the same depth fails the same way.
    const auto key = std::tuple{p, operand, recursion::depth()};
    if (auto it = failed_.find(key); it != failed_.end()) return std::unexpected(it->second);
    auto r = value_expr1_uncached(p, operand);
    if (!r) {
      if (r.error().kind == FailKind::Incomplete) r = fail(FailKind::Error, r.error().pos);
      failed_.emplace(key, r.error());
    }
    return r;
  }

  // The primary alternatives in order; the first that applies gives the result.
  Exp<Node> primary(std::size_t& p) {
    {
      std::size_t q = ws(p);
      if (at(q, '(')) {
        q = ws(q + 1);
        auto inner = value_expr1(q, false);
        if (!inner) return inner;
        q = ws(q);
        if (!at(q, ')')) return fail(FailKind::Error, q);
        p = ws(q + 1);
        return inner;
      }
    }
    {
      std::size_t q = ws(p);
      if (at(q, '!')) {
        q = ws(q + 1);
        auto operand = value_expr1(q, false);
        if (operand) {
          p = q;
          return Ast::not_of(std::move(*operand));
        }
        if (operand.error().kind == FailKind::Fatal) return operand;
      }
    }
    const auto try_alt = [&](auto&& rule) -> std::optional<Exp<Node>> {
      std::size_t q = p;
      auto r = rule(q);
      if (r) {
        p = q;
        return r;
      }
      if (r.error().kind == FailKind::Fatal) return r;
      return std::nullopt;
    };
    if (auto r = try_alt([&](std::size_t& q) { return function_expr(q); })) return std::move(*r);
    if (auto r = try_alt([&](std::size_t& q) -> Exp<Node> {
          auto v = literal(q);
          if (!v) return std::unexpected(v.error());
          return Ast::literal_value(std::move(*v));
        }))
      return std::move(*r);
    if (auto r = try_alt([&](std::size_t& q) { return projection_expr(q); })) return std::move(*r);
    if (auto r = try_alt([&](std::size_t& q) { return access_expr(q); })) return std::move(*r);
    return fail(FailKind::Error, p);
  }

  Exp<Node> value_expr1_uncached(std::size_t& p, bool operand) {
    std::size_t q = p;
    auto first = primary(q);
    if (!first) return first;
    Node current = std::move(*first);
    if (operand) {
      p = q;
      return current;
    }
    static constexpr std::pair<std::string_view, Comparator> kComparators[] = {
        {"==", Comparator::Eq}, {"!=", Comparator::Ne}, {"<=", Comparator::Le},
        {"<", Comparator::Lt},  {">=", Comparator::Ge}, {">", Comparator::Gt},
    };
    while (q < s_.size()) {
      const std::size_t r = ws(q);
      bool advanced = false;
      for (const auto& [text, cmp] : kComparators) {
        if (!starts(r, text)) continue;
        std::size_t i = ws(r + text.size());
        auto rhs = value_expr1(i, true);
        if (rhs) {
          current = Ast::comparison(cmp, std::move(current), std::move(*rhs));
          q = i;
          advanced = true;
        } else if (rhs.error().kind == FailKind::Fatal) {
          return rhs;
        }
        break;
      }
      if (advanced) continue;
      for (const auto& [text, is_and] : {std::pair{std::string_view("&&"), true}, std::pair{std::string_view("||"), false}}) {
        if (advanced || !starts(r, text)) continue;
        std::size_t i = ws(r + 2);
        auto rhs = value_expr1(i, false);
        if (rhs) {
          current = is_and ? Ast::and_of(std::move(current), std::move(*rhs)) : Ast::or_of(std::move(current), std::move(*rhs));
          q = i;
          advanced = true;
        } else if (rhs.error().kind == FailKind::Fatal) {
          return rhs;
        }
      }
      if (advanced) continue;
      {
        std::size_t i = q;
        auto part = projection_part(i);
        if (part) {
          current = build_projection(std::move(current), std::move(*part));
          q = i;
          continue;
        }
        if (part.error().kind == FailKind::Fatal) return std::unexpected(part.error());
      }
      {
        std::size_t i = q;
        auto item = tail_item(i);
        if (item && i > q) {
          current = Ast::subexpr(std::move(current), std::move(*item));
          q = i;
          continue;
        }
      }
      break;
    }
    p = q;
    return current;
  }

  errors::Error to_error(const Fail& f) const {
    switch (f.kind) {
      case FailKind::Incomplete: return errors::Error::parse_error("Incomplete expression");
      case FailKind::Fatal:
        return errors::Error::parse_error("Complexity exceeded while parsing: `" + std::string(rest(f.pos)) + "`");
      case FailKind::Error: break;
    }
    return errors::Error::parse_error("Error while parsing: `" + std::string(rest(f.pos)) + "`");
  }

 private:
  std::string_view s_;
  std::map<std::tuple<std::size_t, bool, std::size_t>, Fail> failed_;
  std::map<std::pair<std::size_t, std::size_t>, Fail> failed_projections_;
};

}  // namespace

std::expected<std::unique_ptr<Ast>, errors::Error> single_complete_value_expr(std::string_view text) {
  Parser parser(text);
  std::size_t p = parser.ws(0);
  auto r = parser.value_expr1(p, false);
  if (!r) return std::unexpected(parser.to_error(r.error()));
  p = parser.ws(p);
  if (p != parser.size()) return std::unexpected(parser.to_error(Fail{FailKind::Error, p}));
  return std::move(*r);
}

std::expected<std::unique_ptr<Ast>, errors::Error> non_ambiguous_access_expr(std::string_view path) {
  return recursion::with_fresh_depth([&]() -> std::expected<std::unique_ptr<Ast>, errors::Error> {
    if (path.empty()) return Ast::identity();
    const Parser parser(path);
    const auto whole = [&] { return std::unexpected(parser.to_error(Fail{FailKind::Error, 0})); };
    std::size_t p = 0;
    Node lead;
    if (auto id = parser.identifier(p)) {
      lead = Ast::field(std::move(*id));
    } else if (parser.at(0, '@')) {
      p = 1;
      lead = Ast::identity();
    } else if (auto i = parser.sub_index_expr(p)) {
      lead = std::move(*i);
    } else if (auto f = parser.sub_quoted_expr(p)) {
      lead = std::move(*f);
    } else {
      return whole();
    }
    auto r = parser.maybe_access_expr_tail(std::move(lead), p);
    if (!r) return std::unexpected(parser.to_error(r.error()));
    if (p != path.size()) return whole();
    return std::move(*r);
  });
}

std::expected<ParsedExpression, errors::Error> parse_with_fresh_depth(std::string_view text,
                                                                     const jmespath_ext::Runtime& runtime) {
  return recursion::with_fresh_depth([&]() -> std::expected<ParsedExpression, errors::Error> {
    auto tree = single_complete_value_expr(text);
    if (!tree) return std::unexpected(std::move(tree.error()));
    return ParsedExpression{std::string(text), std::shared_ptr<const Ast>(std::move(*tree)), &runtime};
  });
}

}  // namespace zelto::ql
