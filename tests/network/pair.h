// Two peers on the virtual clock, driven by the test thread: every handler that is ready runs,
// real sockets get their moment, and time moves on a millisecond whenever nothing is ready, so
// keep-alives and time-outs pass as the test lets them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "logging/panic.h"
#include "network/peers.h"
#include "test_support/temp_dir.h"
#include "time/test_pump.h"
#include "time/virtual_time.h"

namespace zelto::network_testing {

// How many bytes the bulk transfers move: a gibibyte in an optimised build without sanitizers,
// 16 MiB otherwise (the sanitizers make every byte some fifty times dearer), so CI stays fast.
// ZELTO_NETWORK_BULK_MIB overrides it.
std::uint64_t bulk_bytes();

class Pair {
 public:
  explicit Pair(IdentityKind kind = IdentityKind::SharedKey, bool same_key = true);
  ~Pair();

  // Steps the clock by `step` until `condition` holds or `limit` of virtual time passed; whether
  // it held. Bytes in flight on loopback reach the other socket at once; anything slower (the
  // relay's thread, the blocking pool) is waited for before virtual time moves on.
  template <class Condition>
  bool pump_until(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(60),
                  std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
    time::testing::PumpOptions o;
    o.clock = time::testing::Clock::Steps;
    o.step = step;
    o.limit = limit;
    o.keep_to_real = paced;
    o.wait = paced ? std::chrono::microseconds(1000) : std::chrono::microseconds(50);
    return time::testing::pump_until(vt, condition, o);
  }

  // Runs `task` to its end, stepping the clock; fails the test when it does not end in `limit`.
  template <class T>
  T run(runtime::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(600)) {
    auto h = vt.spawn("network_test_run", std::move(task));
    const bool ended = pump_until([&] { return h.is_finished(); }, limit);
    if (!ended) {
      h.abort();
      vt.run_until_idle();
      ADD_FAILURE() << "a task of the test did not end in time";
    }
    auto r = h.blocking_join();
    // Nothing to go on with: the task's result is what the test needs next.
    if (!r) zelto::panic("a task of a network test did not finish");
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  // Connects `from` to `to` (listening on loopback), through `via` when given, and waits until
  // both ends have the virtual connection; whether they got it.
  bool connect(Peer& from, Peer& to, std::optional<boost::asio::ip::tcp::endpoint> via = std::nullopt);
  // Opens a channel from `from` to the test service of `to`; both ends of it.
  std::optional<std::pair<channels::Channel, channels::Channel>> open_channel(Peer& from, Peer& to);
  // Whether both peers hold a virtual connection to each other.
  bool virtually_connected();
  std::size_t established(Peer& p) { return run(p.established()); }

  // Virtual time keeps to real time (a millisecond of each per idle turn): for a link whose pace
  // is real, such as the relay's slow link, so that keep-alives queued behind its bytes are not
  // judged late by a clock that ran ahead.
  bool paced = false;
  time::VirtualTime vt;
  test_support::TempDir dir_a{"network-a"};
  test_support::TempDir dir_b{"network-b"};
  std::unique_ptr<Peer> a;
  std::unique_ptr<Peer> b;
  std::optional<boost::asio::ip::tcp::endpoint> a_at;
  std::optional<boost::asio::ip::tcp::endpoint> b_at;
};

}  // namespace zelto::network_testing
