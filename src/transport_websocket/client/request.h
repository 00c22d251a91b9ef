// The WebSocket sync request: the URL the client asks for (the configured URL with the sync path
// and the client's query pairs) and the request headers.
#pragma once

#include <boost/url/url.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/ids/sdk_version.h"

namespace zelto::transport_websocket::client {

// The path every sync request ends in.
inline constexpr std::string_view kSyncPath = "/_zelto/ws";

inline constexpr std::string_view kPeerPubkeyHeader = "X-ZELTO-PEERPUBKEY";
inline constexpr std::string_view kRoutingHintHeader = "X-ZELTO-ROUTING-HINT";
inline constexpr std::string_view kAuthHeader = "X-ZELTO-AUTH";

struct RequestInputs {
  std::string app_id;
  // The outer protocol version byte of the local announce ('2' is 50, and 50 is sent).
  std::uint8_t outer_protocol = 0;
  std::uint32_t protocol_min = 0;
  std::uint32_t protocol_max = 0;
  types::SdkVersion sdk;
  std::optional<std::uint32_t> routing_hint;
};

// The variant names the request carries ("Mac", "CPlusPlus"), not the display names.
std::string_view platform_variant_name(types::Platform p) noexcept;
std::string_view language_variant_name(types::Language l) noexcept;

// application/x-www-form-urlencoded: letters, digits and "*-._" as they are, a space as "+",
// every other byte as %XX.
std::string form_urlencode(std::string_view text);

// The configured URL with its trailing slashes cut and the sync path appended, and the client's
// pairs after whatever query it had (joined by "&"). Scheme, user information, host, port and
// fragment stay.
boost::urls::url request_url(const boost::urls::url& connect_address, const RequestInputs& inputs);

// What the upgrade request asks for: the path with its query.
std::string request_target(const boost::urls::url& url);

struct RequestHeader {
  std::string_view name;
  std::string value;
  friend bool operator==(const RequestHeader&, const RequestHeader&) = default;
};

// The headers in their order: the peer key always, the routing hint when there is one, the token
// when it goes in the header too.
std::vector<RequestHeader> request_headers(std::string peer_pubkey, std::optional<std::uint32_t> routing_hint,
                                           std::optional<std::string> header_token);

// Whether a header value can be sent as it stands: visible ASCII, spaces and tabs, and bytes from
// 0x80; no other control character, so no value can end the header early.
bool is_valid_header_value(std::string_view value) noexcept;

}  // namespace zelto::transport_websocket::client
