/*
 * Converts a summaries record to and from a CBOR map keyed by party, and turns sequence numbers
 * into key bytes. The encoder writes one fixed form, while the decoder also takes other key
 * orders, unknown keys and null values.
 */
#include "sync_docs/metadata/summaries.h"

#include "cbor/codec.h"
#include "cbor/reader.h"
#include "cbor/writer.h"

namespace zelto::sync_docs::metadata {

std::expected<std::vector<std::uint8_t>, cbor::Error> encode_summaries(const Summaries& s) {
  cbor::Writer w;
  // The head fixes the entry count in advance, so it must agree with what the loop below skips.
  w.map((s.l ? 1 : 0) + (s.r ? 1 : 0));
  for (Party p : {Party::Local, Party::Remote}) {
    const auto& summary = s.of(p);
    if (!summary) continue;
    w.text(party_key(p));
    if (auto e = crdt::write_cbor(w, *summary); !e) return std::unexpected(std::move(e.error()));
  }
  return w.take();
}

std::expected<Summaries, cbor::Error> decode_summaries(std::span<const std::uint8_t> bytes) {
  cbor::Reader r(bytes);
  auto head = r.next();
  if (!head) return std::unexpected(std::move(head.error()));
  if (head->type != cbor::Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(*head), "struct Summaries"));
  Summaries out;
  // Kept apart from out because a null value leaves its party empty: "l": null followed by a
  // second "l" is still a duplicate.
  bool seen[2] = {false, false};
  for (;;) {
    auto key = r.next();
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->type == cbor::Type::End) break;
    if (key->type != cbor::Type::Text) return std::unexpected(cbor::invalid_type(cbor::describe(*key), "a string key"));
    const auto name = key->text();
    if (name != "l" && name != "r") {
      if (auto s = r.skip(); !s) return std::unexpected(std::move(s.error()));
      continue;
    }
    const std::size_t i = name == "l" ? 0 : 1;
    if (seen[i]) return std::unexpected(cbor::duplicate_field(name));
    seen[i] = true;
    auto value = r.next();
    if (!value) return std::unexpected(std::move(value.error()));
    if (value->type == cbor::Type::End) return std::unexpected(cbor::unexpected_end(*value));
    if (value->type == cbor::Type::Null || value->type == cbor::Type::Undefined) continue;
    auto summary = crdt::read_summary(r, *value);
    if (!summary) return std::unexpected(std::move(summary.error()));
    (i == 0 ? out.l : out.r) = std::move(*summary);
  }
  // Bytes left over after the map make the whole record invalid.
  if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
  return out;
}

std::array<std::uint8_t, 8> seq_component(std::uint64_t seq) noexcept {
  std::array<std::uint8_t, 8> out{};
  // Filled from the last byte backwards, so that byte order equals number order: 255 ends in 00 FF
  // and sorts before 256, which ends in 01 00.
  for (int i = 7; i >= 0; --i, seq >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seq & 0xFF);
  return out;
}

}  // namespace zelto::sync_docs::metadata
