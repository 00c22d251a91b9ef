// Announce strings: the short ASCII texts peers advertise in discovery and carry in the mesh
// hello. A text is a run of blocks, each a tag character of the URL-safe base64 alphabet (its
// index splits into a length specifier and a kind), an optional length character and the value.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/task.h"
#include "shutdown/residue.h"
#include "types/value/value.h"

namespace zelto::transports {

// Longest announce text a reader accepts. The text format itself sets no bound; this one is ours,
// because the readers take whatever any device in range advertises, and a text that long can only
// come from a peer that is not speaking the format: the writer's longest text is under 100 bytes,
// and a hello header carrying the text is itself at most 1024 bytes. No peer that follows the
// format is refused by it.
inline constexpr std::size_t kMaxAnnounceLen = 1024;

// Why an announce text was refused; `cause` is one of a fixed set of texts.
struct AnnounceParseError {
  std::string_view cause;
  std::string message() const { return std::string(cause); }
  friend bool operator==(const AnnounceParseError&, const AnnounceParseError&) = default;
};

// The one-letter OS codes; the byte is the letter.
enum class AnnounceOs : std::uint8_t {
  Android = 'A',
  Generic = 'G',
  Ios = 'I',
  Linux = 'L',
  MacOS = 'M',
  OtherApple = 'O',
  Tvos = 'T',
  Windows = 'W',
};

// Where an optional OS is kept in one byte, the at sign stands for none.
inline constexpr std::uint8_t kNoOsByte = '@';

// The OS the library is built for.
AnnounceOs platform_announce_os() noexcept;
// "Android", "Generic", ..., "Windows"
std::string_view announce_os_debug(AnnounceOs os) noexcept;
// The OS of a letter, or nothing for any other byte.
std::optional<AnnounceOs> announce_os_from_letter(std::uint8_t b) noexcept;
// The OS of a serialised one-byte code; another number gives "invalid value: 5, expected one of:
// 71, 73, 84, 65, 76, 87, 77, 79".
std::expected<AnnounceOs, std::string> announce_os_from_code(std::uint64_t code);

// Flags naming the transport protocols a peer offers; 0 means none.
struct TransportProtocolBits {
  std::uint8_t bits = 0;
  std::string debug() const { return "TransportProtocolBits(" + std::to_string(bits) + ")"; }
  friend bool operator==(const TransportProtocolBits&, const TransportProtocolBits&) = default;
};

// A random number that separates the peers of one network from another's.
struct NetworkId {
  std::uint32_t id = 0;

  // A fresh id from the thread's random generator.
  static NetworkId random();
  // The id modulo n; n is never 0 (zero ends the process).
  std::uint32_t bipartite_group(std::uint32_t n) const;
  // {"_zelto_internal_type_jkb12973t4b": 1, "_value": id}
  types::Value to_value() const;
  // Whether the value is a number equal to the id (unsigned, non-negative signed, or a
  // non-negative integral float).
  bool eq_value(const types::Value& v) const;
  std::string debug() const { return "NetworkId(" + std::to_string(id) + ")"; }
  runtime::Task<shutdown::Residue> shutdown() const { co_return shutdown::Residue(); }
  friend bool operator==(const NetworkId&, const NetworkId&) = default;
  friend auto operator<=>(const NetworkId&, const NetworkId&) = default;
};

// The single writer of announce texts. Blocks appear in a fixed order: version, OS, network id,
// port, flags, name.
struct AnnounceSerializer {
  std::optional<NetworkId> network_id;
  std::optional<std::string_view> name;
  std::optional<std::uint16_t> udp_port;
  std::optional<std::uint8_t> outer_protocol_version;
  std::uint8_t os = kNoOsByte;
  std::uint8_t flags = 0;

  std::string display() const;
};

struct LocalDiscoveryAnnounce {
  std::optional<std::uint16_t> wifi_aware_udp_port;
  NetworkId network_id;
  std::uint8_t outer_protocol_version = '2';
  TransportProtocolBits transport_protocol;

