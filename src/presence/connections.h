// A peer's direct connections as its multihop presence document carries them (the binary field
// "c"): per neighbour network id, the neighbour's key and one slot per transport kind.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "base/peer_pubkey.h"
#include "presence/types.h"

namespace zelto::presence {

// One transport towards one neighbour.
struct ConnectionInfo {
  // Wall-clock milliseconds: the earliest `connected` stamp of that transport's live connections.
  std::uint64_t u = 0;
  std::uint32_t m = kMtu;
  // One of the transport's connections carries the elected virtual connection.
  bool e = false;

  static constexpr std::uint32_t kMtu = 2048;
  friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

// The slots in their wire order. `l` is never written and reads as Bluetooth; `h` holds a
// neighbour that is the cloud sync backend, whatever its transport.
enum class Slot : std::uint8_t { g = 0, l, w, t, a, h, m };
inline constexpr std::size_t kSlotCount = 7;
// The one-letter wire key of a slot.
char slot_key(Slot s) noexcept;
// The slot a connection of a transport kind is written into (never `l` or `h`).
Slot slot_of(Transport t) noexcept;
// How the graph shows a slot: `h` shows no connection.
std::optional<Transport> slot_transport(Slot s) noexcept;

struct PeerConnections {
  base::PeerPubkey p;
  std::array<std::optional<ConnectionInfo>, kSlotCount> slots{};

  std::optional<ConnectionInfo>& slot(Slot s) { return slots[static_cast<std::size_t>(s)]; }
  const std::optional<ConnectionInfo>& slot(Slot s) const { return slots[static_cast<std::size_t>(s)]; }
  friend bool operator==(const PeerConnections&, const PeerConnections&) = default;
};

// Neighbour network id -> its connections, ascending.
struct Connections {
  std::map<std::uint32_t, PeerConnections> peers;

  // The CBOR bytes: shortest integers, definite lengths, absent slots left out.
  std::vector<std::uint8_t> as_cbor() const;
  // A missing "p", "u" or "m", a repeated key or a wrong type fails; a null slot is absent and
  // unknown keys are skipped.
  static std::expected<Connections, Error> new_from_cbor(std::span<const std::uint8_t> bytes);
  friend bool operator==(const Connections&, const Connections&) = default;
};

}  // namespace zelto::presence
