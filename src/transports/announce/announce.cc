/*
 * Turns announce data into block texts and parses received texts back into typed fields. Writing
 * goes through AnnounceSerializer::display(), which the local announce types fill with the fields
 * they want sent. Reading goes through for_each_block, which checks the length, steps a
 * BlockParser over the text and hands kind and value to the lambda of the calling from_str. The
 * first parse error ends the read and travels up unchanged, so a caller gets either a finished
 * result or one cause. OS codes, network ids and the AppName hash live here too.
 */
#include "transports/announce/announce.h"

#include <random>

#include "base/base64url.h"
#include "blake3/blake3.h"
#include "logging/panic.h"
#include "types/debug_text.h"

namespace zelto::transports {

namespace {

// A character's position is its value, so the order is part of the format. length_value is the
// inverse mapping and has to change together with it.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Block kinds.
constexpr unsigned kKindVersion = 0;
constexpr unsigned kKindOs = 1;
constexpr unsigned kKindNetworkId = 2;
constexpr unsigned kKindName = 3;
// Kind 4 has no constant: BlockParser passes it through as 4 and both readers skip it in their
// default case.
constexpr unsigned kKindPort = 5;
constexpr unsigned kKindFlags = 6;
constexpr unsigned kKindUnknown = 7;

// 63 is the highest value a single length character can carry ('_'), so a longer name could not be
// described by its block.
constexpr std::size_t kMaxNameLen = 63;

// Indexes the alphabet without a check, so n must be below 64; the name writer keeps to that by
// cutting at kMaxNameLen first.
char length_char(std::size_t n) { return kAlphabet[n]; }

std::optional<unsigned> length_value(std::uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return std::nullopt;
}

constexpr AnnounceParseError err(std::string_view cause) { return AnnounceParseError{cause}; }

// One decoded block. The value is a view into the parsed text, so it must not outlive that text;
// readers copy out what they keep.
struct Block {
  unsigned kind;
  std::string_view value;
};

// A cursor over the blocks of a text. next() yields a block, nothing at the end (or at a byte
// that cannot start a block), or the error that ends the text.
class BlockParser {
 public:
  explicit BlockParser(std::string_view text) : text_(text) {}

