#include "transport_ble/gatt_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "time/backend.h"
#include "time/generic.h"
#include "time/virtual_time.h"
#include "transport_ble/streams.h"
#include "transport_ble/test_support.h"

namespace zelto::transport_ble {
namespace {

using transport_ble::testing::random_bytes;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Two GATT links joined by an in-memory radio on the virtual clock. Each direction holds at most
// `capacity` writes in flight: a write that fills it is taken with a ready event to come, one
// beyond it is refused with one. Every write arrives after `latency`, unless lost. Fragments of one
// message written at the same instant may arrive in any order among themselves; the link never
// moves a write ahead of one made earlier, nor a fragment into another message.
class Air {
 public:
  struct Options {
    std::uint32_t mtu = 20;
    double loss = 0;
    std::size_t capacity = 4;
    time::Duration latency = 5ms;
    bool reorder = false;
    std::uint32_t seed = 1;
  };
  // Whether the write is lost, besides the random loss: (direction, type, bytes).
  using Drop = std::function<bool(int, SendType, const Bytes&)>;

  Air(time::VirtualTime& vt, Options options, Drop drop = {})
      : vt_(vt), options_(options), drop_(std::move(drop)), rng_(options.seed) {
    for (int side = 0; side < 2; ++side) {
      links_[side] = GattLink::create(
          GattLinkConfig{"transport_ble_test_retransmit_delay", "sender protocol error", "receiver protocol error",
                         "zelto_transport_ble::test", true},
          std::make_shared<End>(*this, side), utils::TaskExecutor(vt.handle()));
    }
    connect();
  }

  void connect() {
    up_ = true;
    for (auto& link : links_) {
      link->connected();
      link->mtu_updated(options_.mtu);
    }
  }

  GattLink& link(int side) { return *links_[side]; }
  const std::shared_ptr<GattLink>& shared(int side) { return links_[side]; }
  // The writes of one direction (0: from side 0 to side 1), lost ones included.
  const std::vector<std::pair<SendType, Bytes>>& written(int direction) const { return written_[direction]; }
  std::size_t longest_write() const { return longest_; }
  int disconnects() const { return disconnects_; }
  time::Instant disconnected_at() const { return disconnected_at_; }

 private:
  struct End final : GattRadio {
    End(Air& air, int side) : air(air), side(side) {}
    GattSendResult write(SendType type, std::span<const std::uint8_t> bytes) override {
      return air.write(side, type, Bytes(bytes.begin(), bytes.end()));
    }
    void disconnect() override { air.disconnect(); }
    Air& air;
    int side;
  };
  struct InFlight {
    SendType type;
    Bytes bytes;
    bool lost;
  };
  struct Direction {
    std::map<time::Instant, std::vector<InFlight>> queue;
    std::size_t in_flight = 0;
    bool ready_owed = false;
  };

  GattSendResult write(int direction, SendType type, Bytes bytes) {
    if (!up_) return {false, false};
    auto& d = directions_[direction];
    if (d.in_flight >= options_.capacity) {
      d.ready_owed = true;
      return {false, true};
    }
    longest_ = std::max(longest_, bytes.size());
    written_[direction].emplace_back(type, bytes);
    const bool lost = std::bernoulli_distribution(options_.loss)(rng_) || (drop_ && drop_(direction, type, bytes));
    ++d.in_flight;
    const bool full = d.in_flight == options_.capacity;
    if (full) d.ready_owed = true;
    const time::Instant due = vt_.now() + options_.latency;
    auto [slot, fresh] = d.queue.try_emplace(due);
    slot->second.push_back(InFlight{type, std::move(bytes), lost});
    if (fresh) vt_.spawn("air_delivery", deliver(direction, due));
    return {true, full};
  }

  runtime::Task<void> deliver(int direction, time::Instant due) {
    auto delay = time::delay_until(due);
    co_await delay.wait();
    auto& d = directions_[direction];
    auto node = d.queue.extract(due);
    if (node.empty()) co_return;
    auto batch = std::move(node.mapped());
    if (options_.reorder) shuffle_within_messages(batch);
    GattLink& to = *links_[1 - direction];
    GattLink& from = *links_[direction];
    for (auto& w : batch) {
      --d.in_flight;
      if (up_ && !w.lost) to.received(w.type, w.bytes);
    }
    if (d.ready_owed && d.in_flight < options_.capacity && up_) {
      d.ready_owed = false;
      from.ready_to_send();
    }
  }

  // Writes of one instant may hold the end of one message and the start of the next; only the
  // fragments of one message trade places (each run from a first fragment to the next).
  void shuffle_within_messages(std::vector<InFlight>& batch) {
    auto begin = batch.begin();
    while (begin != batch.end()) {
      auto end = std::find_if(begin + 1, batch.end(), [](const InFlight& w) {
        return w.type == SendType::Data && !w.bytes.empty() && w.bytes[0] == 0;
      });
      std::shuffle(begin, end, rng_);
      begin = end;
    }
  }

