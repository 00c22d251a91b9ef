#include "transport_websocket/client/request.h"

#include <array>

#include "text_utils/http_header.h"

namespace zelto::transport_websocket::client {

namespace {

constexpr std::array<std::string_view, 8> kPlatforms = {"Windows", "Mac", "Ios", "Tvos",
                                                        "Android", "Linux", "Web", "Unknown"};
constexpr std::array<std::string_view, 12> kLanguages = {"Swift",   "ObjectiveC", "CPlusPlus", "CSharp",
                                                         "JavaScript", "Unknown", "Rust",      "Kotlin",
                                                         "Java",    "Flutter",    "Go",        "Python"};

bool is_kept(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

void append_pair(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += '&';
  out += form_urlencode(key);
  out += '=';
  out += form_urlencode(value);
}

}  // namespace

std::string_view platform_variant_name(types::Platform p) noexcept {
  const auto i = static_cast<std::size_t>(p);
  return i < kPlatforms.size() ? kPlatforms[i] : "Unknown";
}

std::string_view language_variant_name(types::Language l) noexcept {
  const auto i = static_cast<std::size_t>(l);
  return i < kLanguages.size() ? kLanguages[i] : "Unknown";
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_kept(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

boost::urls::url request_url(const boost::urls::url& connect_address, const RequestInputs& inputs) {
  boost::urls::url url = connect_address;
  std::string path(url.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += kSyncPath;
  url.set_encoded_path(path);

  std::string pairs;
  append_pair(pairs, "app_id", inputs.app_id);
  append_pair(pairs, "outer_protocol", std::to_string(inputs.outer_protocol));
  append_pair(pairs, "zelto_protocol_min", std::to_string(inputs.protocol_min));
  append_pair(pairs, "zelto_protocol_max", std::to_string(inputs.protocol_max));
  append_pair(pairs, "sdk_platform", platform_variant_name(inputs.sdk.platform));
  append_pair(pairs, "sdk_language", language_variant_name(inputs.sdk.language));
  append_pair(pairs, "sdk_semver", inputs.sdk.version);
  append_pair(pairs, "sdk_core_commit", inputs.sdk.commit);
  if (inputs.routing_hint) append_pair(pairs, "routing_hint", std::to_string(*inputs.routing_hint));

  std::string query;
  if (url.has_query()) query = std::string(url.encoded_query());
  if (!query.empty()) query += '&';
  query += pairs;
  url.set_encoded_query(query);
  return url;
}

std::string request_target(const boost::urls::url& url) {
  std::string target(url.encoded_path());
  if (target.empty()) target = "/";
  if (url.has_query()) {
    target += '?';
    target += url.encoded_query();
  }
  return target;
}

std::vector<RequestHeader> request_headers(std::string peer_pubkey, std::optional<std::uint32_t> routing_hint,
                                           std::optional<std::string> header_token) {
  std::vector<RequestHeader> headers;
  headers.push_back({kPeerPubkeyHeader, std::move(peer_pubkey)});
  if (routing_hint) headers.push_back({kRoutingHintHeader, std::to_string(*routing_hint)});
  if (header_token) headers.push_back({kAuthHeader, std::move(*header_token)});
  return headers;
}

bool is_valid_header_value(std::string_view value) noexcept { return text_utils::is_http_header_value(value); }

}  // namespace zelto::transport_websocket::client