  std::expected<std::optional<Block>, AnnounceParseError> next() {
    if (pos_ >= text_.size()) return std::optional<Block>{};
    auto tag = static_cast<std::uint8_t>(text_[pos_]);
    unsigned v;
    // Only indexes 0 to 47 are usable tags, which gives specifiers 0 to 2. From 'w' (48) on, the
    // specifier would be 3, which has no meaning here and is an error.
    if (tag >= 'A' && tag <= 'Z') {
      v = tag - 'A';
    } else if (tag >= 'a' && tag <= 'v') {
      v = tag - 'a' + 26;
    } else if ((tag >= 'w' && tag <= 'z') || (tag >= '0' && tag <= '9') || tag == '-' || tag == '_') {
      return std::unexpected(err("could not map TagLengthSpecifier"));
    } else {
      // Anything else ends the text quietly; what came before stands.
      pos_ = text_.size();
      return std::optional<Block>{};
    }
    ++pos_;
    // Splits the tag index: 'Q' is 16, so specifier 1 and kind 0 (version); 'C' is 2, so specifier
    // 0 and kind 2 (network id); 'j' is 35, so specifier 2 and kind 3 (name).
    unsigned spec = v / 16;
    unsigned kind = v % 16;
    // Kinds 7 to 15 fold into one unknown kind. Their blocks are still measured and stepped over,
    // so a reader can skip them and carry on with the next block.
    if (kind >= kKindUnknown) kind = kKindUnknown;
    std::size_t len;
    // Specifier 1 means a one-byte value with no length character, which is why "Q2" is a whole
    // version block. The other two specifiers read a length first.
    if (spec == 1) {
      len = 1;
    } else {
      if (pos_ >= text_.size()) return std::unexpected(err("truncated reading length byte"));
      auto l = length_value(static_cast<std::uint8_t>(text_[pos_]));
      if (!l) return std::unexpected(err("could not decode length"));
      ++pos_;
      len = *l;
    }
    std::size_t left = text_.size() - pos_;
    if (len > left) {
      // Specifier 0 demands the full length, while specifier 2 accepts a value cut off by the end
      // of the text: "jZabc" announces 25 bytes and yields "abc".
      if (spec != 2) return std::unexpected(err("value truncated"));
      len = left;
    }
    Block b{kind, text_.substr(pos_, len)};
    pos_ += len;
    return std::optional<Block>{b};
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Takes the first byte as it stands, without a range check; further bytes of a longer block are
// ignored.
std::expected<std::uint8_t, AnnounceParseError> read_version(std::string_view value) {
  if (value.empty()) return std::unexpected(err("truncated reading OuterProtocolVersion"));
  return static_cast<std::uint8_t>(value[0]);
}

// The big-endian bytes of a fixed-size base64 block.
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, AnnounceParseError> read_b64(std::string_view value, std::size_t chars,
                                                                       std::string_view truncated,
                                                                       std::string_view undecodable) {
  // The length has to match exactly, so a block that is too long also reports the `truncated`
  // cause. Checking it before decoding keeps the two causes apart.
  if (value.size() != chars) return std::unexpected(err(truncated));
  auto bytes = base::base64url_decode(value);
  if (!bytes || bytes->size() < N) return std::unexpected(err(undecodable));
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes->begin(), N, out.begin());
  return out;
}

std::expected<NetworkId, AnnounceParseError> read_network_id(std::string_view value) {
  auto b = read_b64<4>(value, 6, "truncated reading NetworkIdBase64", "could not decode NetworkIdBase64");
  if (!b) return std::unexpected(b.error());
  // Each byte is widened to 32 bits before the shift, since a promoted int could not hold a high
  // byte shifted by 24. Bytes 01 02 03 04 give 0x01020304.
  return NetworkId{(std::uint32_t{(*b)[0]} << 24) | (std::uint32_t{(*b)[1]} << 16) | (std::uint32_t{(*b)[2]} << 8) |
                   std::uint32_t{(*b)[3]}};
}

// Accepts one optional '+', then hex digits of either case, with any number of leading zeros.
// "+fF" gives 255; an empty text, a lone '+' or "100" gives nothing.
std::optional<std::uint8_t> parse_hex_byte(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    v = v * 16 + d;
    // Testing after each digit keeps v at 0xff or less before the next multiplication, so a long
    // run of digits cannot overflow it.
    if (v > 0xff) return std::nullopt;
  }
  return static_cast<std::uint8_t>(v);
}

// Invalid sequences become U+FFFD, one per maximal invalid prefix.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  auto cont = [&](std::size_t k) { return k < s.size() && (static_cast<std::uint8_t>(s[k]) & 0xC0) == 0x80; };
  while (i < s.size()) {
    auto c = static_cast<std::uint8_t>(s[i]);
    std::size_t n = 0;
    // Bounds for the first continuation byte. The lead bytes below narrow them where the general
    // range would admit an encoding that UTF-8 forbids.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      // E0 followed by less than A0 would be an overlong form, and ED followed by more than 9F
      // would encode a surrogate.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      // F0 followed by less than 90 would be overlong, and F4 followed by more than 8F would pass
      // U+10FFFF.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // A stray continuation byte, or a lead byte that is never valid (C0, C1, F5 and up), costs
      // one replacement and one byte.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 0; k < n; ++k, ++j) {
      if (!cont(j)) {
        ok = false;
        break;
      }
      auto b = static_cast<std::uint8_t>(s[j]);
      if (k == 0 && (b < lo || b > hi)) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(s.substr(i, n + 1));
      i += n + 1;
    } else {
      out += "\xEF\xBF\xBD";
      // j stands on the byte that broke the sequence, which is not consumed and gets examined
      // afresh. E2 82 41 therefore becomes one U+FFFD followed by 'A'. As j is at least i + 1, the
      // loop always advances.
      i = j;
    }
  }
  return out;
}

