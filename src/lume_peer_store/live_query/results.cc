#include "lume_peer_store/live_query/results.h"

#include <array>
#include <bit>
#include <cstring>
#include <span>
#include <vector>

#include "crdt/causal/summary.h"
#include "xxh3/xxh3.h"

namespace zelto::lume_peer_store::live_query {

namespace {

void feed_u64(xxh3::Hasher64& h, std::uint64_t v) {
  std::array<std::uint8_t, 8> le{};
  for (std::size_t i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(le);
}

}  // namespace

DocumentEntry make_document_entry(types::DocumentId id, crdt::document::Document document) {
  return DocumentEntry{std::make_shared<const types::DocumentId>(std::move(id)),
                       std::make_shared<const crdt::document::Document>(std::move(document))};
}

DiffScanState diff_scan_state_from(const QueryOutput& output) {
  std::vector<DocumentEntry> entries;
  if (const auto* docs = output.results.documents_ptr(); docs != nullptr && *docs) {
    entries.assign((*docs)->begin(), (*docs)->end());
  }
  return DiffScanState::from_entries(std::move(entries), output.epoch, output.commit_id);
}

std::size_t QueryResults::count() const noexcept {
  if (const auto* d = std::get_if<Docs>(&v_)) return *d ? (*d)->size() : 0;
  const auto& i = std::get<Items>(v_);
  return i ? i->size() : 0;
}

SharedDocuments QueryResults::docs_arc() const {
  if (const auto* d = std::get_if<Docs>(&v_)) return *d ? *d : std::make_shared<const DocumentEntries>();
  return std::make_shared<const DocumentEntries>();
}

std::expected<std::uint64_t, crdt::Error> QueryResults::content_hash() const {
  xxh3::Hasher64 h;
  if (const auto* d = std::get_if<Docs>(&v_)) {
    if (*d) {
      for (const auto& entry : **d) {
        auto e = hash_document(entry);
        if (!e) return std::unexpected(std::move(e.error()));
        feed_u64(h, *e);
      }
    }
  } else if (const auto& items = std::get<Items>(v_)) {
    for (const auto& item : *items) {
      auto e = item.content_hash();
      if (!e) return std::unexpected(std::move(e.error()));
      feed_u64(h, *e);
    }
  }
  return h.digest();
}

std::uint64_t content_hash_of(const ElementHashes& element_hashes) {
  // A chunk at a time: the same bytes as one element at a time, in far fewer calls, and on a
  // little-endian machine the chunk's own bytes.
  xxh3::Hasher64 h;
  std::vector<std::uint8_t> bytes;
  for (std::size_t c = 0; c < element_hashes.chunk_count(); ++c) {
    const auto& chunk = *element_hashes.chunk(c);
    if constexpr (std::endian::native == std::endian::little) {
      h.update(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size() * sizeof(std::uint64_t)));
    } else {
      bytes.resize(chunk.size() * 8);
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        for (std::size_t b = 0; b < 8; ++b) bytes[8 * i + b] = static_cast<std::uint8_t>(chunk[i] >> (8 * b));
      }
      h.update(bytes);
    }
  }
  return h.digest();
}

namespace {

// The bytes an element hash covers, handed to `put` in order: the id, and the version vector with
// its clock mode.
template <class Put>
void feed_document(const types::DocumentId& id, const crdt::Summary& summary, Put&& put) {
  auto put_u64 = [&put](std::uint64_t v) {
    std::array<std::uint8_t, 8> le{};
    for (std::size_t i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
    put(std::span<const std::uint8_t>(le));
  };
  const auto bytes = id.bytes();
  put(bytes);
  put_u64(bytes.size());
  for (const auto& [actor, counter] : summary) {
    // The actor's fixed 32-byte form: its bytes padded to 31, then its length.
    std::array<std::uint8_t, crdt::ActorId::kMaxLen> padded{};
    const auto actor_bytes = actor.as_ref();
    std::copy(actor_bytes.begin(), actor_bytes.end(), padded.begin());
    put(std::span<const std::uint8_t>(padded));
    put_u64(crdt::ActorId::kMaxLen);
    const std::uint8_t len = static_cast<std::uint8_t>(actor.size());
    put(std::span<const std::uint8_t>(&len, 1));
    put_u64(counter);
  }
  put_u64(summary.size());
  put_u64(summary.clock_mode() == crdt::ClockMode::Logical ? 1 : 0);
}

}  // namespace

std::expected<std::uint64_t, crdt::Error> hash_document(const DocumentEntry& entry) {
  auto summary = entry.document->summary_ref();
  if (!summary) return std::unexpected(std::move(summary.error()));
  // A refresh hashes every changed document: most fit a buffer on the stack and take one call of
  // the one-shot hash, which gives the streaming state's digest without its setup and its copies.
  constexpr std::size_t kPerActor = crdt::ActorId::kMaxLen + 8 + 1 + 8;
  std::array<std::uint8_t, 512> buffer;
  const std::size_t size = entry.id->bytes().size() + 8 + kPerActor * (*summary)->size() + 16;
  if (size <= buffer.size()) {
    std::size_t used = 0;
    feed_document(*entry.id, **summary, [&](std::span<const std::uint8_t> part) {
      std::memcpy(buffer.data() + used, part.data(), part.size());
      used += part.size();
    });
    return xxh3::hash64(std::span<const std::uint8_t>(buffer.data(), used));
  }
  xxh3::Hasher64 h;
  feed_document(*entry.id, **summary, [&h](std::span<const std::uint8_t> part) { h.update(part); });
  return h.digest();
}

}  // namespace zelto::lume_peer_store::live_query
