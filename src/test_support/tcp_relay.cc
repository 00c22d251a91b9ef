#include "test_support/tcp_relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zelto::test_support {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
// A slow link forwards about fifty slices a second, so its pace is even at any rate.
constexpr std::size_t kSlicesPerSecond = 50;

constexpr std::size_t index_of(RelayDirection d) { return d == RelayDirection::ToTarget ? 0 : 1; }

// One relayed connection. Touched only on the relay's thread.
struct Link {
  Link(tcp::socket c, asio::io_context& io)
      : client(std::move(c)), target(io), pace{asio::steady_timer(io), asio::steady_timer(io)} {}
  tcp::socket client;
  tcp::socket target;
  std::array<asio::steady_timer, 2> pace;
  bool closed = false;
  // The target was reached: until then a half-open request waits for it.
  bool connected = false;
  // Set once the link is half-open: the end that stays open.
  std::optional<RelaySide> kept;
  std::array<bool, 2> ended{false, false};

  tcp::socket& source(RelayDirection d) { return d == RelayDirection::ToTarget ? client : target; }
  tcp::socket& sink(RelayDirection d) { return d == RelayDirection::ToTarget ? target : client; }
  static RelaySide source_side(RelayDirection d) {
    return d == RelayDirection::ToTarget ? RelaySide::Client : RelaySide::Target;
  }
};

// A reset rather than an orderly end: what a dropped link looks like to the end.
void reset(tcp::socket& s) {
  boost::system::error_code ignored;
  if (!s.is_open()) return;
  s.set_option(asio::socket_base::linger(true, 0), ignored);
  s.close(ignored);
}

}  // namespace

struct TcpRelay::State : std::enable_shared_from_this<TcpRelay::State> {
  explicit State(tcp::endpoint t) : acceptor(io), target(t), gate(io), work(asio::make_work_guard(io)) {
    // Never expires: only a cancel wakes its waiters (setting an expiry would cancel them too).
    gate.expires_at(asio::steady_timer::time_point::max());
  }

  asio::io_context io;
  tcp::acceptor acceptor;
  tcp::endpoint target;
  tcp::endpoint local;
  // Waited on by the pumps of a stalled relay; cancelled to wake them.
  asio::steady_timer gate;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;

  // The relay thread's own.
  std::vector<std::shared_ptr<Link>> links;
  bool refusing = false;
  bool stalled = false;
  bool stopping = false;
  std::optional<std::size_t> rate;
  std::array<std::optional<std::uint64_t>, 2> corrupt_at;
  std::array<std::uint64_t, 2> read_so_far{0, 0};

  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> open{0};
  std::array<std::atomic<std::uint64_t>, 2> forwarded{};
  std::atomic<std::uint64_t> dropped{0};

  std::size_t slice_size() const { return std::clamp<std::size_t>(*rate / kSlicesPerSecond, 1, kBufferSize); }

  void close_link(const std::shared_ptr<Link>& link) {
    if (link->closed) return;
    link->closed = true;
    reset(link->client);
    reset(link->target);
    for (auto& t : link->pace) t.cancel();
    links.erase(std::remove(links.begin(), links.end(), link), links.end());
    open.fetch_sub(1);
  }

