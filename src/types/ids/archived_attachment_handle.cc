/*
 * Writes attachment handles into archives, from the owned form or from an already archived one,
 * and validates and unpacks them. Writing takes two steps: write_children puts the id bytes and
 * metadata out of line and returns their positions, then write_record lays down the fixed record
 * that points at them. Both sources must produce the same bytes, so a change to one pair of
 * writers needs the same change in the other.
 */
#include "types/ids/archived_attachment_handle.h"

#include <utility>
#include <vector>

namespace zelto::types {

AttachmentHandle ArchivedAttachmentHandle::to_owned() const {
  AttachmentHandle h;
  auto bytes = id();
  h.id.assign(bytes.begin(), bytes.end());
  h.len = len();
  if (has_metadata()) {
    AttachmentMetadata m;
    const MetadataView mv = metadata();
    // Archived keys ascend, so the end of the map is the right hint for each insertion.
    for (std::uint32_t i = 0; i < mv.size(); ++i) m.emplace_hint(m.end(), std::string(mv.key(i).str()), std::string(mv.value(i).str()));
    h.metadata = std::move(m);
  }
  return h;
}

}  // namespace zelto::types

namespace zelto::archive {

namespace {
// The metadata map lays out exactly as the generic archived map of texts; its validation is
// reused as is.
using MetadataArchive = Archive<std::optional<std::map<std::string, std::string>>>;
// One flag byte, a 4-byte offset and a 4-byte count; after the id (8) and len (8) this makes the
// 25-byte record.
static_assert(MetadataArchive::kSize == 9);
}  // namespace

AttachmentHandleResolver Archive<types::AttachmentHandle>::write_children(Writer& w, const types::AttachmentHandle& h) {
  AttachmentHandleResolver r;
  r.id = detail::write_elements<std::uint8_t>(w, h.id);
  if (!h.metadata) return r;
  const auto& m = *h.metadata;
  // The record stores the entry count in 32 bits.
  if (m.size() > std::numeric_limits<std::uint32_t>::max()) {
    w.fail(Error::kTooLong);
    return r;
  }
  // Texts go out first and their resolvers wait here, so that the entry records can then follow
  // one another without gaps, as the map's reader expects.
  std::vector<std::pair<TextResolver, TextResolver>> rs;
  rs.reserve(m.size());
  for (const auto& [k, v] : m) {
    auto kr = Archive<KeyText>::write_children(w, KeyText{k});
    auto vr = Archive<std::string>::write_children(w, v);
    rs.emplace_back(kr, vr);
  }
  r.metadata.pos = w.pos();
  r.metadata.count = static_cast<std::uint32_t>(m.size());
  std::size_t i = 0;
  for (const auto& [k, v] : m) {
    Archive<KeyText>::write_record(w, KeyText{k}, rs[i].first);
    Archive<std::string>::write_record(w, v, rs[i].second);
    ++i;
  }
  return r;
}

void Archive<types::AttachmentHandle>::write_record(Writer& w, const types::AttachmentHandle& h, const Resolver& r) {
  detail::write_seq_record(w, r.id);
  w.put(h.len);
  if (h.metadata) {
    w.put_u8(1);
    detail::write_seq_record(w, r.metadata);
  } else {
    w.put_u8(0);
    // Keeps the record at 25 bytes when there is no metadata.
    w.put_zeros(8);
  }
}

// Mirrors the writer of owned handles above: the metadata keys are interned in their order.
AttachmentHandleResolver Archive<types::AttachmentHandle>::write_children(Writer& w, types::ArchivedAttachmentHandle h,
                                                                          CopyStack& stack) {
  AttachmentHandleResolver r;
  r.id = detail::write_elements<std::uint8_t>(w, h.id());
  if (!h.has_metadata()) return r;
  const auto m = h.metadata();
  // The stack may already hold a caller's positions, so this call works above `base` and cuts back
  // to it at the end.
  const std::size_t base = stack.size();
  for (std::uint32_t i = 0; i < m.size(); ++i) {
    stack.push_back(write_text_bytes(w, m.key(i).str(), TextRole::kKey).pos);
    stack.push_back(write_text_bytes(w, m.value(i).str()).pos);
  }
  r.metadata.pos = w.pos();
  r.metadata.count = m.size();
  for (std::uint32_t i = 0; i < m.size(); ++i) {
    // Two positions per entry: entry 1 has its key at base + 2 and its value at base + 3.
    const std::size_t at = base + 2 * std::size_t{i};
    write_text_record(w, m.key(i).str(), TextResolver{stack[at]});
    write_text_record(w, m.value(i).str(), TextResolver{stack[at + 1]});
  }
  stack.resize(base);
  return r;
}

void Archive<types::AttachmentHandle>::write_record(Writer& w, types::ArchivedAttachmentHandle h, const Resolver& r) {
  detail::write_seq_record(w, r.id);
  w.put(h.len());
  if (h.has_metadata()) {
    w.put_u8(1);
    detail::write_seq_record(w, r.metadata);
  } else {
    w.put_u8(0);
    w.put_zeros(8);
  }
}

std::expected<void, Error> Archive<types::AttachmentHandle>::validate(Validator& v, std::uint32_t pos) {
  if (auto r = v.check<std::vector<std::uint8_t>>(pos); !r) return r;
  // The metadata starts after the id's 8 bytes and len's 8. Nothing is checked for len, since any
  // u64 is a valid one.
  return v.check<std::optional<std::map<std::string, std::string>>>(pos + 16);
}

}  // namespace zelto::archive
