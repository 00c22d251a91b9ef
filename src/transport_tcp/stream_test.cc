// The TCP byte stream over a loopback pair: writes larger than the socket buffers arrive whole and
// in order (partial sends and waits for room), and a write to a closed peer fails instead of
// raising a signal.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <numeric>
#include <vector>

#include "runtime/runtime.h"
#include "transport_tcp/stream.h"

namespace zelto::transport_tcp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Pair {
  std::unique_ptr<TcpStream> a;
  std::unique_ptr<TcpStream> b;
};

runtime::Task<Pair> connected_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
  co_return Pair{std::make_unique<TcpStream>(std::move(client)), std::make_unique<TcpStream>(std::move(server))};
}

runtime::Task<std::vector<std::uint8_t>> read_exactly(TcpStream& s, std::size_t n) {
  std::vector<std::uint8_t> got(n);
  std::size_t have = 0;
  while (have < n) {
    auto r = co_await s.read(std::span(got).subspan(have));
    if (!r || *r == 0) break;
    have += *r;
  }
  got.resize(have);
  co_return got;
}

runtime::Task<std::size_t> write_all_of(TcpStream& s, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto w = co_await s.write(data.subspan(done, std::min<std::size_t>(data.size() - done, 1 << 20)));
    if (!w) break;
    done += *w;
  }
  co_return done;
}

TEST(TcpStreamTest, LargeWritesArriveWholeAndInOrder) {
  auto rt = runtime::Runtime::create();
  ASSERT_TRUE(rt);
  auto pair = rt->block_on(connected_pair());
  // Far beyond what loopback's socket buffers hold, so sends come back short and must wait.
  std::vector<std::uint8_t> data(24u << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  auto reader = rt->handle().spawn("reader", read_exactly(*pair.b, data.size()));
  EXPECT_EQ(rt->block_on(write_all_of(*pair.a, data)), data.size());
  auto got = rt->block_on(reader.join());
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == data);
}

TEST(TcpStreamTest, WriteToAClosedPeerFails) {
  auto rt = runtime::Runtime::create();
  ASSERT_TRUE(rt);
  auto pair = rt->block_on(connected_pair());
  pair.b.reset();
  std::vector<std::uint8_t> chunk(1 << 16, 7);
  // The first writes may still be taken by the kernel; once the peer's reset is back they fail.
  bool failed = false;
  for (int i = 0; i < 200 && !failed; ++i) {
    auto w = rt->block_on(pair.a->write(chunk));
    failed = !w.has_value();
  }
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace zelto::transport_tcp