  // Runs `fn` on the relay's thread and waits until it has.
  template <class Fn>
  void on_relay(Fn fn) {
    std::promise<void> done;
    asio::post(io, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  asio::awaitable<void> wait_while_stalled(const std::shared_ptr<Link>& link) {
    // A half-open link's kept end is read (and dropped) stalled or not.
    while (stalled && !stopping && !link->closed && !link->kept) {
      co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<void> pump(std::shared_ptr<Link> link, RelayDirection d) {
    auto self = shared_from_this();
    const std::size_t i = index_of(d);
    std::vector<std::uint8_t> buf(kBufferSize);
    for (;;) {
      co_await wait_while_stalled(link);
      if (link->closed || stopping) co_return;
      const std::size_t want = rate ? slice_size() : buf.size();
      auto [ec, n] = co_await link->source(d).async_read_some(asio::buffer(buf.data(), want),
                                                               asio::as_tuple(asio::use_awaitable));
      if (link->closed) co_return;
      const bool from_kept = link->kept && *link->kept == Link::source_side(d);
      if (link->kept && !from_kept) co_return;  // the reset end: nothing more comes from it
      if (ec) {
        if (ec == asio::error::eof && !link->kept) {
          // An orderly end goes on to the other end; the other way may still carry bytes.
          boost::system::error_code ignored;
          link->sink(d).shutdown(tcp::socket::shutdown_send, ignored);
          link->ended[i] = true;
          if (link->ended[0] && link->ended[1]) close_link(link);
        } else {
          close_link(link);
        }
        co_return;
      }
      if (from_kept) {
        dropped.fetch_add(n);
        continue;
      }
      if (auto& at = corrupt_at[i]; at && *at >= read_so_far[i] && *at < read_so_far[i] + n) {
        buf[*at - read_so_far[i]] ^= 0xff;
        at.reset();
      }
      read_so_far[i] += n;
      // A slow link sends what it read in slices, each followed by its share of a second (a read
      // begun before the rate was set may have taken more than one slice).
      for (std::size_t sent = 0; sent < n;) {
        co_await wait_while_stalled(link);
        if (link->closed || stopping) co_return;
        if (link->kept) break;  // became half-open meanwhile: these bytes are lost with the link
        const std::size_t slice = rate ? std::min(n - sent, slice_size()) : n - sent;
        auto [wec, wn] = co_await asio::async_write(link->sink(d), asio::buffer(buf.data() + sent, slice),
                                                    asio::as_tuple(asio::use_awaitable));
        if (link->closed) co_return;
        if (wec) {
          if (link->kept) break;  // the reset end was being written; the kept one is still read
          close_link(link);
          co_return;
        }
        sent += wn;
        forwarded[i].fetch_add(wn);
        if (rate) {
          link->pace[i].expires_after(std::chrono::nanoseconds(wn * 1'000'000'000ull / *rate));
          co_await link->pace[i].async_wait(asio::as_tuple(asio::use_awaitable));
        }
      }
    }
  }

  asio::awaitable<void> relay(std::shared_ptr<Link> link) {
    auto self = shared_from_this();
    auto [ec] = co_await link->target.async_connect(target, asio::as_tuple(asio::use_awaitable));
    if (link->closed) co_return;
    if (ec) {
      close_link(link);
      co_return;
    }
    link->connected = true;
    if (link->kept) reset(*link->kept == RelaySide::Client ? link->target : link->client);
    boost::system::error_code ignored;
    link->client.set_option(tcp::no_delay(true), ignored);
    link->target.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(io, pump(link, RelayDirection::ToTarget), asio::detached);
    asio::co_spawn(io, pump(link, RelayDirection::ToClient), asio::detached);
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    asio::steady_timer pause(io);
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (stopping || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors and the like: try again a moment later.
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      accepted.fetch_add(1);
      if (refusing) {
        reset(socket);
        continue;
      }
      auto link = std::make_shared<Link>(std::move(socket), io);
      links.push_back(link);
      open.fetch_add(1);
      asio::co_spawn(io, relay(link), asio::detached);
    }
  }

  void stop() {
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    gate.cancel();
    auto all = links;
    for (auto& l : all) close_link(l);
    work.reset();
  }
};

TcpRelay::TcpRelay(tcp::endpoint target, asio::ip::address listen_address) : state_(std::make_shared<State>(target)) {
  tcp::endpoint at(listen_address, 0);
  state_->acceptor.open(at.protocol());
  state_->acceptor.set_option(asio::socket_base::reuse_address(true));
  state_->acceptor.bind(at);
  state_->acceptor.listen();
  state_->local = state_->acceptor.local_endpoint();
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  state_->thread = std::thread([s = state_.get()] {
    pthread_setname_np(pthread_self(), "tcp_relay");
    s->io.run();
  });
}

TcpRelay::~TcpRelay() {
  asio::post(state_->io, [s = state_.get()] { s->stop(); });
  // Every connection is closed and every wait cancelled, so the thread's loop runs out of work.
  state_->thread.join();
}

tcp::endpoint TcpRelay::endpoint() const { return state_->local; }

void TcpRelay::cut() {
  state_->on_relay([s = state_.get()] {
    auto all = s->links;
    for (auto& l : all) s->close_link(l);
  });
}

void TcpRelay::set_refusing(bool refusing) {
  state_->on_relay([s = state_.get(), refusing] { s->refusing = refusing; });
}

void TcpRelay::set_stalled(bool stalled) {
  state_->on_relay([s = state_.get(), stalled] {
    s->stalled = stalled;
    if (!stalled) s->gate.cancel();
  });
}

void TcpRelay::corrupt_one_byte(RelayDirection direction, std::uint64_t after) {
  state_->on_relay([s = state_.get(), direction, after] {
    const auto i = index_of(direction);
    s->corrupt_at[i] = s->read_so_far[i] + after;
  });
}

void TcpRelay::set_rate(std::optional<std::size_t> bytes_per_second) {
  if (bytes_per_second && *bytes_per_second == 0) throw std::invalid_argument("a relay's rate must be positive");
  state_->on_relay([s = state_.get(), bytes_per_second] { s->rate = bytes_per_second; });
}

void TcpRelay::half_open(RelaySide closed) {
  state_->on_relay([s = state_.get(), closed] {
    for (auto& l : s->links) {
      if (l->kept) continue;
      l->kept = closed == RelaySide::Client ? RelaySide::Target : RelaySide::Client;
      if (l->connected) reset(closed == RelaySide::Client ? l->client : l->target);
    }
    // A stalled pump of a kept end goes back to reading and dropping.
    s->gate.cancel();
  });
}

std::size_t TcpRelay::accepted() const { return state_->accepted.load(); }
std::size_t TcpRelay::open_connections() const { return state_->open.load(); }
std::uint64_t TcpRelay::forwarded(RelayDirection direction) const {
  return state_->forwarded[index_of(direction)].load();
}
std::uint64_t TcpRelay::dropped() const { return state_->dropped.load(); }

}  // namespace zelto::test_support
