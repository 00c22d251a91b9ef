// Tests and benchmarks only: revocation entries written and signed in-process, as an issuing
// authority writes them (this side only ever reads them). Free of the test framework, so that
// the benchmarks use the same writer.
#pragma once

#include <cstdint>
#include <vector>

#include "auth/keys/peer_key.h"
#include "auth/revocation/protocol.h"
#include "cbor/writer.h"

namespace zelto::auth::revocation::testing {

// The CBOR map of an entry, keys in declaration order; "c" only when the commit id is not 0.
inline std::vector<std::uint8_t> encode_payload(const RevocationEntry& e) {
  std::vector<std::uint8_t> out;
  cbor::Writer w(out);
  w.map(e.gp_commit_id != 0 ? 5 : 4);
  w.text("i");
  w.text(e.revocation_id);
  w.text("f");
  w.text(e.filter);
  w.text("r");
  w.text(e.reason);
  w.text("t");
  w.text(format_date_time(e.created_at));
  if (e.gp_commit_id != 0) {
    w.text("c");
    w.u64(e.gp_commit_id);
  }
  return out;
}

inline SignedRevocationEntry sign_with(const keys::LocalPeerKey& key, std::vector<std::uint8_t> payload) {
  auto signature = key.sign(kRevocationPurpose, payload);
  return SignedRevocationEntry{std::move(payload), std::vector<std::uint8_t>(signature.begin(), signature.end()),
                               key.public_key()};
}

inline SignedRevocationEntry sign_entry(const keys::LocalPeerKey& key, const RevocationEntry& e) {
  return sign_with(key, encode_payload(e));
}

}  // namespace zelto::auth::revocation::testing
