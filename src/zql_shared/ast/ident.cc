/*
 * Appends the written form of identifiers, dotted names, variables and literal values to a string
 * supplied by the caller. Nothing clears that string, so the print overloads can be chained to
 * build up larger text. Quoting follows two schemes: quoted identifiers double their quote
 * character, while string literals use backslash escapes. A literal value is dispatched on its
 * variant alternative through ValuePrinter.
 */
#include "zql_shared/ast/ident.h"

#include "logging/panic.h"

namespace zelto::zql_shared::ast {

std::string ObjectName::unquoted() const {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Since nothing is quoted, the parts a and b.c give a.b.c, the same as three separate parts
    // would.
    if (i != 0) out += '.';
    out += parts[i].value;
  }
  return out;
}

void print(std::string& out, const EscapeQuotedString& e) {
  for (char c : e.text) {
    out += c;
    // With a double quote as the quote character, we"ird becomes we""ird. The surrounding quotes
    // are the caller's job.
    if (c == e.quote) out += c;
  }
}

void print(std::string& out, const EscapeEscapedStringLiteral& e) {
  for (char c : e.text) {
    // Handles a closing quote other than the apostrophe, which the switch below escapes in any
    // case. With a double quote, say "hi" becomes say \"hi\".
    if (c == e.quote && c != '\'') {
      out += '\\';
      out += c;
      continue;
    }
    switch (c) {
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
}

void print(std::string& out, const Ident& i) {
  if (!i.quote_style) {
    out += i.value;
    return;
  }
  const char q = *i.quote_style;
  switch (q) {
    // Printed names are read back by other nodes' parsers: a quote inside the name is doubled,
    // or the name would end early.
    case '"':
    case '\'':
    case '`':
      out += q;
      print(out, EscapeQuotedString{i.value, q});
      out += q;
      return;
    case '[':
      out += '[';
      out += i.value;
      out += ']';
      return;
    // Only the four quote styles above are valid; an Ident holding another character ends in a
    // panic.
    default: zelto::panic("unexpected quote style");
  }
}

void print(std::string& out, const ObjectName& n) { print(out, DisplaySeparated{n.parts, "."}); }

void print(std::string& out, const NamespacedVariable& v) {
  out += '@';
  if (v.namespace_) {
    out += *v.namespace_;
    out += '.';
  }
  out += v.name;
}

namespace {

// Needs an overload for each alternative of Value::Node, or the std::visit below does not compile.
struct ValuePrinter {
  std::string& out;
  void operator()(const Value::Number& n) const {
    out += n.text;
    // The suffix is kept apart from the digits, so 5 with is_long set prints as 5L.
    if (n.is_long) out += 'L';
  }
  void operator()(const Value::HexNumber& n) const {
    out += "0x";
    out += n.text;
  }
  void operator()(const Value::SingleQuotedString& s) const {
    out += '\'';
    print(out, EscapeEscapedStringLiteral{s.text});
    out += '\'';
  }
  void operator()(const Value::EscapedStringLiteral& s) const {
    out += "E'";
    print(out, EscapeEscapedStringLiteral{s.text});
    out += '\'';
  }
  void operator()(const Value::HexStringLiteral& s) const {
    out += "X'";
    print(out, EscapeEscapedStringLiteral{s.text});
    out += '\'';
  }
  void operator()(const Value::DoubleQuotedString& s) const {
    // The text came out of the tokenizer's escapes; a double quote inside it must go back into
    // one, or the literal would end there when read again.
    out += '"';
    print(out, EscapeEscapedStringLiteral{s.text, '"'});
    out += '"';
  }
  void operator()(const Value::Boolean& b) const { out += b.value ? "true" : "false"; }
  void operator()(const Value::Null&) const { out += "NULL"; }
  void operator()(const Value::Missing&) const { out += "MISSING"; }
  void operator()(const Value::Placeholder& p) const {
    out += ':';
    // The name prints as an identifier, so it keeps any quotes after the colon.
    print(out, p.name);
  }
  void operator()(const Value::UnQuotedString& s) const { out += s.text; }
  void operator()(const Value::Variable& v) const { print(out, v.var); }
};

}  // namespace

void print(std::string& out, const Value& v) { std::visit(ValuePrinter{out}, v.node); }

}  // namespace zelto::zql_shared::ast
