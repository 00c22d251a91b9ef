#pragma once
// The writer of document and diff archives (layout in archived_crdt.h and archived_document.h).
//
// Actor ids, dots and map/object keys of 9 to 23 bytes are interned: the first copy is written
// and later references point to it, while the interners have room (48 actor ids, 96 dots, 192
// keys in 4096 bytes). Interning never changes what a reader sees, only how many copies exist.
// The bound on keys is the archive writer's own (archive/text.h), which every archive of the
// process shares; the key interner would take keys up to 255 bytes, but a key of 24 bytes or more
// is written in full each time, which costs only size.
//
// Writing fails (archive::Error::kUnsupported, no archive produced) when an actor id to be
// written is empty: the document's, a summary entry's, a dot's or the actor pair's.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "archive/containers.h"
#include "archive/core.h"
#include "archive/text.h"
#include "arkv_interned_str/interner.h"
#include "crdt/map/awrw_map.h"
#include "crdt/causal/dotset.h"
#include "crdt/causal/summary.h"
#include "crdt/document/v5_document.h"
#include "types/value/archived_value.h"

namespace zelto::crdt::v5::document_serializer {

// A writer with the three interners of one archive. Create one per archive, write one root
// record (archive::write or tlv serialize_arkv_with), then take the bytes with finish().
class GenericDocumentSerializer : public arkv_interned_str::InterningWriter {
 public:
  GenericDocumentSerializer() = default;
  // Reuses `arena`'s capacity for the output.
  explicit GenericDocumentSerializer(std::vector<std::uint8_t> arena);
  static GenericDocumentSerializer new_with(std::vector<std::uint8_t> arena) {
    return GenericDocumentSerializer(std::move(arena));
  }
};

// Positions that the records of the second writing phase refer to.
struct VecRes {
  std::uint32_t pos = 0;
  std::uint32_t count = 0;
};
struct TypedRes {
  std::uint8_t tag = 0;
  std::uint32_t pos = 0;
  std::uint32_t count = 0;
};
struct EntryRes {
  VecRes dots;
  std::optional<std::uint32_t> tombstone;
  TypedRes value;
};

// The writing steps shared by the root records. Works on any archive writer with the given
// interners (keys are interned through the writer's own key interner, when it has one).
class ArkvWriter {
 public:
  ArkvWriter(archive::Writer& w, arkv_interned_str::ActorIdInterner& actors, arkv_interned_str::DotInterner& dots)
      : w_(w), actors_(&actors), dots_(&dots) {}
  // For the record phase only (the *_record members), which interns nothing.
  explicit ArkvWriter(archive::Writer& w) : w_(w) {}

  // Interned bytes of an actor id; fails the write for the empty id.
  std::uint32_t actor_bytes(const ActorId& a);
  // The 8-byte actor id record for bytes at `bytes_pos`.
  void actor_record(std::uint32_t bytes_pos, std::size_t len);
  // Position of the (interned) 16-byte dot record.
  std::uint32_t dot(const Dot& d);

  VecRes dotset_children(const Dotset& s);
  VecRes summary_children(const Summary& s);
  void vec_record(const VecRes& r);
  std::uint32_t tombstone(const Tombstone& t);
  EntryRes entry_children(const AWRWMapEntry& e);
  void entry_record(const AWRWMapEntry& e, const EntryRes& r);
  TypedRes typed_children(const EmbeddedCrdt& v);
  void typed_record(const TypedRes& r);

  archive::Writer& writer() noexcept { return w_; }

 private:
  TypedRes map_children(const AWRWMap& m);
  TypedRes set_children(const AWSet& s);
  template <class T>
  VecRes counter_children(const CausalCounter<T>& c);

  archive::Writer& w_;
  arkv_interned_str::ActorIdInterner* actors_ = nullptr;
  arkv_interned_str::DotInterner* dots_ = nullptr;
};

// Runs `f(ArkvWriter&)` with the interners of `w` when it is an interning writer, or with
// interners of its own for this call (keys included) when it is a plain one.
template <class F>
auto with_arkv_writer(archive::Writer& w, F&& f) {
  if (auto* iw = dynamic_cast<arkv_interned_str::InterningWriter*>(&w)) {
    ArkvWriter aw(w, iw->actor_ids(), iw->dots());
    return f(aw);
  }
  struct Local {
    arkv_interned_str::ActorIdInterner actors;
    arkv_interned_str::DotInterner dots;
    arkv_interned_str::BytesInterner keys;
  };
  auto local = std::make_unique<Local>();
  archive::KeyInterner* previous = w.key_interner();
  if (previous == nullptr) w.set_key_interner(&local->keys);
  ArkvWriter aw(w, local->actors, local->dots);
  auto r = f(aw);
  w.set_key_interner(previous);
  return r;
}

}  // namespace zelto::crdt::v5::document_serializer