// Prints the number, not the character: version '2' shows as "Some(50)".
std::string opt_u8_debug(const std::optional<std::uint8_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

std::string opt_network_debug(const std::optional<NetworkId>& v) {
  return v ? "Some(" + v->debug() + ")" : std::string("None");
}

std::string opt_port_debug(const std::optional<std::uint16_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

}  // namespace

// Android has to be tested before Linux, because Android toolchains define __linux__ as well.
AnnounceOs platform_announce_os() noexcept {
#if defined(__ANDROID__)
  return AnnounceOs::Android;
#elif defined(__APPLE__)
  return AnnounceOs::MacOS;
#elif defined(_WIN32)
  return AnnounceOs::Windows;
#elif defined(__linux__)
  return AnnounceOs::Linux;
#else
  return AnnounceOs::Generic;
#endif
}

std::string_view announce_os_debug(AnnounceOs os) noexcept {
  switch (os) {
    case AnnounceOs::Android: return "Android";
    case AnnounceOs::Generic: return "Generic";
    case AnnounceOs::Ios: return "Ios";
    case AnnounceOs::Linux: return "Linux";
    case AnnounceOs::MacOS: return "MacOS";
    case AnnounceOs::OtherApple: return "OtherApple";
    case AnnounceOs::Tvos: return "Tvos";
    case AnnounceOs::Windows: return "Windows";
  }
  // Reached only by a value outside the enumerators, which a cast could produce.
  return "Generic";
}

std::optional<AnnounceOs> announce_os_from_letter(std::uint8_t b) noexcept {
  switch (b) {
    case 'A': case 'G': case 'I': case 'L': case 'M': case 'O': case 'T': case 'W':
      // The cast works because each enumerator's value is its letter. A new OS needs a case here
      // as well as an enumerator, or its letter will read as unknown.
      return static_cast<AnnounceOs>(b);
    default:
      return std::nullopt;
  }
}

std::expected<AnnounceOs, std::string> announce_os_from_code(std::uint64_t code) {
  // The range check comes before the narrowing: 332 would otherwise lose its high bits, become 76
  // and pass for 'L'.
  if (code <= 0xff) {
    if (auto os = announce_os_from_letter(static_cast<std::uint8_t>(code))) return *os;
  }
  return std::unexpected("invalid value: " + std::to_string(code) + ", expected one of: 71, 73, 84, 65, 76, 87, 77, 79");
}

NetworkId NetworkId::random() {
  // One generator per thread, seeded on that thread's first call, so no lock is needed.
  thread_local std::mt19937 gen{std::random_device{}()};
  return NetworkId{static_cast<std::uint32_t>(gen())};
}

std::uint32_t NetworkId::bipartite_group(std::uint32_t n) const {
  if (n == 0) zelto::panic("bipartite_group needs at least one group");
  return id % n;
}

types::Value NetworkId::to_value() const {
  types::Value::Object o;
  o.insert_or_assign("_zelto_internal_type_jkb12973t4b", types::Value::u64(1));
  o.insert_or_assign("_value", types::Value::u64(id));
  return types::Value::object(std::move(o));
}

bool NetworkId::eq_value(const types::Value& v) const {
  auto n = v.as_u64();
  return n && *n == id;
}

// Absent fields write nothing. The tag letters are the alphabet characters whose index encodes
// specifier and kind, so they must stay in step with the split in BlockParser::next() and with the
// kKind constants.
std::string AnnounceSerializer::display() const {
  std::string out;
  if (outer_protocol_version) {
    if (*outer_protocol_version >= 0x80) zelto::panic("OPV is a valid ascii character");
    out += 'Q';
    out += static_cast<char>(*outer_protocol_version);
  }
  if (os != kNoOsByte) {
    if (os >= 0x80) zelto::panic("OS is a valid ascii character");
    out += 'R';
    out += static_cast<char>(os);
  }
  if (network_id) {
    // Big-endian, matching read_network_id. Four bytes encode to six base64 characters without
    // padding, hence the length of 6: id 0x01020304 becomes "CGAQIDBA".
    std::uint8_t b[4] = {static_cast<std::uint8_t>(network_id->id >> 24), static_cast<std::uint8_t>(network_id->id >> 16),
                         static_cast<std::uint8_t>(network_id->id >> 8), static_cast<std::uint8_t>(network_id->id)};
    out += 'C';
    out += length_char(6);
    out += base::base64url_encode(b);
  }
  if (udp_port) {
    // Two bytes encode to three characters: port 4040 is 0F C8 and becomes "FDD8g".
    std::uint8_t b[2] = {static_cast<std::uint8_t>(*udp_port >> 8), static_cast<std::uint8_t>(*udp_port)};
    out += 'F';
    out += length_char(3);
    out += base::base64url_encode(b);
  }
  // Zero flags are left out, and the discovery reader starts from zero, so a missing block reads
  // back as the same value.
  if (flags != 0) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += 'G';
    out += length_char(2);
    out += kHex[flags >> 4];
    out += kHex[flags & 15];
  }
  if (name) {
    // Cutting comes before the length is written, so the length character counts the bytes that
    // follow it. Being specifier 2, this block also tolerates losing its tail.
    auto cut = truncate(*name, kMaxNameLen);
    out += 'j';
    out += length_char(cut.size());
    out += cut;
  }
  return out;
}

