// The leaves of the ZQL syntax tree: identifiers with the quote they were written in, dotted
// names and the literal values an expression holds directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace zelto::zql_shared::ast {

// True when A is exactly one of the variant's alternatives: node types convert implicitly only
// from their own alternatives, never through the variant's looser converting constructor.
template <class A, class V>
inline constexpr bool is_variant_alternative_v = false;
template <class A, class... Ts>
inline constexpr bool is_variant_alternative_v<A, std::variant<Ts...>> = (std::is_same_v<A, Ts> || ...);
template <class A, class V>
concept variant_alternative_of = is_variant_alternative_v<A, V>;

// An identifier. `value` is the name without its quotes (doubled quotes already undone);
// `quote_style` is the opening quote it was written with: absent for a bare word, otherwise
// '"', '\'', '`' or '[' (written in square brackets).
struct Ident {
  std::string value;
  std::optional<char> quote_style;

  // An identifier not written by the user: the text, no quotes.
  static Ident from(std::string_view text) { return Ident{std::string(text), std::nullopt}; }
  static Ident quoted(std::string_view text, char quote) { return Ident{std::string(text), quote}; }

  friend bool operator==(const Ident&, const Ident&) = default;
};

// A dotted name: its parts in order.
struct ObjectName {
  std::vector<Ident> parts;

  // The parts' values joined by "." with no quoting or escaping.
  std::string unquoted() const;

  friend bool operator==(const ObjectName&, const ObjectName&) = default;
};

// A variable, written @name or @namespace.name.
struct NamespacedVariable {
  std::string name;
  std::optional<std::string> namespace_;

  friend bool operator==(const NamespacedVariable&, const NamespacedVariable&) = default;
};

// A literal of the syntax tree (not the document value model's Value): numbers stay in their
// written form, strings are already unescaped.
struct Value {
  struct Number {
    std::string text;
    bool is_long = false;  // written with a trailing L
    friend bool operator==(const Number&, const Number&) = default;
  };
  struct HexNumber {  // the digits after 0x
    std::string text;
    friend bool operator==(const HexNumber&, const HexNumber&) = default;
  };
  struct SingleQuotedString {
    std::string text;
    friend bool operator==(const SingleQuotedString&, const SingleQuotedString&) = default;
  };
  struct EscapedStringLiteral {  // E'...'
    std::string text;
    friend bool operator==(const EscapedStringLiteral&, const EscapedStringLiteral&) = default;
  };
  struct HexStringLiteral {  // the digits of X'...'
    std::string text;
    friend bool operator==(const HexStringLiteral&, const HexStringLiteral&) = default;
  };
  struct DoubleQuotedString {
    std::string text;
    friend bool operator==(const DoubleQuotedString&, const DoubleQuotedString&) = default;
  };
  struct Boolean {
    bool value = false;
    friend bool operator==(const Boolean&, const Boolean&) = default;
  };
  struct Null {
    friend bool operator==(const Null&, const Null&) = default;
  };
  struct Missing {
    friend bool operator==(const Missing&, const Missing&) = default;
  };
  struct Placeholder {  // a named parameter, :name
    Ident name;
    friend bool operator==(const Placeholder&, const Placeholder&) = default;
  };
  struct UnQuotedString {
    std::string text;
    friend bool operator==(const UnQuotedString&, const UnQuotedString&) = default;
  };
  struct Variable {
    NamespacedVariable var;
    friend bool operator==(const Variable&, const Variable&) = default;
  };

  // Variant order is fixed.
  using Node = std::variant<Number, HexNumber, SingleQuotedString, EscapedStringLiteral, HexStringLiteral,
                            DoubleQuotedString, Boolean, Null, Missing, Placeholder, UnQuotedString, Variable>;
  Node node;

  Value() : node(Null{}) {}
  template <class A>
    requires variant_alternative_of<std::remove_cvref_t<A>, Node>
  Value(A&& a) : node(std::forward<A>(a)) {}

  static Value number(std::string text, bool is_long = false) { return Number{std::move(text), is_long}; }
  static Value string(std::string text) { return SingleQuotedString{std::move(text)}; }
  static Value boolean(bool b) { return Boolean{b}; }
  static Value null() { return Null{}; }
  static Value missing() { return Missing{}; }
  static Value placeholder(Ident name) { return Placeholder{std::move(name)}; }

  template <class A>
  bool is() const noexcept {
    return std::holds_alternative<A>(node);
  }
  template <class A>
  const A* get_if() const noexcept {
    return std::get_if<A>(&node);
  }

  friend bool operator==(const Value&, const Value&) = default;
};

// Printing helpers shared by every node that writes quoted text.
//
// The text with every occurrence of `quote` doubled.
struct EscapeQuotedString {
  std::string_view text;
  char quote;
};
// The text with backslash escapes for apostrophe, backslash, line feed, tab and carriage return,
// and for `quote` as well when the literal is closed by another character than the apostrophe.
struct EscapeEscapedStringLiteral {
  std::string_view text;
  char quote = '\'';
};

void print(std::string& out, const EscapeQuotedString& e);
void print(std::string& out, const EscapeEscapedStringLiteral& e);
void print(std::string& out, const Ident& i);
void print(std::string& out, const ObjectName& n);
void print(std::string& out, const NamespacedVariable& v);
void print(std::string& out, const Value& v);

}  // namespace zelto::zql_shared::ast

namespace zelto::zql_shared::ast {

// Anything of the syntax tree that prints.
template <class T>
concept Printable = requires(std::string& out, const T& t) { print(out, t); };

// The canonical ZQL text of a node.
template <Printable T>
std::string to_string(const T& node) {
  std::string out;
  print(out, node);
  return out;
}

// A list printed with `separator` between consecutive elements (nothing for an empty list).
template <class Range>
struct DisplaySeparated {
  const Range& items;
  std::string_view separator;
};
template <class Range>
DisplaySeparated(const Range&, std::string_view) -> DisplaySeparated<Range>;

template <class Range>
void print(std::string& out, const DisplaySeparated<Range>& d) {
  bool first = true;
  for (const auto& item : d.items) {
    if (!first) out += d.separator;
    first = false;
    print(out, item);
  }
}

}  // namespace zelto::zql_shared::ast
