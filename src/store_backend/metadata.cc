/*
 * Turns paths into ordered table keys and back, and runs the untyped Metadata operations on those
 * keys. join_path builds the keys, and the MetadataRange makers extend them into the bounds that
 * range reads and deletes use. Backend failures come back wrapped in MetadataError; nothing is
 * retried or rolled back here, so the caller decides what becomes of its transaction.
 */
#include "store_backend/metadata.h"

#include "logging/panic.h"
#include "ordkey/de.h"
#include "ordkey/se.h"

namespace zelto::store_backend {

// inner_ holds one alternative, so where backend_error gives null, cbor_error does not.
std::string MetadataError::message() const {
  if (auto* b = backend_error()) return b->message();
  return cbor_error()->message;
}

std::string MetadataError::debug() const {
  // The kind decides, since Serialization and Deserialization wrap the same error type.
  switch (kind_) {
    case Kind::Backend:
      return "Backend(" + backend_error()->debug() + ")";
    case Kind::Serialization:
      return "Serialization(" + cbor_error()->debug_string() + ")";
    case Kind::Deserialization:
      return "Deserialization(" + cbor_error()->debug_string() + ")";
  }
  return {};
}

void cbor_encode(cbor::Writer& w, Unit) { w.null(); }

// The reader goes unused because a CBOR null has nothing after its head.
cbor::Result cbor_decode(cbor::Reader&, const cbor::Item& head, Unit&) {
  if (head.type != cbor::Type::Null) return std::unexpected(cbor::invalid_type(cbor::describe(head), "unit"));
  return {};
}

// Components {0x61} and {0x62} give 02 61 00 02 62 00; the terminators keep this apart from the
// single component {0x61, 0x62}, which gives 02 61 62 00.
Bytes join_path(const Path& path) {
  Bytes key;
  // Room for every component escaped at its worst, so the key is allocated once rather than
  // grown component by component: a key is made for every document a sync touches.
  std::size_t room = 0;
  for (auto c : path.components()) room += c.size() + c.size() / 2 + 2;
  key.reserve(room);
  ordkey::se::Serializer ser(key);
  for (auto c : path.components()) ser.serialize_bytes(c);
  return key;
}

std::optional<OwnedPath> parse_path(ByteView key) {
  OwnedPath out;
  ordkey::de::EscapePositions escapes;
  while (!key.empty()) {
    if (key[0] != ordkey::se::kBytes) return std::nullopt;
    // Drops the type byte; pop_until_terminator then takes the component off the front of key,
    // which is what ends the loop.
    key = key.subspan(1);
    auto part = ordkey::de::pop_until_terminator(key, escapes);
    if (!part) return std::nullopt;
    auto b = part->bytes();
    // Copied, so the returned path does not depend on the key's buffer.
    out.emplace_back(b.begin(), b.end());
  }
  return out;
}

namespace {
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
}  // namespace

// Folder {0x61} spans 02 61 00 up to 02 61 00 FF. Keys below it go on with 02 and fall inside,
// while a sibling component that starts 61 00 is escaped to 02 61 00 FF and falls outside.
MetadataRange MetadataRange::folder(const Path& folder) {
  auto j = join_path(folder);
  auto end = j;
  end.push_back(0xFF);
  return MetadataRange{std::move(j), std::move(end), folder.size()};
}

MetadataRange MetadataRange::folder_from(const Path& folder, const Path& sub) {
  auto j = join_path(folder);
  auto end = j;
  end.push_back(0xFF);
  // The depth stays the folder's, so items read from this range keep sub in their relative paths.
  return MetadataRange{concat(std::move(j), join_path(sub)), std::move(end), folder.size()};
}

MetadataRange MetadataRange::folder_up_to(const Path& folder, const Path& sub) {
  auto j = join_path(folder);
  // j is copied here because it is still needed as the start; an empty sub makes both bounds equal
  // and the range empty.
  auto end = concat(j, join_path(sub));
  return MetadataRange{std::move(j), std::move(end), folder.size()};
}

// Path holds views only, so the component bytes must stay alive until the task has built its key.
// A missing entry is a success with an empty optional, not an error.
runtime::Task<MetadataResult<std::optional<Bytes>>> Metadata::get_raw(ReadTransaction& txn, Path path) const {
  auto key = join_path(path);
  auto r = co_await txn.get(table_, key);
  if (!r) co_return std::unexpected(MetadataError::backend(std::move(r.error())));
  co_return std::move(*r);
}

runtime::Task<MetadataResult<void>> Metadata::put_raw(WriteTransaction& txn, Path path, ByteView bytes) const {
  auto key = join_path(path);
  auto r = co_await txn.put(table_, key, bytes, false);
  if (!r) co_return std::unexpected(MetadataError::backend(std::move(r.error())));
  co_return MetadataResult<void>();
}

runtime::Task<MetadataResult<bool>> Metadata::del_single(WriteTransaction& txn, Path path) const {
  auto key = join_path(path);
  auto r = co_await txn.del_key(table_, key);
  if (!r) co_return std::unexpected(MetadataError::backend(std::move(r.error())));
  co_return *r;
}

runtime::Task<MetadataResult<void>> Metadata::del_batch(WriteTransaction& txn, std::span<const OwnedPath> paths) const {
  // An empty list succeeds without calling the backend.
  if (paths.empty()) co_return MetadataResult<void>();
  std::vector<Bytes> keys;
  keys.reserve(paths.size());
  for (const auto& p : paths) keys.push_back(join_path(p));
  auto r = co_await txn.del_key_batch(table_, keys);
  if (!r) co_return std::unexpected(MetadataError::backend(std::move(r.error())));
  co_return MetadataResult<void>();
}

runtime::Task<MetadataResult<std::uint64_t>> Metadata::del_range(WriteTransaction& txn, MetadataRange range) const {
  auto r = co_await txn.del_range(table_, range.key_range(), std::nullopt, false);
  if (!r) co_return std::unexpected(MetadataError::backend(std::move(r.error())));
  co_return *r;
}

runtime::Task<MetadataResult<std::uint64_t>> Metadata::del_folder(WriteTransaction& txn, Path folder) const {
  // The root is cleared as a table, not as a range: a range ending at FF would leave out keys that
  // start with that byte.
  if (folder.empty()) {
    auto r = co_await txn.clear(table_);
    if (!r) co_return std::unexpected(MetadataError::backend(std::move(r.error())));
    co_return *r;
  }
  co_return co_await del_range(txn, MetadataRange::folder(folder));
}

runtime::Task<MetadataResult<void>> Metadata::clear(WriteTransaction& txn) const {
  auto r = co_await txn.clear(table_);
  if (!r) co_return std::unexpected(MetadataError::backend(std::move(r.error())));
  co_return MetadataResult<void>();
}

}  // namespace zelto::store_backend