std::string LocalDiscoveryAnnounce::display() const {
  // Positional initialisation follows the declaration order of AnnounceSerializer's fields;
  // reordering them there changes the meaning here and in the other calls.
  return AnnounceSerializer{network_id, std::nullopt, wifi_aware_udp_port, outer_protocol_version, kNoOsByte,
                            transport_protocol.bits}
      .display();
}

std::string LocalDiscoveryAnnounce::serialize_max_len(std::size_t max_len) const {
  auto full = display();
  if (full.size() <= max_len) return full;
  // Dropping the version saves two bytes. With a 19-character full text, a limit of 18 or 17
  // yields the short form and 16 yields the empty text; a block is never cut in half.
  auto short_form =
      AnnounceSerializer{network_id, std::nullopt, wifi_aware_udp_port, std::nullopt, kNoOsByte, transport_protocol.bits}
          .display();
  if (short_form.size() <= max_len) return short_form;
  return {};
}

std::string LocalDiscoveryAnnounce::debug() const {
  return "LocalDiscoveryAnnounce { outer_protocol_version: " + std::to_string(outer_protocol_version) +
         ", network_id: " + network_id.debug() + ", wifi_aware_udp_port: " + opt_port_debug(wifi_aware_udp_port) +
         ", transport_protocol: " + transport_protocol.debug() + " }";
}

std::string LocalAnnounceData::hello_text() const {
  // The serializer borrows device_name as a view, which holds because the text is built within
  // this expression. The stored name keeps its full length; just the text is shortened.
  return AnnounceSerializer{network_id, std::string_view(device_name), std::nullopt, outer_protocol_version,
                            static_cast<std::uint8_t>(os), 0}
      .display();
}

LocalDiscoveryAnnounce LocalAnnounceData::into_discovery_format() const {
  return LocalDiscoveryAnnounce{std::nullopt, network_id, outer_protocol_version, TransportProtocolBits{0}};
}

std::string LocalAnnounceData::debug() const {
  return "LocalAnnounceData { outer_protocol_version: " + std::to_string(outer_protocol_version) +
         ", os: " + std::string(announce_os_debug(os)) + ", network_id: " + network_id.debug() +
         ", device_name: " + types::debug_quote(device_name) + " }";
}

namespace {

// Walks the blocks of an announce text (refusing an overlong one) and hands each to `on_block`,
// which may refuse it; the readers differ only in the kinds they take.
template <class OnBlock>
std::expected<void, AnnounceParseError> for_each_block(std::string_view text, OnBlock on_block) {
  // Checked before any block is parsed. A text of exactly kMaxAnnounceLen bytes is accepted.
  if (text.size() > kMaxAnnounceLen) return std::unexpected(err("announce string too long"));
  BlockParser p(text);
  for (;;) {
    auto b = p.next();
    if (!b) return std::unexpected(b.error());
    if (!*b) return {};
    auto [kind, value] = **b;
    // A refusal by the handler stops the walk at once, so later blocks are not looked at.
    if (auto taken = on_block(kind, value); !taken) return taken;
  }
}

}  // namespace

// Fields are assigned as their blocks arrive, so a repeated block overwrites the earlier one:
// "Q2Q3" gives version '3'. On an error the partly filled result is dropped.
std::expected<RemoteDiscoveryAnnounce, AnnounceParseError> RemoteDiscoveryAnnounce::from_str(std::string_view text) {
  RemoteDiscoveryAnnounce out;
  auto read = for_each_block(text, [&](unsigned kind, std::string_view value) -> std::expected<void, AnnounceParseError> {
    switch (kind) {
      case kKindVersion: {
        auto v = read_version(value);
        if (!v) return std::unexpected(v.error());
        out.outer_protocol_version = *v;
        break;
      }
      case kKindNetworkId: {
        auto id = read_network_id(value);
        if (!id) return std::unexpected(id.error());
        out.network_id = *id;
        break;
      }
      case kKindPort: {
        auto port = read_b64<2>(value, 3, "truncated reading UdpPort", "could not decode UdpPort");
        if (!port) return std::unexpected(port.error());
        out.wifi_aware_udp_port = static_cast<std::uint16_t>(((*port)[0] << 8) | (*port)[1]);
        break;
      }
      case kKindFlags:
        // Unlike the other blocks, flags that do not parse are no error; the value set so far
        // stays.
        if (auto f = parse_hex_byte(value)) out.transport_protocol = TransportProtocolBits{*f};
        break;
      default:
        break;
    }
    return {};
  });
  if (!read) return std::unexpected(read.error());
  // Keeps the entire input, including whatever follows a byte that quietly ended the parse.
  out.raw = std::string(text);
  return out;
}

