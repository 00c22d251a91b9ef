// Reading the one-character-key maps of the session wire forms: one pass collects each entry's
// key and encoded value, then the fields are taken by name. That lets a reader look at the tag
// "m" first whatever the key order, and refuse a repeated field of the chosen form while keys it
// does not know (repeated or not) pass.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cbor/codec.h"
#include "limited_text/limited_text.h"
#include "sync_docs/message/values.h"

namespace zelto::sync_docs::message {

class MapEntries {
 public:
  struct Entry {
    std::string key;
    std::span<const std::uint8_t> value;  // one encoded item, a view into the input
  };

  // The entries of the map whose head `head` the reader just returned (entries with keys that
  // are not text are left out). Anything else than a map fails naming `expected`.
  static std::expected<MapEntries, cbor::Error> read(cbor::Reader& r, const cbor::Item& head,
                                                     std::string_view expected);

  // The value of `key`; none when absent; "duplicate field `key`" when it occurs twice.
  std::expected<std::optional<std::span<const std::uint8_t>>, cbor::Error> get(std::string_view key) const;
  // The same, and "missing field `key`" when absent.
  std::expected<std::span<const std::uint8_t>, cbor::Error> require(std::string_view key) const;

  const std::vector<Entry>& entries() const { return entries_; }
  const cbor::ReadOptions& options() const { return options_; }

 private:
  std::vector<Entry> entries_;
  cbor::ReadOptions options_;
};

// Typed reads of one encoded value (as MapEntries hands them out).
namespace wire {

std::expected<std::uint64_t, cbor::Error> u64(std::span<const std::uint8_t> v, const cbor::ReadOptions& o);
// An unsigned integer, or null for none.
std::expected<std::optional<std::uint64_t>, cbor::Error> optional_u64(std::span<const std::uint8_t> v,
                                                                     const cbor::ReadOptions& o);
// A signed integer from -128 to 127.
std::expected<std::int8_t, cbor::Error> i8(std::span<const std::uint8_t> v, const cbor::ReadOptions& o);
// A text of either length, cut to the LimitedText bound.
std::expected<limited_text::LimitedText, cbor::Error> limited(std::span<const std::uint8_t> v,
                                                              const cbor::ReadOptions& o);
std::expected<std::string, cbor::Error> text(std::span<const std::uint8_t> v, const cbor::ReadOptions& o);
// A byte string (borrowed when of definite length), a text string's bytes, or an array of byte
// values.
std::expected<ChunkBytes, cbor::Error> chunk(std::span<const std::uint8_t> v, const cbor::ReadOptions& o);

// Optional fields of a map: absent reads as none, and so does null for the file index.
std::expected<std::optional<UpdateFileIndex>, cbor::Error> optional_index(const MapEntries& m, std::string_view key);
std::expected<std::optional<std::int8_t>, cbor::Error> optional_i8(const MapEntries& m, std::string_view key);

// The CBOR equivalent of a JSON text: the same maps (members in order, repeated members kept),
// arrays, strings, numbers (integers as integers), booleans and null. Malformed JSON fails.
std::expected<std::vector<std::uint8_t>, cbor::Error> json_to_cbor(std::string_view json);

}  // namespace wire

}  // namespace zelto::sync_docs::message
