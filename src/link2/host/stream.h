#pragma once
// An open data stream as the host holds it (through `host_reference`). The stream itself lives in its connection's task; this
// object posts sends there and shares two small cells with it: the close-callback list (present
// while the stream is open) and the size cell (the link's frame budget: 4294967295 for reliable
// streams, the connection's current maximum datagram size for unreliable ones).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "link2/host/commands.h"
#include "link2/host/datastreams.h"
#include "link2/host/send_handle.h"

namespace zelto::link2::host {

using SizeCell = std::shared_ptr<std::atomic<std::uint64_t>>;
// What one reliable message may take: below what a receiver buffers for one frame, with room for
// compression that grows an incompressible message (at most 1/255 and a few bytes).
inline constexpr std::uint64_t kReliableFrameBudget = std::uint64_t{63} << 20;
SizeCell make_size_cell(std::uint64_t initial);

class StreamCloseCallbacks {
 public:
  // Appends the callback while open; on a closed stream calls it at once with ClosedByRemote and
  // releases it.
  void add(CloseCallback callback);
  // Takes the list, calls each callback in registration order with `status` and releases it.
  // Answers whether the list had already been taken (a second close calls nothing).
  bool close(StreamStatus status);
  bool is_open() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::vector<CloseCallback>> list_{std::in_place};
};

class ConcreteStream final : public IStream {
 public:
  static constexpr std::string_view kTypeName = "zelto_link2::host::ConcreteStream";

  ConcreteStream(std::uint64_t id, CommandSender commands, base::PeerPubkey peer, Topic topic,
                 SizeCell size, Reliability reliability);

  base::PeerPubkey peer_pubkey() const override { return peer_; }
  std::shared_ptr<const LinkPeer> link_peer() const override { return link_peer_; }
  // Set once, before the stream is handed out.
  void set_link_peer(std::shared_ptr<const LinkPeer> peer) { link_peer_ = std::move(peer); }
  Topic topic() const override { return topic_; }
  std::shared_ptr<ISendHandle> send(Payload payload) override;
  StreamStatus current_status() const override;
  void add_on_close(CloseCallback callback) override { close_callbacks_.add(std::move(callback)); }
  std::uint64_t max_send_size() const override;
  std::uint64_t type_id() const override;

  // The link's side.
  std::shared_ptr<ConcreteSendHandle> send_concrete(Payload payload);
  std::uint64_t id() const { return id_; }
  Reliability reliability() const { return reliability_; }
  const SizeCell& size_cell() const { return size_; }
  const CommandSender& commands() const { return commands_; }
  StreamCloseCallbacks& close_callbacks() { return close_callbacks_; }
  bool close(StreamStatus status) { return close_callbacks_.close(status); }
  bool is_open() const { return close_callbacks_.is_open(); }
  // "ConcreteStream { peer: .., topic: .., reliability: .., id: .., status: .. }"
  std::string debug() const;

 private:
  std::uint64_t id_;
  CommandSender commands_;
  StreamCloseCallbacks close_callbacks_;
  base::PeerPubkey peer_;
  Topic topic_;
  SizeCell size_;
  Reliability reliability_;
  std::shared_ptr<const LinkPeer> link_peer_;
};

// What a host holds of an open stream: references of their own over `stream`, so that the link's
// own reference does not keep the stream open. When the host lets go of the last of them, a stream
// still open is closed as the host's own close (the peer hears it closed by the remote).
std::shared_ptr<IStream> host_reference(std::shared_ptr<ConcreteStream> stream);

// Asks the connection to close the stream as closed locally; nothing once it has closed.
bool post_close(const ConcreteStream& stream);

// The largest payload one send may carry for frame budget `budget`: an unreliable stream first
// leaves room for its id's BEV64 prefix; then room for the frame's type byte and length.
std::uint64_t max_send_size_for(std::uint64_t budget, Reliability reliability, std::uint64_t id);

}  // namespace zelto::link2::host