std::string RemoteDiscoveryAnnounce::debug() const {
  return "RemoteDiscoveryAnnounce { raw: " + types::debug_quote(raw) +
         ", outer_protocol_version: " + opt_u8_debug(outer_protocol_version) +
         ", network_id: " + opt_network_debug(network_id) + ", wifi_aware_udp_port: " + opt_port_debug(wifi_aware_udp_port) +
         ", transport_protocol: " + transport_protocol.debug() + " }";
}

std::expected<RemoteHelloAnnounce, AnnounceParseError> RemoteHelloAnnounce::from_str(std::string_view text) {
  RemoteHelloAnnounce out;
  auto read = for_each_block(text, [&](unsigned kind, std::string_view value) -> std::expected<void, AnnounceParseError> {
    switch (kind) {
      case kKindVersion: {
        auto v = read_version(value);
        if (!v) return std::unexpected(v.error());
        out.outer_protocol_version = *v;
        break;
      }
      case kKindOs: {
        if (value.empty()) return std::unexpected(err("truncated reading OperatingSystem"));
        // An unknown letter becomes Generic, so an empty `os` means that the text held no OS block
        // at all.
        out.os = announce_os_from_letter(static_cast<std::uint8_t>(value[0])).value_or(AnnounceOs::Generic);
        break;
      }
      case kKindNetworkId: {
        auto id = read_network_id(value);
        if (!id) return std::unexpected(id.error());
        out.network_id = *id;
        break;
      }
      case kKindName:
        out.device_name = utf8_lossy(value);
        break;
      // Port and flags land here unread, so malformed contents in them do not fail a hello, though
      // their lengths must still fit.
      default:
        break;
    }
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

std::string RemoteHelloAnnounce::to_string_that_will_not_be_reserialized() const {
  AnnounceSerializer s;
  s.network_id = network_id;
  if (device_name) s.name = *device_name;
  s.outer_protocol_version = outer_protocol_version;
  s.os = os ? static_cast<std::uint8_t>(*os) : kNoOsByte;
  return s.display();
}

std::string RemoteHelloAnnounce::debug() const {
  return "RemoteHelloAnnounce { outer_protocol_version: " + opt_u8_debug(outer_protocol_version) +
         ", os: " + (os ? "Some(" + std::string(announce_os_debug(*os)) + ")" : std::string("None")) +
         ", network_id: " + opt_network_debug(network_id) +
         ", device_name: " + (device_name ? "Some(" + types::debug_quote(*device_name) + ")" : std::string("None")) +
         " }";
}

AppName::AppName(std::string app_id, std::uint32_t sync_group) : app_id_(std::move(app_id)), sync_group_(sync_group) {
  // Hashes the member, since the parameter has been moved from by now.
  auto digest = blake3::hash(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(app_id_.data()),
                                                           app_id_.size()));
  std::uint32_t h = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                    (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  // Unsigned addition wraps modulo 2^32, so a group of 0 keeps the digest's first four bytes and
  // 0xFFFFFFFF lowers them by one.
  h += sync_group_;
  hash_ = {static_cast<std::uint8_t>(h >> 24), static_cast<std::uint8_t>(h >> 16), static_cast<std::uint8_t>(h >> 8),
           static_cast<std::uint8_t>(h)};
}

std::string AppName::hashed_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : hash_) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string_view truncate(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[n] is the first byte to be dropped. While it is a continuation byte the cut would split a
  // character, so n moves back to that character's lead byte. For "h\xC3\xA9llo" with limit 2, n
  // goes from 2 to 1 and "h" remains. The result is a view into `text`.
  std::size_t n = limit;
  while (n > 0 && (static_cast<std::uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace zelto::transports
