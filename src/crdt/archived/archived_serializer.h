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
//
// Every record can also be written from its archived view (archived_crdt.h) of another buffer,
// such as an untouched entry of a stored document copied into the merged one. The bytes are
// those the owned record that the view converts to would give, at the same point of the same
// write: the copy interns actors, dots and keys in the owned writer's order, so the two kinds of
// source mix freely in one archive. Copying allocates nothing but the output's growth and the
// copy stack's (kept across records with use_copy_stack). A view that its conversion would
// refuse (an actor id of 32 bytes or more, a flag or tag out of range, map entries out of order)
// fails the write with archive::Error::kInvalidValue; the views are validated or trusted
// archives, so the order of sets and summaries is taken as stored.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "archive/containers.h"
#include "archive/core.h"
#include "archive/text.h"
#include "arkv_interned_str/interner.h"
#include "crdt/archived/archived_crdt.h"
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
  ArkvWriter(const ArkvWriter&) = delete;
  ArkvWriter& operator=(const ArkvWriter&) = delete;

  // The copy stack of the view overloads, instead of one of this writer's own: a caller writing
  // many archives keeps one, so that copying stops allocating once it has grown.
  void use_copy_stack(archive::CopyStack& stack) noexcept { stack_ = &stack; }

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

  // The same from archived views.
  std::uint32_t actor_bytes(ArchivedActorId a);
  std::uint32_t dot(ArchivedDot d);
  VecRes dotset_children(ArchivedDotset s);
  VecRes summary_children(ArchivedSummary s);
  std::uint32_t tombstone(ArchivedTombstone t);
  EntryRes entry_children(const ArchivedAWRWMapEntry& e);
  void entry_record(const ArchivedAWRWMapEntry& e, const EntryRes& r);
  TypedRes typed_children(ArchivedEmbeddedCrdt v);

  // The same from the bytes of a record that is not archived (an actor id of 1 to 31 bytes, or
  // the zero dot's empty one), for writers that walk such a record themselves.
  std::uint32_t actor_bytes(std::span<const std::uint8_t> a);
  // `kept`: whether a later equal dot of this write is found at the same record, which it is not
  // when the dot was new and the interner had no room left to remember it.
  std::uint32_t dot(std::span<const std::uint8_t> actor_id, std::uint64_t counter, bool& kept);
  // What a tombstone record holds, from any kind of source.
  struct TombstoneRes {
    bool add_wins = false;
    bool remove_wins = false;
    VecRes aw_dots, aw_seen, rw_dots;
  };
  std::uint32_t tombstone_record(const TombstoneRes& r);
  void entry_record_of(bool has_value, CrdtType type, const EntryRes& r);
  // The copy stack, for positions a caller keeps between the two phases of a container.
  archive::CopyStack& copy_stack() noexcept { return *stack_; }

  archive::Writer& writer() noexcept { return w_; }

 private:
  TypedRes map_children(const AWRWMap& m);
  TypedRes set_children(const AWSet& s);
  template <class T>
  VecRes counter_children(const CausalCounter<T>& c);

  TypedRes map_children(ArchivedAWRWMap m);
  TypedRes set_children(ArchivedAWSet s);
  template <class T>
  VecRes counter_children(ArchivedCausalCounter<T> c);
  template <class T>
  TypedRes register_children(std::uint8_t tag, const Register<T>& r);
  template <class T>
  TypedRes register_children(std::uint8_t tag, ArchivedRegister<T> r);
  template <class T, class V>
  TypedRes register_record(std::uint8_t tag, const V& value, const typename archive::Archive<T>::Resolver& vr,
                           std::uint32_t dot_at, bool is_bottom);
  // Elements keyed by actor ids read by `actor_at(i)`: every actor's bytes, then the elements,
  // each its actor record and what `put_rest(i)` writes.
  template <class ActorAt, class PutRest>
  VecRes actor_elements(std::uint32_t n, const ActorAt& actor_at, const PutRest& put_rest);
  template <class Actor>
  std::uint32_t interned_dot(std::span<const std::uint8_t> actor_id, std::uint64_t counter, const Actor& actor,
                             bool* kept = nullptr);
  void push_entry_res(const EntryRes& r);
  EntryRes entry_res_at(std::size_t i) const;

  archive::Writer& w_;
  arkv_interned_str::ActorIdInterner* actors_ = nullptr;
  arkv_interned_str::DotInterner* dots_ = nullptr;
  archive::CopyStack own_stack_;
  archive::CopyStack* stack_ = &own_stack_;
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
