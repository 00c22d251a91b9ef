#pragma once
// What was negotiated with the remote peer (["p"]), kept in a form that tolerates versions and
// flags this build does not know: reading never fails on them, validating does.
//
//   {"version": n | null, "local_flags": [name...], "remote_flags": [name...]}
// "version" always written (null when none), each flag list only when not empty.
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cbor/codec.h"
#include "runtime/task.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/protocol/version.h"

namespace zelto::sync_docs::metadata {

// A flag by its stored name; displays as that text.
struct UnvalidatedProtocolFlag {
  std::string name;
  friend bool operator==(const UnvalidatedProtocolFlag&, const UnvalidatedProtocolFlag&) = default;
};
void cbor_encode(cbor::Writer& w, const UnvalidatedProtocolFlag& v);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, UnvalidatedProtocolFlag& v);
std::ostream& operator<<(std::ostream& os, const UnvalidatedProtocolFlag& f);

// A name this build does not know fails with the unvalidated flag.
std::expected<protocol::ProtocolFlag, UnvalidatedProtocolFlag> validate(const UnvalidatedProtocolFlag& flag);
// 13 to 27; any other number fails with the number.
std::expected<protocol::ProtocolVersion, std::uint64_t> validate_protocol_version(std::uint64_t version);

struct ProtocolMeta {
  std::optional<std::uint64_t> version;
  std::vector<UnvalidatedProtocolFlag> local_flags;
  std::vector<UnvalidatedProtocolFlag> remote_flags;

  static ProtocolMeta from_validated(protocol::ProtocolVersion version, const protocol::ProtocolFlags& local,
                                     const protocol::ProtocolFlags& remote);
  friend bool operator==(const ProtocolMeta&, const ProtocolMeta&) = default;
};
void cbor_encode(cbor::Writer& w, const ProtocolMeta& v);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, ProtocolMeta& v);

runtime::Task<MetadataResult<std::optional<ProtocolMeta>>> get_protocol_meta(Transaction& txn);
runtime::Task<MetadataResult<void>> set_protocol_meta(Transaction& txn, const ProtocolMeta& record);

}  // namespace zelto::sync_docs::metadata
