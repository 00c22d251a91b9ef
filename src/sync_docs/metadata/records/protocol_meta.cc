/*
 * Stores and loads the single record holding the protocol version and the local and remote flag
 * names, and converts between that raw form and the validated protocol types. Flags are kept as
 * text and the version as a plain number, so decoding does not depend on this build knowing them.
 * Checking is a separate step, done through the validate functions after loading.
 */
#include "sync_docs/metadata/records/protocol_meta.h"

#include "sync_docs/metadata/database/map_record.h"
#include "sync_docs/metadata/database/paths.h"

namespace zelto::sync_docs::metadata {
namespace {

// Encoding and decoding share this table, so their keys cannot drift apart. An empty flag list is
// left out of the map, while the version has no such rule.
constexpr auto protocol_meta_fields() {
  using cbor::field;
  return cbor::record("ProtocolMeta", field("version", &ProtocolMeta::version),
                      field("local_flags", &ProtocolMeta::local_flags).omit_if_empty(),
                      field("remote_flags", &ProtocolMeta::remote_flags).omit_if_empty());
}

std::vector<UnvalidatedProtocolFlag> names_of(const protocol::ProtocolFlags& flags) {
  std::vector<UnvalidatedProtocolFlag> out;
  for (auto f : flags) out.push_back(UnvalidatedProtocolFlag{std::string(protocol::name(f))});
  return out;
}

}  // namespace

void cbor_encode(cbor::Writer& w, const UnvalidatedProtocolFlag& v) { w.text(v.name); }
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, UnvalidatedProtocolFlag& v) {
  return cbor::decode(r, head, v.name);
}
std::ostream& operator<<(std::ostream& os, const UnvalidatedProtocolFlag& f) { return os << f.name; }

// An unknown name comes back as the error, so the caller can tell which flag was rejected.
std::expected<protocol::ProtocolFlag, UnvalidatedProtocolFlag> validate(const UnvalidatedProtocolFlag& flag) {
  if (auto f = protocol::protocol_flag_from_name(flag.name)) return *f;
  return std::unexpected(flag);
}

std::expected<protocol::ProtocolVersion, std::uint64_t> validate_protocol_version(std::uint64_t version) {
  return protocol::protocol_version_from_number(version);
}

ProtocolMeta ProtocolMeta::from_validated(protocol::ProtocolVersion version, const protocol::ProtocolFlags& local,
                                          const protocol::ProtocolFlags& remote) {
  return ProtocolMeta{protocol::number(version), names_of(local), names_of(remote)};
}

void cbor_encode(cbor::Writer& w, const ProtocolMeta& v) { encode_map_record(w, v, protocol_meta_fields()); }
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, ProtocolMeta& v) {
  return decode_map_record(r, head, v, protocol_meta_fields());
}

// A missing record is a success holding an empty optional; read and decode failures are errors.
// The version and flag names are returned unchecked.
runtime::Task<MetadataResult<std::optional<ProtocolMeta>>> get_protocol_meta(Transaction& txn) {
  auto raw = co_await get_single_raw(txn, paths::kProtocolMeta);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  if (!*raw) co_return std::optional<ProtocolMeta>();
  auto decoded = cbor::from_bytes<ProtocolMeta>(**raw);
  if (!decoded) co_return std::unexpected(MetadataError::deserialization(std::move(decoded.error())));
  co_return std::optional<ProtocolMeta>(std::move(*decoded));
}

// Uses the same path as the getter.
runtime::Task<MetadataResult<void>> set_protocol_meta(Transaction& txn, const ProtocolMeta& record) {
  co_return co_await put_single(txn, paths::kProtocolMeta, record);
}

}  // namespace zelto::sync_docs::metadata
