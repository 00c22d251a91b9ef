// The absolute-URL check of the IsUrl predicate.
//
// The WHATWG URL Standard's parser is lenient where RFC 3986 is strict, so the input first goes
// through the standard's own pre-processing (leading and trailing C0 controls and spaces
// trimmed, tabs and newlines removed, backslashes read as slashes in special URLs), code points
// that the standard percent-encodes are encoded, and the result is parsed as an RFC 3986 URI.
// Special URLs (http, https, ws, wss, ftp) additionally need a host that is valid for them.
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "configuration/validation.h"

namespace zelto::configuration {

namespace {

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters RFC 3986 refuses outside their place but the WHATWG parser percent-encodes.
std::string encode_lenient(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    bool encode = c >= 0x80 || c <= 0x20 || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '`' ||
                  c == '{' || c == '}' || c == '|' || c == '^' || c == '\\' || c == '[' || c == ']';
    if (c == '%' && !(i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2]))) {
      encode = true;
    }
    if (c == '#') {
      // Only the first '#' starts the fragment.
      if (out.find('#') != std::string::npos) encode = true;
    }
    if (encode) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool forbidden_host_char(unsigned char c) {
  return c <= 0x20 || c == 0x7f || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' ||
         c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

// One IPv4 number: decimal, 0x-hex or 0-octal; nothing for anything else.
std::optional<unsigned long long> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  unsigned long long v = 0;
  for (char c : part) {
    int d;
    if (is_ascii_digit(c)) {
      d = c - '0';
    } else if (base == 16 && is_hex(c)) {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    v = v * static_cast<unsigned long long>(base) + static_cast<unsigned long long>(d);
    if (v > 0xffffffffull) v = 0x100000000ull;  // anything larger fails the range check
  }
  return v;
}

// A host whose last label is a number is an IPv4 address and must parse as one.
bool valid_ipv4_if_numeric(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  std::string_view last = parts.back();
  bool numeric_last = !last.empty() && (last.find_first_not_of("0123456789") == std::string_view::npos ||
                                        ((last.starts_with("0x") || last.starts_with("0X")) &&
                                         last.substr(2).find_first_not_of("0123456789abcdefABCDEF") ==
                                             std::string_view::npos));
  if (!numeric_last) return true;
  if (parts.size() > 4) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto n = ipv4_number(parts[i]);
    if (!n) return false;
    if (i + 1 < parts.size() && *n > 255) return false;
    if (i + 1 == parts.size() && *n >= (1ull << (8 * (5 - parts.size())))) return false;
  }
  return true;
}

// The authority of a special URL: [userinfo@]host[:port], host not empty.
bool valid_special_authority(std::string_view authority) {
  auto at = authority.rfind('@');
  std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host = hostport;
  std::string_view port;
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    host = hostport.substr(0, close + 1);
    auto rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
    auto parsed = boost::urls::parse_authority(host);
    if (!parsed) return false;
  } else {
    auto colon = hostport.find(':');
    if (colon != std::string_view::npos) {
      host = hostport.substr(0, colon);
      port = hostport.substr(colon + 1);
    }
    if (host.empty()) return false;
    for (char ch : host) {
      if (forbidden_host_char(static_cast<unsigned char>(ch))) return false;
    }
    if (!valid_ipv4_if_numeric(host)) return false;
  }
  if (!port.empty()) {
    unsigned long value = 0;
    for (char ch : port) {
      if (!is_ascii_digit(ch)) return false;
      value = value * 10 + static_cast<unsigned long>(ch - '0');
      if (value > 65535) return false;
    }
  }
  return true;
}

// The authority percent-encoded as the rest is, except for an IP literal: its brackets mark the
// host as an address, and encoded they would make it a name that no resolver finds. The caller
// has checked the literal.
std::string encode_authority(std::string_view authority) {
  auto at = authority.rfind('@');
  std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (hostport.empty() || hostport.front() != '[') return encode_lenient(authority);
  std::string_view userinfo = authority.substr(0, authority.size() - hostport.size());
  return encode_lenient(userinfo) + std::string(hostport);
}

}  // namespace

std::optional<std::string> absolute_url_text(std::string_view input) {
  // Trim leading and trailing C0 controls and spaces; remove tabs and newlines.
  std::size_t b = 0, e = input.size();
  while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
  std::string s;
  s.reserve(e - b);
  for (std::size_t i = b; i < e; ++i) {
    char c = input[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    s += c;
  }
  // Scheme: an ASCII letter, then letters, digits, '+', '-', '.', ended by ':'.
  if (s.empty() || !is_ascii_alpha(s[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < s.size() && (is_ascii_alpha(s[i]) || is_ascii_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i >= s.size() || s[i] != ':') return std::nullopt;
  std::string scheme = s.substr(0, i);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string rest = s.substr(i + 1);
  if (is_special(scheme)) {
    std::replace(rest.begin(), rest.end(), '\\', '/');
    if (scheme == "file") return scheme + ":" + encode_lenient(rest);  // every file URL without a base parses
    // Any number of slashes may precede the authority of a special URL.
    std::size_t p = 0;
    while (p < rest.size() && rest[p] == '/') ++p;
    std::string_view tail(rest);
    tail.remove_prefix(p);
    auto end = tail.find_first_of("/?#");
    std::string_view authority = tail.substr(0, end);
    if (!valid_special_authority(authority)) return std::nullopt;
    // Path, query and fragment are percent-encoded as the standard does; the result must then
    // be a URI.
    std::string text = scheme + "://" + encode_authority(authority) + encode_lenient(tail.substr(authority.size()));
    if (!boost::urls::parse_uri(text)) return std::nullopt;
    return text;
  }
  // A non-special URL with "//" has an opaque host: no forbidden code point, and a port
  // of digits up to 65535. Everything else of a non-special URL is percent-encoded as needed.
  if (rest.starts_with("//")) {
    std::string_view tail(rest);
    tail.remove_prefix(2);
    auto end = tail.find_first_of("/?#");
    std::string_view authority = tail.substr(0, end);
    auto at = authority.rfind('@');
    std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (!hostport.empty() && hostport.front() == '[') {
      if (!valid_special_authority(authority)) return std::nullopt;
      return scheme + "://" + encode_authority(authority) + encode_lenient(tail.substr(authority.size()));
    }
    auto colon = hostport.find(':');
    std::string_view host = hostport.substr(0, colon);
    for (char ch : host) {
      auto c = static_cast<unsigned char>(ch);
      if (c != '%' && forbidden_host_char(c)) return std::nullopt;
    }
    if (colon != std::string_view::npos) {
      auto port = hostport.substr(colon + 1);
      if (!port.empty() && port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
      unsigned long value = 0;
      for (char ch : port) {
        value = value * 10 + static_cast<unsigned long>(ch - '0');
        if (value > 65535) return std::nullopt;
      }
    }
  }
  std::string text = scheme + ":" + encode_lenient(rest);
  if (!boost::urls::parse_uri(text)) return std::nullopt;
  return text;
}

bool is_absolute_url(std::string_view input) { return absolute_url_text(input).has_value(); }

}  // namespace zelto::configuration
