/*
 * Turns the Hello, Ihu and FieldUpdate payloads into structs and back. Each decoder shortens a
 * span from the front as it reads and keeps the full payload aside, so that an error carries all
 * of it. The encoders append to the caller's buffer without clearing it.
 */
#include "link2/handshake/messages.h"

#include <algorithm>

#include "bev64/bev64.h"

namespace zelto::link2::handshake {

namespace {
std::unexpected<MalformedPayload> malformed(std::uint8_t ty, std::span<const std::uint8_t> payload) {
  return std::unexpected(MalformedPayload{ty, {payload.begin(), payload.end()}});
}

// Moves the span forward only on success; with fewer than 8 bytes left it stays put.
std::optional<FieldHash> take_hash(std::span<const std::uint8_t>& in) {
  if (in.size() < 8) return std::nullopt;
  FieldHash h;
  std::copy_n(in.begin(), 8, h.bytes.begin());
  in = in.subspan(8);
  return h;
}
}  // namespace

std::expected<Hello, MalformedPayload> Hello::decode(std::span<const std::uint8_t> payload) {
  Hello hello;
  std::span<const std::uint8_t> in = payload;
  while (!in.empty()) {
    std::uint8_t kinds[FieldSequence::kMaxLen];
    std::size_t n = 0;
    std::optional<std::uint8_t> last;
    while (!last) {
      if (in.empty()) return malformed(kHelloType, payload);
      std::uint8_t b = in.front();
      in = in.subspan(1);
      if (b >= 0x80) {
        // The set top bit ends the sequence. 0xC3 is 0x80, 0x40 and kind 3: the last kind is 3 and
        // a known hash follows.
        last = b;
      } else if (b < 0x20 && n + 1 < FieldSequence::kMaxLen) {
        // The bound keeps one place free for the last kind, so the write after the loop stays
        // inside the array.
        kinds[n++] = b;
      } else {
        return malformed(kHelloType, payload);
      }
    }
    kinds[n++] = static_cast<std::uint8_t>(*last & 0x1F);
    // n is at least 1 here, so the sequence is never empty.
    HelloEntry entry{*FieldSequence::of(std::span<const std::uint8_t>(kinds, n)), std::nullopt, std::nullopt};
    if (*last & 0x20) {
      entry.own_hash = take_hash(in);
      if (!entry.own_hash) return malformed(kHelloType, payload);
    }
    if (*last & 0x40) {
      entry.known_hash = take_hash(in);
      if (!entry.known_hash) return malformed(kHelloType, payload);
    }
    hello.entries.push_back(std::move(entry));
  }
  return hello;
}

void Hello::encode(std::vector<std::uint8_t>& out) const {
  for (const HelloEntry& e : entries) {
    auto kinds = e.sequence.kinds();
    // An empty sequence has no last byte to carry the end mark and flags, so the entry is left
    // out.
    if (kinds.empty()) continue;
    for (std::size_t i = 0; i + 1 < kinds.size(); ++i) out.push_back(kinds[i] & 0x1F);
    std::uint8_t last = 0x80 | (kinds.back() & 0x1F);
    if (e.own_hash) last |= 0x20;
    if (e.known_hash) last |= 0x40;
    out.push_back(last);
    // The own hash goes before the known one, the order decode reads them in.
    if (e.own_hash) out.insert(out.end(), e.own_hash->bytes.begin(), e.own_hash->bytes.end());
    if (e.known_hash) out.insert(out.end(), e.known_hash->bytes.begin(), e.known_hash->bytes.end());
  }
}

std::expected<Ihu, MalformedPayload> Ihu::decode(std::span<const std::uint8_t> payload) {
  std::span<const std::uint8_t> in = payload;
  if (in.empty()) return malformed(kIhuType, payload);
  std::size_t n = in[0];
  in = in.subspan(1);
  // The extra byte is the second count, which is read right after the list.
  if (in.size() < n + 1) return malformed(kIhuType, payload);
  Ihu ihu;
  ihu.unknown_fields.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
  in = in.subspan(n);
  std::size_t m = in[0];
  in = in.subspan(1);
  if (in.size() < m) return malformed(kIhuType, payload);
  ihu.requested_fields.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(m));
  in = in.subspan(m);
  // The last list has no count and takes whatever remains.
  ihu.updated_fields.assign(in.begin(), in.end());
  return ihu;
}

bool Ihu::encode(std::vector<std::uint8_t>& out) const {
  // Both sizes are checked before the first push, so a refusal leaves the buffer untouched.
  if (unknown_fields.size() > 255 || requested_fields.size() > 255) return false;
  out.push_back(static_cast<std::uint8_t>(unknown_fields.size()));
  out.insert(out.end(), unknown_fields.begin(), unknown_fields.end());
  out.push_back(static_cast<std::uint8_t>(requested_fields.size()));
  out.insert(out.end(), requested_fields.begin(), requested_fields.end());
  out.insert(out.end(), updated_fields.begin(), updated_fields.end());
  return true;
}

std::expected<FieldUpdate, MalformedPayload> FieldUpdate::decode(std::span<const std::uint8_t> payload) {
  std::span<const std::uint8_t> in = payload;
  if (in.empty()) return malformed(kFieldUpdateType, payload);
  FieldUpdate u;
  std::uint8_t header = in[0];
  in = in.subspan(1);
  u.field_key = header & 0x1F;
  if (header & 0x80) {
    auto len = bev64::decode_slice(in);
    if (!len) return malformed(kFieldUpdateType, payload);
    in = in.subspan(len->second);
    // Compared before the cast below, so a huge length is refused instead of wrapping.
    if (len->first > in.size()) return malformed(kFieldUpdateType, payload);
    auto n = static_cast<std::ptrdiff_t>(len->first);
    // Set even for length zero: an empty signature is not the same as none.
    u.signature.emplace(in.begin(), in.begin() + n);
    in = in.subspan(static_cast<std::size_t>(n));
  }
  u.value.assign(in.begin(), in.end());
  return u;
}

void FieldUpdate::encode(std::vector<std::uint8_t>& out) const {
  // The top bit follows the presence of a signature, not its size.
  out.push_back(static_cast<std::uint8_t>((field_key & 0x1F) | (signature ? 0x80 : 0)));
  if (signature) {
    bev64::encode_append(signature->size(), out);
    out.insert(out.end(), signature->begin(), signature->end());
  }
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace zelto::link2::handshake
