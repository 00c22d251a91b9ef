/*
 * Builds two peers on one virtual clock and carries a test's requests through to their end. A
 * helper hands a peer's task to run, or repeats a check through pump_until, and the clock moves
 * while it waits. The peers listen from the start, but no link exists until connect dials one.
 */
#include "network/pair.h"

#include <cstdlib>
#include <string>

namespace zelto::network_testing {

std::uint64_t bulk_bytes() {
  if (const char* mib = std::getenv("ZELTO_NETWORK_BULK_MIB")) return std::stoull(mib) << 20;
  return std::uint64_t{ZELTO_NETWORK_BULK_MIB_DEFAULT} << 20;
}

Pair::Pair(IdentityKind kind, bool same_key) {
  // The virtual wall clock starts at the epoch, before every certificate's validity: move it to
  // the real date first, while nothing waits on it.
  vt.advance(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()));
  PeerConfig ca;
  ca.kind = kind;
  ca.device_name = "a";
  ca.dir = dir_a.path();
  PeerConfig cb = ca;
  cb.device_name = "b";
  cb.dir = dir_b.path();
  if (kind == IdentityKind::SharedKey) {
    // cb was copied before any key existed, so both configurations get theirs here.
    ca.shared_key = new_shared_key();
    cb.shared_key = same_key ? ca.shared_key : new_shared_key();
  }
  a = run(Peer::open(vt.handle(), ca));
  b = run(Peer::open(vt.handle(), cb));
  a_at = run(a->listen());
  b_at = run(b->listen());
}

// A Peer panics if destroyed without its shutdown, so both end here, while the clock can still run
// their tasks.
Pair::~Pair() {
  if (a) run(a->shutdown());
  if (b) run(b->shutdown());
  vt.run_until_idle();
}

bool Pair::virtually_connected() {
  auto ab = run(a->virtual_conn(b->key()));
  auto ba = run(b->virtual_conn(a->key()));
  return ab && ba;
}

bool Pair::connect(Peer& from, Peer& to, std::optional<boost::asio::ip::tcp::endpoint> via) {
  const auto before_from = established(from);
  from.add_peer(via ? *via : (&to == a.get() ? *a_at : *b_at), to.discovery_announce());
  // The new peer travels through a queue; without this turn connect_all could find nobody to dial.
  vt.run_until_idle();
  if (run(from.connect_all()) == 0) return false;
  return pump_until([&] {
    // Counted against the earlier links: with one already up, two are needed.
    return run(from.established()) > before_from && run(from.virtual_conn(to.key())) && run(to.virtual_conn(from.key()));
  });
}

std::optional<std::pair<channels::Channel, channels::Channel>> Pair::open_channel(Peer& from, Peer& to) {
  auto opened = run(from.channels()->open_channel(kTestServiceId, to.key()));
  if (!opened) {
    ADD_FAILURE() << "open: " << opened.error().debug();
    return std::nullopt;
  }
  auto other = run(to.service()->next(), std::chrono::seconds(30));
  if (!other) return std::nullopt;
  return std::make_pair(std::move(*opened), std::move(*other));
}

}  // namespace zelto::network_testing