  void disconnect() {
    if (!up_) return;
    up_ = false;
    ++disconnects_;
    disconnected_at_ = vt_.now();
    for (auto& d : directions_) d = Direction{};
    vt_.spawn("air_disconnect", announce_disconnect());
  }

  runtime::Task<void> announce_disconnect() {
    auto delay = time::delay_for(options_.latency);
    co_await delay.wait();
    for (auto& link : links_) link->disconnected();
  }

  time::VirtualTime& vt_;
  Options options_;
  Drop drop_;
  std::mt19937 rng_;
  bool up_ = false;
  std::array<std::shared_ptr<GattLink>, 2> links_;
  std::array<Direction, 2> directions_;
  std::array<std::vector<std::pair<SendType, Bytes>>, 2> written_;
  std::size_t longest_ = 0;
  int disconnects_ = 0;
  time::Instant disconnected_at_;
};

// Writes `data` in writes of at most `chunk` bytes; the link may take less of each.
runtime::Task<bool> write_stream(std::shared_ptr<GattLink> link, Bytes data, std::size_t chunk) {
  std::size_t offset = 0;
  while (offset < data.size()) {
    const std::size_t len = std::min(chunk, data.size() - offset);
    Bytes piece(data.begin() + static_cast<std::ptrdiff_t>(offset),
                data.begin() + static_cast<std::ptrdiff_t>(offset + len));
    auto op = link->write(std::move(piece));
    const auto taken = co_await std::move(op);
    if (!taken || *taken == 0) co_return false;
    offset += *taken;
  }
  co_return true;
}

runtime::Task<Bytes> read_stream(std::shared_ptr<GattLink> link, std::size_t len) {
  Bytes out;
  while (out.size() < len) {
    auto op = link->read();
    auto message = co_await std::move(op);
    if (!message) break;
    out.insert(out.end(), message->begin(), message->end());
  }
  co_return out;
}

struct Exchange {
  bool written[2] = {false, false};
  Bytes read[2];
};

// Both sides write their stream and read the other's, within `limit` of virtual time.
Exchange exchange(time::VirtualTime& vt, Air& air, const Bytes (&streams)[2], std::size_t chunk,
                  time::Duration limit) {
  auto both = [&]() -> runtime::Task<Exchange> {
    auto w0 = vt.spawn("writer_0", write_stream(air.shared(0), streams[0], chunk));
    auto w1 = vt.spawn("writer_1", write_stream(air.shared(1), streams[1], chunk));
    auto r1 = vt.spawn("reader_1", read_stream(air.shared(1), streams[0].size()));
    auto r0 = vt.spawn("reader_0", read_stream(air.shared(0), streams[1].size()));
    Exchange out;
    auto j0 = co_await w0.join();
    auto j1 = co_await w1.join();
    auto k0 = co_await r0.join();
    auto k1 = co_await r1.join();
    out.written[0] = j0 && *j0;
    out.written[1] = j1 && *j1;
    if (k0) out.read[0] = std::move(*k0);
    if (k1) out.read[1] = std::move(*k1);
    co_return out;
  };
  auto result = vt.run(time::timeout(limit, both()));
  EXPECT_TRUE(result.has_value()) << "the exchange did not end within the limit";
  return result ? std::move(*result) : Exchange{};
}

// A message that comes to no bytes (a first fragment with nothing after its header) is not the
// end of the stream: the stream's read goes on to the next message.
TEST(GattStream, AnEmptyMessageIsNotReadAsTheEndOfTheStream) {
  time::VirtualTime vt;
  struct Accepting final : GattRadio {
    GattSendResult write(SendType, std::span<const std::uint8_t>) override { return {true, false}; }
    void disconnect() override {}
  };
  auto link = GattLink::create(GattLinkConfig{"transport_ble_test_retransmit_delay", "sender protocol error",
                                              "receiver protocol error", "zelto_transport_ble::test", true},
                               std::make_shared<Accepting>(), utils::TaskExecutor(vt.handle()));
  link->connected();
  link->mtu_updated(20);
  link->received(SendType::Data, Bytes{0x00, 0x00, 0x00});
  link->received(SendType::Data, Bytes{0x00, 0x00, 0x01, 'h', 'i'});
  GattStream stream(link);
  Bytes buf(8);
  auto read = vt.run(time::timeout(1min, stream.read(buf)));
  ASSERT_TRUE(read.has_value()) << "the read did not end";
  ASSERT_TRUE(read->has_value());
  ASSERT_EQ(**read, 2u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 2), (Bytes{'h', 'i'}));
}

TEST(GattLink, CarriesStreamsBothWaysOverALossyRadio) {
  struct Case {
    const char* what;
    Air::Options options;
    std::size_t stream;
    std::size_t chunk;
  };
  const Case cases[] = {
      // Writes longer than the largest message are cut; the writer goes on with the rest.
      {"MTU 20, writes beyond the largest message", {.mtu = 20, .capacity = 4, .reorder = true}, 20000, 6000},
      {"MTU 512, one write in flight", {.mtu = 512, .capacity = 1}, 300000, 140000},
      // More than 256 messages: the one-byte message ids wrap on both sides.
      {"MTU 20, ids wrap", {.mtu = 20, .capacity = 2}, 17 * 600, 17},
      {"MTU 20, 2% lost, reordered", {.mtu = 20, .loss = 0.02, .capacity = 2, .reorder = true, .seed = 7}, 6000, 150},
      {"MTU 185, 5% lost, reordered", {.mtu = 185, .loss = 0.05, .capacity = 8, .reorder = true, .seed = 9}, 20000,
       500},
      {"MTU 512, 5% lost", {.mtu = 512, .loss = 0.05, .capacity = 3, .seed = 11}, 20000, 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    time::VirtualTime vt;
    Air air(vt, c.options);
    const Bytes streams[2] = {random_bytes(c.stream, 1), random_bytes(c.stream, 2)};
    auto done = exchange(vt, air, streams, c.chunk, 10min);
    EXPECT_TRUE(done.written[0]);
    EXPECT_TRUE(done.written[1]);
    EXPECT_TRUE(done.read[1] == streams[0]) << done.read[1].size() << " of " << streams[0].size();
    EXPECT_TRUE(done.read[0] == streams[1]) << done.read[0].size() << " of " << streams[1].size();
    EXPECT_LE(air.longest_write(), c.options.mtu);
    EXPECT_EQ(air.disconnects(), 0);
    // The last acknowledgement is on its way when the reader has the last message.
    vt.advance(c.options.latency);
    EXPECT_EQ(air.link(0).sender_state(), ReliableSender::State::Idle);
    EXPECT_EQ(air.link(1).receiver_state(), ReliableReceiver::State::Receiving);
  }
}

// The first fragment's message id (byte 2) of every data write of a direction.
std::vector<std::uint8_t> first_fragment_ids(const Air& air, int direction) {
  std::vector<std::uint8_t> ids;
  for (const auto& [type, bytes] : air.written(direction)) {
    if (type == SendType::Data && bytes.size() >= 3 && bytes[0] == 0) ids.push_back(bytes[2]);
  }
  return ids;
}

TEST(GattLink, WithoutAcknowledgementsAMessageGoesFiveTimesThenTheLinkIsDropped) {
  time::VirtualTime vt;
  bool acks_lost = true;
  Air air(vt, {.mtu = 20}, [&](int direction, SendType type, const Bytes&) {
    return acks_lost && direction == 1 && type == SendType::Control;
  });
  const time::Instant start = vt.now();
  const Bytes message = random_bytes(50, 3);  // three fragments
  auto delivered = vt.spawn("reader", read_stream(air.shared(1), 1000));
  auto written = vt.run(time::timeout(1min, write_stream(air.shared(0), message, 100)));
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(*written);
  // The acknowledgement timer runs out five times; the fifth ends the link.
  vt.run(time::timeout(1min, [&]() -> runtime::Task<void> {
    for (int i = 0; i < 100 && air.link(0).is_connected(); ++i) {
      auto d = time::delay_for(100ms);
      co_await d.wait();
    }
  }()));
  EXPECT_EQ(air.disconnects(), 1);
  EXPECT_EQ(air.disconnected_at() - start, 5 * kRetransmitDelay);
  EXPECT_EQ(first_fragment_ids(air, 0), (std::vector<std::uint8_t>(5, 0)));
  // The receiver took the message once and acknowledged every copy with its id.
  std::size_t acks = 0;
  for (const auto& [type, bytes] : air.written(1)) {
    EXPECT_EQ(type, SendType::Control);
    EXPECT_EQ(bytes, (Bytes{0x01, 0x00}));
    ++acks;
  }
  EXPECT_EQ(acks, 5u);
  vt.run_until_idle();
  auto got = vt.run(delivered.join());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, message) << "the read ends with the connection, after the one copy";
  EXPECT_FALSE(vt.run(air.link(0).write(Bytes{1, 2, 3})).has_value()) << "the connection has ended";

  // The link comes back: both sides start again at message id 0.
  acks_lost = false;
  air.connect();
  const Bytes streams[2] = {random_bytes(100, 4), random_bytes(100, 5)};
  auto done = exchange(vt, air, streams, 100, 1min);
  EXPECT_TRUE(done.read[1] == streams[0]);
  EXPECT_TRUE(done.read[0] == streams[1]);
  EXPECT_EQ(first_fragment_ids(air, 0).back(), 0);
  EXPECT_EQ(first_fragment_ids(air, 1), (std::vector<std::uint8_t>{0}));
}

}  // namespace
}  // namespace zelto::transport_ble
