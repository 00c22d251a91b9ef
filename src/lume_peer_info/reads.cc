/*
 * Decodes stored CBOR bytes into the two types that need checks beyond their CBOR form: a
 * date-time kept as text, and an object limited to JSON kinds. Each decoder returns an error for
 * input that does not fit, and the reads pass it on.
 */
#include "lume_peer_info/reads.h"

#include "cbor/codec.h"

namespace zelto::system_info {

namespace {

// Whether a decoded value holds only JSON kinds (a byte string anywhere does not).
bool json_kinds_only(const types::Value& v) {
  if (v.is_binary()) return false;
  if (v.is_object()) {
    for (const auto& member : v.object_ref()) {
      if (!json_kinds_only(member.second)) return false;
    }
  } else if (v.is_array()) {
    for (const auto& item : v.array_ref()) {
      if (!json_kinds_only(item)) return false;
    }
  }
  return true;
}

}  // namespace

std::expected<lume_peer_info::publish::UtcDateTime, cbor::Error> FolderCodec<lume_peer_info::publish::UtcDateTime>::decode(
    std::span<const std::uint8_t> bytes) {
  // Two ways to fail: bytes that are not a CBOR string give the codec's error, a string that is no
  // date-time gives the message below.
  auto text = cbor::from_bytes<std::string>(bytes);
  if (!text) return std::unexpected(text.error());
  auto at = parse_datetime_text(*text);
  if (!at) return std::unexpected(cbor::custom("input contains invalid characters: `" + *text + "`"));
  return lume_peer_info::publish::UtcDateTime{*at};
}

std::expected<lume_peer_info::publish::JsonObject, cbor::Error> FolderCodec<lume_peer_info::publish::JsonObject>::decode(
    std::span<const std::uint8_t> bytes) {
  auto value = types::Value::from_cbor_bytes(bytes);
  if (!value) return std::unexpected(value.error());
  // The outer kind is checked first, so an array such as `[1]` is refused before its contents are
  // walked.
  if (!value->is_object()) return std::unexpected(cbor::invalid_type(types::kind_name(value->kind()), "a map"));
  if (!json_kinds_only(*value)) return std::unexpected(cbor::invalid_type("byte string", "a JSON value"));
  return lume_peer_info::publish::JsonObject{std::move(*value)};
}

}  // namespace zelto::system_info
