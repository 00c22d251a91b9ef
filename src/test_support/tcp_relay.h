#pragma once
// A TCP relay on loopback for tests that need a link that misbehaves: it accepts connections on
// a loopback port of its own and forwards each, byte for byte, to a target, on a thread of its
// own, while the test cuts, stalls, corrupts, slows or half-opens the links it carries.
//
// The kernel's traffic control is not available everywhere the tests run; a relay in the process
// gives every test the same faults, exactly when it asks for them.
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace zelto::test_support {

// The two ends of a relayed connection: the one that dialled the relay and the target it is
// forwarded to.
enum class RelaySide : std::uint8_t { Client, Target };

// Which way bytes travel.
enum class RelayDirection : std::uint8_t { ToTarget, ToClient };

class TcpRelay {
 public:
  // Listens on `listen_address` (a loopback address; port chosen by the kernel) and forwards
  // every accepted connection to `target`. A connection whose target cannot be reached is reset.
  explicit TcpRelay(boost::asio::ip::tcp::endpoint target,
                    boost::asio::ip::address listen_address = boost::asio::ip::address_v4::loopback());
  // Resets every connection it still carries and stops its thread.
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // Where to dial the relay.
  boost::asio::ip::tcp::endpoint endpoint() const;
  std::uint16_t port() const { return endpoint().port(); }

  // Resets both ends of every connection now, as a link that drops would.
  void cut();
  // While refusing, a new connection is reset as soon as it is accepted (the link stays down).
  void set_refusing(bool refusing);
  // While stalled nothing is read from either end of any connection, so the senders' buffers fill
  // and their writes wait; sockets stay open and the bytes already read are forwarded later.
  void set_stalled(bool stalled);
  // Flips every bit of one byte: the byte that is `after` bytes further on in `direction` than
  // what the relay has forwarded that way so far, over all its connections.
  void corrupt_one_byte(RelayDirection direction, std::uint64_t after);
  // Bytes per second in each direction of each connection (nothing: as fast as it goes).
  void set_rate(std::optional<std::size_t> bytes_per_second);
  // Every connection now carried becomes half-open: the end `closed` is reset, the other end is
  // left open and hears nothing more, not even an end, while what it sends is read and dropped,
  // as when a peer vanishes without a word.
  void half_open(RelaySide closed);

  // Connections accepted so far, and those still carried.
  std::size_t accepted() const;
  std::size_t open_connections() const;
  // Bytes forwarded in `direction`, and bytes read and dropped from half-open ends.
  std::uint64_t forwarded(RelayDirection direction) const;
  std::uint64_t dropped() const;
  // (test_support::eventually waits for what the relay's thread does in its own time.)

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zelto::test_support
