// Archived (zero-copy) form of AttachmentHandle, read in place inside archived documents.
//
// A fixed 25-byte record, fields in the handle's declaration order, little-endian:
//
//   offset  0  id: archived byte vector - i32 offset (from this field's first byte) to the
//              first id byte, u32 byte count; the offset of an empty id is never followed
//   offset  8  len: u64
//   offset 16  metadata: one flag byte, 00 (absent; 8 filler bytes follow, written as 00 and
//              ignored when read) or 01, then an
//              archived map record - i32 offset (from the map record's first byte) to the
//              first entry, u32 entry count. An entry is 16 bytes: the key's 8-byte archived
//              text, then the value's; keys strictly ascend (bytes compared unsigned), which
//              lets lookups search and is checked on validation.
//
// This is the layout of an archived vector of bytes, a u64 and an archived optional map of
// texts, so a handle and the generic containers agree byte for byte. Archives from peers go
// through archive::access<AttachmentHandle>, which checks every offset, count, flag, text
// (UTF-8) and the key order before anything is read in place.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>

#include "archive/containers.h"
#include "archive/core.h"
#include "archive/text.h"
#include "types/ids/attachment_handle.h"
#include "types/value/archived_value.h"

namespace zelto::types {

class ArchivedAttachmentHandle {
 public:
  static constexpr std::uint32_t kSize = 25;
  using MetadataView = archive::MapView<std::string, std::string>;

  explicit ArchivedAttachmentHandle(const std::uint8_t* p) noexcept : p_(p) {}

  // The id bytes, borrowed from the archive.
  std::span<const std::uint8_t> id() const noexcept { return archive::VectorView<std::uint8_t>::from_record(p_).bytes(); }
  std::uint64_t len() const noexcept { return archive::load_le<std::uint64_t>(p_ + 8); }
  bool has_metadata() const noexcept { return p_[16] != 0; }
  // Only when has_metadata().
  MetadataView metadata() const noexcept { return MetadataView(p_ + 17); }

  AttachmentHandle to_owned() const;
  // Exactly what the owned handle's operations of the same names give.
  Value to_typed_value() const { return to_owned().to_typed_value(); }
  std::expected<Value, attachment_handle::Error> to_untyped_value() const { return to_owned().to_untyped_value(); }

  const std::uint8_t* data() const noexcept { return p_; }

 private:
  const std::uint8_t* p_;
};

}  // namespace zelto::types

namespace zelto::archive {

struct AttachmentHandleResolver {
  SeqResolver id;
  SeqResolver metadata;  // unused when the handle has none
};

template <>
struct Archive<types::AttachmentHandle> {
  static constexpr std::uint32_t kSize = types::ArchivedAttachmentHandle::kSize;
  using Resolver = AttachmentHandleResolver;
  using View = types::ArchivedAttachmentHandle;
  static Resolver write_children(Writer& w, const types::AttachmentHandle& h);
  static void write_record(Writer& w, const types::AttachmentHandle& h, const Resolver& r);
  // The same bytes from an archived handle (of another buffer than `w`'s), as for its
  // to_owned(), without making it: the allocations are the output's and `stack`'s growth only.
  static Resolver write_children(Writer& w, types::ArchivedAttachmentHandle h, CopyStack& stack);
  static void write_record(Writer& w, types::ArchivedAttachmentHandle h, const Resolver& r);
  static View view(const std::uint8_t* p) noexcept { return View(p); }
  static std::expected<void, Error> validate(Validator& v, std::uint32_t pos);
  static std::expected<types::AttachmentHandle, Error> to_owned(View v) { return v.to_owned(); }
};

}  // namespace zelto::archive