  // Version, network id, port and non-zero flags.
  std::string display() const;
  // The display text when it fits `max_len`, else the text without its version block when that
  // fits, else the empty text.
  std::string serialize_max_len(std::size_t max_len) const;
  std::string debug() const;
  runtime::Task<shutdown::Residue> shutdown() const { co_return shutdown::Residue(); }
  friend bool operator==(const LocalDiscoveryAnnounce&, const LocalDiscoveryAnnounce&) = default;
};

// The local peer's announce inputs.
struct LocalAnnounceData {
  std::string device_name = "zelto";
  NetworkId network_id = NetworkId::random();
  AnnounceOs os = platform_announce_os();
  std::uint8_t outer_protocol_version = '2';

  // The text the mesh hello carries: version, OS, network id, device name.
  std::string hello_text() const;
  // Same network id and version, no port, no flags.
  LocalDiscoveryAnnounce into_discovery_format() const;
  std::string debug() const;
  runtime::Task<shutdown::Residue> shutdown() const { co_return shutdown::Residue(); }
  friend bool operator==(const LocalAnnounceData&, const LocalAnnounceData&) = default;
};

// A remote peer's discovery announce as parsed.
struct RemoteDiscoveryAnnounce {
  std::string raw;
  std::optional<std::uint8_t> outer_protocol_version;
  std::optional<NetworkId> network_id;
  std::optional<std::uint16_t> wifi_aware_udp_port;
  TransportProtocolBits transport_protocol;

  static std::expected<RemoteDiscoveryAnnounce, AnnounceParseError> from_str(std::string_view text);
  std::string debug() const;
  runtime::Task<shutdown::Residue> shutdown() const { co_return shutdown::Residue(); }
  friend bool operator==(const RemoteDiscoveryAnnounce&, const RemoteDiscoveryAnnounce&) = default;
};

// A remote peer's announce from the mesh hello.
struct RemoteHelloAnnounce {
  std::optional<std::uint8_t> outer_protocol_version;
  std::optional<AnnounceOs> os;
  std::optional<NetworkId> network_id;
  std::optional<std::string> device_name;

  static std::expected<RemoteHelloAnnounce, AnnounceParseError> from_str(std::string_view text);
  // Rendered with the writer for display only; never parsed again.
  std::string to_string_that_will_not_be_reserialized() const;
  std::string debug() const;
  runtime::Task<shutdown::Residue> shutdown() const { co_return shutdown::Residue(); }
  friend bool operator==(const RemoteHelloAnnounce&, const RemoteHelloAnnounce&) = default;
};

// The older discovery announce that keeps only the raw text.
struct LegacyV4RemoteDiscoveryAnnounce {
  std::string raw;
  const std::string& display() const { return raw; }
  runtime::Task<shutdown::Residue> shutdown() const { co_return shutdown::Residue(); }
  friend bool operator==(const LegacyV4RemoteDiscoveryAnnounce&, const LegacyV4RemoteDiscoveryAnnounce&) = default;
};

// An application and sync group with the 4-byte hash that DNS-SD names embed.
class AppName {
 public:
  AppName(std::string app_id, std::uint32_t sync_group);
  const std::string& app_id() const { return app_id_; }
  std::uint32_t sync_group() const { return sync_group_; }
  const std::array<std::uint8_t, 4>& hash() const { return hash_; }
  // The hash bytes as 8 lower-case hex digits.
  std::string hashed_string() const;
  runtime::Task<shutdown::Residue> shutdown() const { co_return shutdown::Residue(); }
  friend bool operator==(const AppName&, const AppName&) = default;

 private:
  std::string app_id_;
  std::uint32_t sync_group_;
  std::array<std::uint8_t, 4> hash_;
};

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view truncate(std::string_view text, std::size_t limit);

}  // namespace zelto::transports
