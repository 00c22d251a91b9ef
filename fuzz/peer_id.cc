// Peer ids and keys from text (configuration, hosts, logs read back) and base64url: a text
// that parses is the key's text form exactly, and a key's text form parses back to it.
#include "base/base64url.h"
#include "harness.h"
#include "types/ids/peer_id.h"

ZELTO_FUZZ_TARGET(peer_id) {
  using namespace zelto;
  auto text = fuzz::text(data, size);
  if (auto id = types::PeerId::parse(text)) {
    FUZZ_CHECK(id->key.to_string() == text);
    (void)id->debug();
    auto prefix = id->key.prefix_string();
    FUZZ_CHECK(text.starts_with(prefix));
  }
  if (auto b = base::base64url_decode(text)) {
    auto enc = base::base64url_encode(*b);
    auto again = base::base64url_decode(enc);
    FUZZ_CHECK(again.has_value() && *again == *b);
    auto key = base::PeerPubkey::from_bytes(*b);
    auto parsed = base::PeerPubkey::parse(key.to_string());
    FUZZ_CHECK_MSG(parsed.has_value(), key.to_string());
    FUZZ_CHECK(*parsed == key);
  }
  return 0;
}
