/*
 * Runs the text through Boost.JSON's streaming parser with a handler that builds no value and only
 * tracks the keys of the objects still open. The first repetition is stored in the handler and
 * ends the parse with an error, and the caller then takes it from there.
 */
#include "text_utils/json_keys.h"

#include <cstdint>
#include <set>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

namespace zelto::text_utils {

namespace {

struct RepeatedKeyScan {
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  using ec_t = boost::json::error_code;
  using sv = boost::json::string_view;

  // One key set for each object still open, innermost last, so equal keys in nested or sibling
  // objects never meet.
  std::vector<std::set<std::string, std::less<>>> open;
  std::string key;
  std::optional<std::string> repeated;

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(std::size_t, ec_t&) { return true; }
  bool on_object_begin(ec_t&) {
    open.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, ec_t&) {
    open.pop_back();
    return true;
  }
  bool on_string_part(sv, std::size_t, ec_t&) { return true; }
  bool on_string(sv, std::size_t, ec_t&) { return true; }
  // A long or escaped key can arrive in pieces, gathered here until on_key brings the last one.
  bool on_key_part(sv s, std::size_t, ec_t&) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv s, std::size_t, ec_t& ec) {
    key.append(s.data(), s.size());
    // With {"b":1,"a":1,"b":2}, the second "b" fails to insert and becomes the result.
    if (!open.back().insert(key).second) {
      repeated = std::move(key);
      ec = boost::json::error::syntax;
      return false;
    }
    // The next key must start empty, or it would be joined to this one.
    key.clear();
    return true;
  }
  bool on_number_part(sv, ec_t&) { return true; }
  bool on_int64(std::int64_t, sv, ec_t&) { return true; }
  bool on_uint64(std::uint64_t, sv, ec_t&) { return true; }
  bool on_double(double, sv, ec_t&) { return true; }
  bool on_bool(bool, ec_t&) { return true; }
  bool on_null(ec_t&) { return true; }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

}  // namespace

std::optional<std::string> first_repeated_json_key(std::string_view text, std::size_t max_depth) {
  boost::json::parse_options options;
  options.max_depth = max_depth;
  boost::json::basic_parser<RepeatedKeyScan> scan(options);
  boost::json::error_code ec;
  // `false` says that no more input follows. `ec` is not looked at, because `repeated` alone
  // carries the answer.
  scan.write_some(false, text.data(), text.size(), ec);
  return std::move(scan.handler().repeated);
}

}  // namespace zelto::text_utils
