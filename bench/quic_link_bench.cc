// QUIC links over real UDP beside TLS 1.3 over TCP on the same path, in one run.
//
// The program runs itself again under `unshare -rn` and joins two namespaces with a veth pair
// (link-local fe80::1 and fe80::2): the client side stays in the first, every server thread
// enters the second, so each byte crosses the veth. Where no namespace can be made it says so and
// uses [::1] instead, as it does when ZELTO_QUIC_BENCH_LOOPBACK is set.
//
// Measured: one reliable stream's throughput and round-trip time for 1 KiB and 64 KiB messages,
// with and without LZ4 (the link's own compressor, one per stream), beside blocking OpenSSL TLS
// 1.3 over TCP with client certificates carrying the same messages; the handshake plus one byte
// each way, beside the same for TCP+TLS; memory per idle link (RSS growth over N links, both ends
// live in this process); and the endpoint's demultiplexing rate for datagrams fed in memory.
// Ratios (QUIC / TLS) are printed after the table, with the best iteration of each run. The QUIC
// side sends as the link driver does, up to 16 packets a poll handed over as one batch (one send
// of UDP segments), and receives many datagrams a call; the "unbatched" throughput variants poll,
// send and receive one datagram at a time, for comparison.

#include <benchmark/benchmark.h>

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "link2/compression/compression.h"
#include "link2/quic/quic.h"
#include "link2/testing/certs.h"
#include "link2/testing/wire.h"

#ifndef UDP_SEGMENT
// Supplied here for headers that do not define it; without the name send_segmented could not be
// compiled.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
// Used in two places that must agree: the socket option in QuicSide's constructor, and the control
// message type that receive looks for.
#define UDP_GRO 104
#endif

namespace {

namespace quic = zelto::link2::quic;
namespace lt = zelto::link2::testing;
using quic::Bytes;
using namespace std::chrono_literals;

// Ends the process with status 2 from whatever thread calls it. _Exit runs no destructors, so
// server threads still running are neither joined nor waited for.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

// ---- the path: a veth pair between two namespaces, or loopback ----------------------------------

struct Path {
  // Stays false in loopback mode, where every other field keeps its default and enter_far_side
  // does nothing.
  bool veth = false;
  // An open descriptor of the namespace. It keeps the namespace alive after the thread that made
  // it has ended, and main closes it after the last benchmark.
  int far_ns = -1;  // the server side's namespace (veth only)
  boost::asio::ip::address_v6 client_ip = boost::asio::ip::address_v6::loopback();
  boost::asio::ip::address_v6 server_ip = boost::asio::ip::address_v6::loopback();
  // The server's address as the client dials it (with the client interface's scope).
  boost::asio::ip::address_v6 server_seen_from_client = boost::asio::ip::address_v6::loopback();
};
// Filled in by main before any benchmark runs, then only read, so the server threads use it
// without a lock.
Path g_path;

// Moves the calling thread into the server's namespace.
void enter_far_side() {
  // setns changes the calling thread alone, so this has to run on the server's own thread, before
  // that thread opens a socket: a socket stays in the namespace it was created in.
  if (g_path.far_ns >= 0 && ::setns(g_path.far_ns, CLONE_NEWNET) != 0) fail("setns");
}

// The child shell inherits the namespace of the calling thread, so the same `ip` command acts on
// different interfaces depending on which thread runs it.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Two threads take turns: the holder makes the far namespace and publishes its thread id, this
// thread creates the veth pair and moves `qb` across, then the holder configures `qb` from inside.
// A failure at any step ends the program, because a half-built path would only make later binds
// and connects fail.
void make_veth_path() {
  // A thread makes the second namespace and keeps it until the veth end is moved in.
  std::mutex m;
  std::condition_variable cv;
  // Zero means the holder has not reported yet, -1 that it could not make a namespace, and a
  // positive value is the thread whose namespace receives `qb`.
  pid_t tid = 0;
  bool moved = false;
  bool configured = false;
  bool ok = false;
  std::thread holder([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      std::lock_guard lock(m);
      tid = -1;
      cv.notify_all();
      return;
    }
    // The path through thread-self matters: only this thread was unshared, so /proc/self would
    // name the main thread's namespace.
    int fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    std::unique_lock lock(m);
    g_path.far_ns = fd;
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    cv.notify_all();
    // The thread has to stay alive until `qb` has been moved, since the `ip` command finds the
    // namespace through this thread's id.
    cv.wait(lock, [&] { return moved; });
    // nodad skips duplicate address detection, during which a new address is tentative and cannot
    // yet be bound.
    ok = run("ip link set lo up && ip link set qb up && ip -6 addr add fe80::2/64 dev qb nodad");
    configured = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return tid != 0; });
  }
  // A tid of -1 short-circuits the command, so nothing is created and `linked` stays false.
  bool linked = tid > 0 && run("ip link set lo up && ip link add qa type veth peer name qb && ip link set qb netns " +
                               std::to_string(tid) + " && ip link set qa up && ip -6 addr add fe80::1/64 dev qa nodad");
  {
    std::unique_lock lock(m);
    // Set even when the link commands failed, otherwise the holder would wait forever and the join
    // below would hang.
    moved = true;
    cv.notify_all();
    // After a failed unshare the holder has already returned and will never set `configured`,
    // hence the test on tid.
    if (tid > 0) cv.wait(lock, [&] { return configured; });
  }
  holder.join();
  if (!linked || !ok) fail("could not build the veth pair");
  const unsigned qa = ::if_nametoindex("qa");
  unsigned qb = 0;
  // Interface indexes are numbered per namespace, so the index of `qb` can only be looked up from
  // inside the far one. A short-lived thread does it, which leaves this thread on the client side.
  std::thread probe([&] {
    enter_far_side();
    qb = ::if_nametoindex("qb");
  });
  probe.join();
  auto a = boost::asio::ip::make_address_v6("fe80::1");
  auto b = boost::asio::ip::make_address_v6("fe80::2");
  g_path.client_ip = a;
  // Link-local addresses mean nothing without an interface. The server binds fe80::2 with the
  // scope of `qb`, while the client reaches the same address through `qa`, so the two forms differ
  // only in scope.
  g_path.client_ip.scope_id(qa);
  g_path.server_ip = b;
  g_path.server_ip.scope_id(qb);
  g_path.server_seen_from_client = b;
  g_path.server_seen_from_client.scope_id(qa);
  g_path.veth = true;
}

// Takes the port in host order; 0 lets the kernel pick one at bind. The scope id carries the
// interface for link-local addresses and is 0 for loopback.
sockaddr_in6 to_sockaddr(const boost::asio::ip::address_v6& ip, unsigned short port) {
  sockaddr_in6 s{};
  s.sin6_family = AF_INET6;
  auto bytes = ip.to_bytes();
  std::memcpy(&s.sin6_addr, bytes.data(), 16);
  s.sin6_scope_id = ip.scope_id();
  s.sin6_port = htons(port);
  return s;
}

// ---- the messages ---------------------------------------------------------------------------------

// Record-like bytes that compress about as documents do: text with a varying tail.
Bytes make_payload(std::size_t size, std::uint64_t seed) {
  // A fixed seed gives the same payload on each call, so the QUIC and TLS runs of a benchmark pair
  // carry identical bytes.
  std::mt19937_64 rng(seed);
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    char line[96];
    // The longest line is 55 characters (a five-digit id, a two-digit peer and a twenty-digit
    // value), so it fits the buffer and n is never a truncated length.
    int n = std::snprintf(line, sizeof line, "{\"id\":%llu,\"name\":\"peer-%llu\",\"v\":%llu},",
                          static_cast<unsigned long long>(rng() % 100000), static_cast<unsigned long long>(rng() % 50),
                          static_cast<unsigned long long>(rng()));
    // The last line is cut off where the size is reached, so the result has exactly `size` bytes.
    for (int i = 0; i < n && out.size() < size; ++i) out.push_back(static_cast<std::uint8_t>(line[i]));
  }
  return out;
}

void put_u32(Bytes& out, std::uint32_t v) {
  // Most significant byte first: 1024 becomes 0, 0, 4, 0. MessageCodec::next and TlsServer::serve
  // read it back in the same order.
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One stream's messages: a four-byte length, then the message, compressed when a compressor is set.
struct MessageCodec {
  // Null when LZ4 is off; encode and next then pass the bytes through. One codec has to serve one
  // stream from its first message to its last, since the compressor belongs to the stream and not
  // to the single message.
  std::unique_ptr<zelto::link2::compression::Compressor> compressor;
  Bytes in;  // bytes read; those before `at` are already decoded
  // Never exceeds in.size(), so the subtractions in next cannot wrap.
  std::size_t at = 0;

  explicit MessageCodec(bool lz4) {
    if (lz4) compressor = zelto::link2::compression::init(zelto::link2::compression::CompressionScheme::lz4_framed()).value();
  }
  Bytes encode(std::span<const std::uint8_t> message) {
    Bytes body;
    if (compressor) {
      // The flush makes each message decodable as soon as it arrives; without it the tail could
      // sit in the compressor until a later message.
      compressor->write_and_flush(message, body);
    } else {
      body.assign(message.begin(), message.end());
    }
    Bytes out;
    // The length is that of the body as sent, after compression. Uncompressed, a 1024-byte message
    // becomes 1028 bytes on the stream.
    put_u32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
  // The next whole message decoded, if one has arrived.
  std::optional<Bytes> next() {
    // An incomplete length or body consumes nothing: the caller appends more to `in` and asks
    // again. Callers loop until nullopt, since one read may complete several messages.
    if (in.size() - at < 4) return std::nullopt;
    const std::uint8_t* p = in.data() + at;
    std::uint32_t n = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    if (in.size() - at < 4 + n) return std::nullopt;
    Bytes out;
    std::span<const std::uint8_t> body(p + 4, n);
    if (compressor) {
      if (!compressor->read(body, out)) fail("decompression");
    } else {
      out.assign(body.begin(), body.end());
    }
    // Moved only after decoding, because `p` and `body` point into `in` and the clear or erase
    // below would invalidate them.
    at += 4 + n;
    // Compacting only once half the buffer is spent keeps small messages from costing a copy each.
    if (at == in.size()) {
      in.clear();
      at = 0;
    } else if (at > in.size() / 2) {
      // With 3000 bytes held and 1028 spent nothing moves; once 2056 are spent, the remaining 944
      // are shifted to the front.
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
      at = 0;
    }
    return out;
  }
};

// ---- one QUIC endpoint on a UDP socket, driven on the real clock ----------------------------------

struct QuicSide {
  // Owned by this object: opened in the constructor, closed in the destructor.
  int fd = -1;
  quic::SocketAddress address;
  boost::asio::ip::address_v6 local_ip;
  quic::Endpoint endpoint;
  // A pointer into the map stays valid until its entry is erased, which pump does once a
  // connection has drained. Callers therefore look the connection up again after each pump or
  // step.
  std::map<quic::ConnectionHandle, quic::Connection> connections;
  // pump appends here and nothing in this struct removes entries; whoever drives the side reads
  // and clears them.
  std::vector<std::pair<quic::ConnectionHandle, quic::Event>> events;
  // On (as the link driver does): each poll takes up to kBatch packets, sent in one call as UDP
  // segments, and datagrams are received many at a time, coalesced by the kernel where it can.
  // Off: one datagram a poll and one system call per datagram each way, for comparison.
  bool batched = true;
  bool gro = false;  // the kernel hands received segments over coalesced
  // Both the most packets asked of one poll_transmit and the size of the arrays in send_each.
  static constexpr std::size_t kBatch = 16;
  static constexpr std::size_t kReceiveSlots = 32;
  // Larger than any UDP payload, coalesced or not, so no receive is cut short. The 32 slots
  // together take 2 MiB.
  static constexpr std::size_t kSlotSize = 65536;
  Bytes receive_buffers = Bytes(kReceiveSlots * kSlotSize);

  QuicSide(boost::asio::ip::address_v6 ip, unsigned short port, std::optional<quic::ServerConfig> server,
           bool batched = true)
      : local_ip(ip), endpoint(quic::EndpointConfig{}, std::move(server)), batched(batched) {
    // Non-blocking, because receive reads until the socket is empty and the send paths do their
    // own bounded waiting.
    fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // 8 MiB each way, so that bursts queue in the socket while this single-threaded driver is busy
    // elsewhere.
    int big = 8 << 20;
    // Beyond the system's limit where this process may (it owns the namespace), else up to it.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0)
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    int one = 1;
    // When the kernel refuses the option receive still works: no segment size is reported and each
    // buffer is taken as one datagram.
    gro = batched && ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
    auto local = to_sockaddr(ip, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) fail("udp bind");
    // With port 0 the kernel chose the port at bind, so it is read back here for the peer to dial.
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    address = quic::SocketAddress(ip, ntohs(local.sin6_port));
  }
  ~QuicSide() { ::close(fd); }

  // Returns null for a handle whose connection has drained and been erased.
  quic::Connection* connection(quic::ConnectionHandle h) {
    auto it = connections.find(h);
    return it == connections.end() ? nullptr : &it->second;
  }

  void wait_writable() {
    // Waits at most 10 ms and ignores the outcome; callers simply try the send again. With their
    // 1000 tries that bounds a stuck send at about ten seconds.
    pollfd pfd{fd, POLLOUT, 0};
    ::poll(&pfd, 1, 10);
  }

  // Hands the kernel the whole batch with a segment size, and it cuts the datagrams: 3000 bytes at
  // 1200 go out as 1200, 1200 and 600. Needs t.segment_size to be set. Returns false when the
  // kernel will not take it, and send then falls back to send_each.
  bool send_segmented(const quic::Transmit& t) {
    iovec iov{const_cast<std::uint8_t*>(t.contents.data()), t.contents.size()};
    // Aligned because a cmsghdr is written straight into this buffer.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(t.destination.data());
    msg.msg_namelen = static_cast<socklen_t>(t.destination.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    // The kernel expects a 16-bit value here, so its width has to match the CMSG_LEN above.
    const auto size = static_cast<std::uint16_t>(*t.segment_size);
    std::memcpy(CMSG_DATA(cm), &size, sizeof size);
    for (int tries = 0; tries < 1000; ++tries) {
      if (::sendmsg(fd, &msg, 0) >= 0) return true;
      // These two errors mean that buffers are full for the moment. Any other is final for this
      // batch, so there is no point in retrying.
      if (errno != EAGAIN && errno != ENOBUFS) return false;
      wait_writable();
    }
    return false;
  }

  // The datagrams of a batch in one sendmmsg, where the kernel refuses segments.
  void send_each(const quic::Transmit& t) {
    // Without a segment size the contents are a single datagram.
    const std::size_t segment = t.segment_size.value_or(t.contents.size());
    std::array<iovec, kBatch> iov{};
    std::array<mmsghdr, kBatch> msgs{};
    std::size_t n = 0;
    auto flush = [&] {
      // sendmmsg may accept only some of the messages, so `done` advances by what it took and the
      // next try starts at the first unsent one.
      for (std::size_t done = 0, tries = 0; done < n && tries < 1000; ++tries) {
        int sent = ::sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(n - done), 0);
        if (sent > 0) {
          done += static_cast<std::size_t>(sent);
        } else if (errno == EAGAIN || errno == ENOBUFS) {
          wait_writable();
        } else {
          // The rest of the batch is dropped; to QUIC that looks like packet loss, which its own
          // recovery handles.
          break;
        }
      }
      n = 0;
    };
    // The second condition lets empty contents through once, as one empty datagram. The break at
    // the end of the body then stops the loop, because the step would be zero.
    for (std::size_t at = 0; at < t.contents.size() || (at == 0 && t.contents.empty()); at += segment) {
      const std::size_t length = std::min(segment, t.contents.size() - at);
      // These entries point into t.contents and msgs points at iov, so both arrays are fixed in
      // size and reused only after a flush.
      iov[n] = iovec{const_cast<std::uint8_t*>(t.contents.data()) + at, length};
      msgs[n] = mmsghdr{};
      msgs[n].msg_hdr.msg_name = const_cast<sockaddr*>(t.destination.data());
      msgs[n].msg_hdr.msg_namelen = static_cast<socklen_t>(t.destination.size());
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      if (++n == kBatch) flush();
      if (t.contents.empty()) break;
    }
    flush();
  }

  void send(const quic::Transmit& t) {
    // A lone datagram gains nothing from segmentation and takes the plain path, as does a batch
    // the kernel refused.
    if (batched && t.segment_size && t.contents.size() > *t.segment_size && send_segmented(t)) return;
    send_each(t);
  }

  // Runs the timers, output and events of each connection. Expired timers go first because they
  // can make new packets due. Endpoint events are passed on before the drained check, so the
  // endpoint has heard all a connection had to say before it is erased.
  void pump() {
    auto now = quic::Clock::now();
    for (auto it = connections.begin(); it != connections.end();) {
      auto& c = it->second;
      if (auto at = c.poll_timeout(); at && *at <= now) c.handle_timeout(now);
      // Bounded so that one busy connection cannot keep the loop from its other connections or
      // from receiving.
      for (int i = 0; i < 4096; ++i) {
        auto t = c.poll_transmit(now, batched ? kBatch : 1);
        if (!t) break;
        send(*t);
      }
      while (auto e = c.poll_endpoint_events()) endpoint.handle_event(it->first, *e);
      while (auto e = c.poll()) events.emplace_back(it->first, std::move(*e));
      if (c.is_drained()) {
        // erase returns the next entry, which is why the loop header does not advance the
        // iterator.
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Lets the endpoint decide where a datagram belongs: a live connection, a new one to accept, or
  // an answer to send with no connection at all. What a known connection wants to send in return
  // is not sent here but by the next pump.
  void handle_datagram(quic::Instant now, const quic::SocketAddress& remote, std::span<const std::uint8_t> datagram) {
    auto result = endpoint.handle(now, remote, local_ip, 0, datagram);
    if (!result) return;
    if (auto* known = std::get_if<quic::Endpoint::KnownConnection>(&*result)) {
      // The connection may be gone already, in which case the event is dropped.
      if (auto* c = connection(known->handle)) c->handle_event(known->event);
    } else if (auto* fresh = std::get_if<quic::Endpoint::NewConnection>(&*result)) {
      std::optional<quic::Transmit> response;
      auto accepted = endpoint.accept(std::move(fresh->incoming), now, response);
      // Sent whether or not the accept succeeded, since a refusal can carry an answer too.
      if (response) send(*response);
      if (accepted) connections.emplace(accepted->first, std::move(accepted->second));
    } else if (auto* answer = std::get_if<quic::Endpoint::Response>(&*result)) {
      send(answer->transmit);
    }
  }

  void receive() {
    // One timestamp serves every datagram read in this call.
    auto now = quic::Clock::now();
    const std::size_t slots = batched ? kReceiveSlots : 1;
    std::array<mmsghdr, kReceiveSlots> msgs{};
    std::array<iovec, kReceiveSlots> iov{};
    std::array<sockaddr_storage, kReceiveSlots> from{};
    struct alignas(cmsghdr) Control {
      char bytes[CMSG_SPACE(sizeof(int))];
    };
    std::array<Control, kReceiveSlots> control{};
    // At most 256 rounds, so a fast sender cannot keep the side from its pump, where
    // acknowledgements are sent. With 32 slots that is up to 8192 buffers a call.
    for (int round = 0; round < 256; ++round) {
      for (std::size_t i = 0; i < slots; ++i) {
        iov[i] = iovec{receive_buffers.data() + i * kSlotSize, kSlotSize};
        // Rebuilt each round because the kernel overwrites the name and control lengths with what
        // it actually used.
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = control[i].bytes;
        msgs[i].msg_hdr.msg_controllen = sizeof control[i].bytes;
      }
      int got = -1;
      if (batched) {
        got = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(slots), 0, nullptr);
      } else if (ssize_t n = ::recvmsg(fd, &msgs[0].msg_hdr, 0); n >= 0) {
        // recvmsg returns the length instead of storing it, so it is put where recvmmsg would have
        // left it and the loop below serves both modes.
        msgs[0].msg_len = static_cast<unsigned>(n);
        got = 1;
      }
      // Nothing was queued, or the receive failed; either way the next step polls again.
      if (got <= 0) return;
      for (int i = 0; i < got; ++i) {
        auto& m = msgs[static_cast<std::size_t>(i)];
        std::size_t length = m.msg_len;
        quic::SocketAddress remote;
        std::memcpy(remote.data(), &from[static_cast<std::size_t>(i)], m.msg_hdr.msg_namelen);
        remote.resize(m.msg_hdr.msg_namelen);
        // The whole buffer is one datagram unless a control message says that the kernel joined
        // several.
        std::size_t segment = length;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&m.msg_hdr); cm != nullptr; cm = CMSG_NXTHDR(&m.msg_hdr, cm)) {
          if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(cm), sizeof size);
            // A zero size must not get through, or the loop that advances by `segment` would never
            // end.
            if (size > 0) segment = static_cast<std::size_t>(size);
          }
        }
        const std::uint8_t* base = receive_buffers.data() + static_cast<std::size_t>(i) * kSlotSize;
        // Undoes the coalescing: 3000 bytes with a segment of 1200 become datagrams of 1200, 1200
        // and 600, of which only the last may be short.
        for (std::size_t at = 0; at < length; at += segment) {
          handle_datagram(now, remote, std::span(base + at, std::min(segment, length - at)));
        }
      }
      // A partly filled batch means the queue ran empty, which saves a call that would find
      // nothing. With a single slot this never applies, and the loop ends on an empty receive
      // instead.
      if (static_cast<std::size_t>(got) < slots) return;
    }
  }

  // One round: send what is due, wait for the socket at most `max_wait`, take what arrived.
  void step(std::chrono::milliseconds max_wait = 5ms) {
    pump();
    auto now = quic::Clock::now();
    auto wait = quic::Clock::duration(max_wait);
    for (const auto& [h, c] : connections) {
      // Cuts the wait to the nearest timer; one already overdue gives zero rather than a negative
      // wait.
      if (auto at = c.poll_timeout()) wait = std::min(wait, std::max(*at - now, quic::Clock::duration::zero()));
    }
    pollfd pfd{fd, POLLIN, 0};
    // Rounded up: a timer due in 0.3 ms waits 1 ms, where rounding down would spin through
    // zero-length polls until it fired.
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    if (::poll(&pfd, 1, ms) > 0) receive();
    // Sends the answers to what was just received and collects its events, so the caller sees them
    // right after this call.
    pump();
  }

  // Only registers the connection. Its first packet leaves with the next pump, so the caller has
  // to keep stepping the side until the Connected event shows up.
  quic::ConnectionHandle connect(const quic::ClientConfig& config, quic::SocketAddress to) {
    auto connected = endpoint.connect(quic::Clock::now(), config, to, "peer");
    if (!connected) fail("connect refused by the endpoint");
    connections.emplace(connected->first, std::move(connected->second));
    return connected->first;
  }
};

const lt::TestConfigs& configs() {
  // Built once, and safely so when a server thread and the main thread ask at the same moment.
  // Both ends draw on this one set.
  static const lt::TestConfigs c = [] {
    auto c = lt::test_configs();
    // Benchmarks carry more than a link's default window in flight on a fast path.
    for (auto* t : {&c.server.transport, &c.client.transport}) {
      t->initial_rtt = 10ms;
      // Well below the 60-second idle timeout, so a link that carries no data is kept open.
      t->keep_alive_interval = 5000ms;
      t->max_idle_timeout = 60000ms;
    }
    return c;
  }();
  return c;
}

// The far side: accepts links and serves each stream. "sink": reads messages until the stream
// ends, then answers one byte and ends; "echo": sends every message back (compressed again with
// its own compressor when LZ4 is on).
class QuicServer {
 public:
  // The side is created on the server thread, after it has changed namespace, because its socket
  // stays where it is made. The constructor waits for the bound address, so the server can be
  // dialled as soon as the object exists.
  QuicServer(bool echo, bool lz4, bool batched = true) : echo_(echo), lz4_(lz4) {
    std::promise<quic::SocketAddress> bound;
    auto future = bound.get_future();
    thread_ = std::thread([this, batched, bound = std::move(bound)]() mutable {
      enter_far_side();
      QuicSide side(g_path.server_ip, 0, configs().server, batched);
      bound.set_value(side.address);
      serve(side);
    });
    address_ = future.get();
    // Keeps the port but swaps in the address as the client must write it, with the scope of the
    // client's interface.
    address_ = quic::SocketAddress(g_path.server_seen_from_client, address_.port());
  }
  ~QuicServer() {
    // serve checks the flag once a round, and a round waits 2 ms at most for the socket, so the
    // join returns quickly.
    stop_.store(true);
    thread_.join();
  }
  quic::SocketAddress address() const { return address_; }
  // The count as of the latest round of serve, safe to read from another thread.
  std::size_t connections() const { return connections_.load(); }

 private:
  struct StreamState {
    MessageCodec codec;
    // Reply bytes the connection has not taken yet; those before `out_at` are written. The buffer
    // is cleared once all of them are.
    Bytes out;
    std::size_t out_at = 0;
    // The client has ended its direction. `finished` records the same for ours, so finish is
    // called once.
    bool fin_in = false;
    bool finished = false;
  };

  void serve(QuicSide& side) {
    // Keyed by connection and stream together, since each connection numbers its own streams and
    // the ids repeat between them.
    std::map<std::pair<std::size_t, std::uint64_t>, StreamState> streams;
    while (!stop_.load()) {
      side.step(2ms);
      // The server does not act on events; left alone, the list would grow for as long as it runs.
      side.events.clear();
      connections_.store(side.connections.size());
      for (auto& [h, c] : side.connections) {
        while (auto id = c.accept(quic::Direction::Bidirectional)) {
          streams.try_emplace({h.index, id->value}, StreamState{MessageCodec(lz4_), {}, 0, false, false});
        }
      }
      for (auto it = streams.begin(); it != streams.end();) {
        auto* c = side.connection(quic::ConnectionHandle{it->first.first});
        // The connection drained during the step, so its streams go with it.
        if (c == nullptr) {
          it = streams.erase(it);
          continue;
        }
        quic::StreamId id{it->first.second};
        auto& s = it->second;
        // Reads until the stream ends or has nothing more for now. The remainder is picked up in a
        // later round.
        while (!s.fin_in) {
          auto chunk = c->read(id, 256 * 1024);
          if (!chunk) break;
          s.codec.in.insert(s.codec.in.end(), chunk->data.begin(), chunk->data.end());
          s.fin_in = chunk->fin;
          // Sink mode decodes too and drops the result, so decompression is part of the measured
          // throughput.
          while (auto message = s.codec.next()) {
            if (echo_) {
              auto wire = s.codec.encode(*message);
              s.out.insert(s.out.end(), wire.begin(), wire.end());
            }
          }
        }
        // The one-byte answer. It is queued once: until it is written `out` is not empty, and in
        // the round that writes it `finished` is set below.
        if (s.fin_in && !echo_ && s.out.empty() && !s.finished) s.out.push_back('k');
        while (s.out_at < s.out.size()) {
          auto n = c->write(id, std::span(s.out).subspan(s.out_at));
          // The connection takes no more at present; out_at remembers where to go on in the next
          // round.
          if (!n) break;
          s.out_at += *n;
        }
        if (s.out_at == s.out.size()) {
          s.out.clear();
          s.out_at = 0;
          // Our direction ends only when every queued byte has been accepted, so no reply is cut
          // off.
          if (s.fin_in && !s.finished) {
            (void)c->finish(id);
            s.finished = true;
          }
        }
        ++it;
      }
      side.pump();
    }
  }

  bool echo_;
  bool lz4_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  quic::SocketAddress address_;
  std::thread thread_;
};

// Scans without removing anything, so repeated calls keep finding the same event until the caller
// clears the list.
bool has_event(QuicSide& side, quic::ConnectionHandle h, auto pred) {
  for (const auto& [eh, e] : side.events)
    if (eh == h && pred(e)) return true;
  return false;
}

template <class Done>
void drive(QuicSide& side, Done done, std::chrono::seconds budget = 60s) {
  // Steps the side until `done` returns true. `done` runs before each step, and its callers do
  // their reading and writing in it. A stalled exchange ends the program after the budget instead
  // of hanging the run.
  const auto deadline = quic::Clock::now() + budget;
  while (!done()) {
    if (quic::Clock::now() > deadline) fail("a QUIC exchange did not finish in time");
    side.step(2ms);
  }
}

quic::ConnectionHandle connect_and_wait(QuicSide& client, quic::SocketAddress server) {
  auto h = client.connect(configs().client, server);
  drive(client, [&] {
    return has_event(client, h, [](const quic::Event& e) { return std::holds_alternative<quic::Event::Connected>(e.kind); });
  });
  // Clears the events of every connection on this side, not only of the new one.
  client.events.clear();
  return h;
}

// Writes everything in `data` on the stream as the connection takes it, reading replies meanwhile.
void write_all(QuicSide& side, quic::ConnectionHandle h, quic::StreamId id, std::span<const std::uint8_t> data,
               Bytes* reply_sink = nullptr) {
  // Kept outside the lambda, which runs once a step and goes on from here. Returning means the
  // connection has accepted all the data, not that the peer has it.
  std::size_t at = 0;
  drive(side, [&] {
    // Looked up on each pass, because the step in between may have erased the connection.
    auto* c = side.connection(h);
    if (c == nullptr) fail("connection lost");
    while (at < data.size()) {
      auto n = c->write(id, data.subspan(at));
      if (!n) break;
      at += *n;
    }
    // An echoing peer may send before we are done writing. Taking its bytes now keeps its
    // flow-control window open, so neither side ends up waiting for the other.
    if (reply_sink) {
      while (true) {
        auto chunk = c->read(id, 256 * 1024);
        if (!chunk) break;
        reply_sink->insert(reply_sink->end(), chunk->data.begin(), chunk->data.end());
      }
    }
    return at == data.size();
  });
}

// Reads until `enough` says so or the stream ends.
template <class Enough>
void read_until(QuicSide& side, quic::ConnectionHandle h, quic::StreamId id, Bytes& got, Enough enough) {
  bool fin = false;
  drive(side, [&] {
    auto* c = side.connection(h);
    if (c == nullptr) fail("connection lost");
    while (!fin) {
      auto chunk = c->read(id, 256 * 1024);
      if (!chunk) break;
      got.insert(got.end(), chunk->data.begin(), chunk->data.end());
      fin = chunk->fin;
    }
    // `enough` runs after each pass of reading and may take bytes out of `got`, as the round-trip
    // benchmark does. Once the stream has ended it is not asked again.
    return fin || enough();
  });
}

// ---- TLS 1.3 over TCP on the same path ----------------------------------------------------------

struct TlsMaterial {
  X509* server_cert = nullptr;
  EVP_PKEY* server_key = nullptr;
  X509* client_cert = nullptr;
  EVP_PKEY* client_key = nullptr;
  TlsMaterial() {
    // The parsing calls advance the pointer they are given, which is why `p` is set afresh before
    // the key is read.
    auto load = [](const quic::CertifiedKey& k, X509*& cert, EVP_PKEY*& key) {
      const unsigned char* p = k.chain[0].data();
      cert = d2i_X509(nullptr, &p, static_cast<long>(k.chain[0].size()));
      p = k.private_key_pkcs8.data();
      key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(k.private_key_pkcs8.size()));
      if (!cert || !key) fail("tls material");
    };
    load(lt::make_self_signed("server"), server_cert, server_key);
    load(lt::make_self_signed("client"), client_cert, client_key);
  }
};
const TlsMaterial& tls_material() {
  // One set for the whole process: the server and client contexts have to be built from the same
  // certificates, or neither would accept the other.
  static const TlsMaterial m;
  return m;
}

// Each side trusts exactly the other's self-signed certificate, as the QUIC side's verify does.
SSL_CTX* tls_context(bool server) {
  const auto& m = tls_material();
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  // Minimum and maximum together pin the version, so no run can settle on an older protocol.
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_use_certificate(ctx, server ? m.server_cert : m.client_cert);
  SSL_CTX_use_PrivateKey(ctx, server ? m.server_key : m.client_key);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), server ? m.client_cert : m.server_cert);
  // A server asks for a certificate with the first flag but would accept a client that sends none;
  // the second flag makes that an error.
  SSL_CTX_set_verify(ctx, server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER, nullptr);
  // With no session cache and no tickets nothing can be resumed, so the handshake benchmark
  // measures a full handshake each time.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  return ctx;
}

void ssl_write_all(SSL* ssl, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    // The length parameter is an int, hence pieces of at most 1 MiB. The socket blocks, so a
    // result of zero or less is a real failure and not a request to retry.
    int w = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
    if (w <= 0) fail("tls write");
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}
void ssl_read_exact(SSL* ssl, std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    // One call returns at most one TLS record's worth, 16 KiB, so a 64 KiB message takes several
    // rounds.
    int r = SSL_read(ssl, data, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
    if (r <= 0) fail("tls read");
    data += r;
    n -= static_cast<std::size_t>(r);
  }
}

// The far side over TCP: each connection opens with an 8-byte count of message bytes to sink
// (answered with one byte once read), or zero to echo length-prefixed messages until it closes.
class TlsServer {
 public:
  // The listening socket has to be made on the server thread after its move to the far namespace.
  // The port is published only after listen, so a client that knows it can connect.
  TlsServer() : ctx_(tls_context(true)) {
    std::promise<unsigned short> bound;
    auto future = bound.get_future();
    thread_ = std::thread([this, bound = std::move(bound)]() mutable {
      enter_far_side();
      listener_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      auto addr = to_sockaddr(g_path.server_ip, 0);
      if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0)
        fail("tcp listen");
      socklen_t len = sizeof addr;
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
      bound.set_value(ntohs(addr.sin6_port));
      serve();
    });
    port_ = future.get();
  }
  ~TlsServer() {
    // serve sits in a blocking accept, so the flag goes up first and an empty connection then
    // wakes it to see the flag. A client still connected would keep serve busy, so clients have to
    // be gone before their server.
    stop_.store(true);
    int fd = dial_tcp();
    ::close(fd);
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  // The caller owns the returned descriptor. The destructor uses it too, for its wake-up
  // connection.
  int dial_tcp() const {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = to_sockaddr(g_path.server_seen_from_client, port_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("tcp connect");
    // Without this, small writes could be held back until earlier data is acknowledged, which
    // would distort the round-trip figures.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }

 private:
  void serve() {
    std::vector<std::uint8_t> buf(256 * 1024);
    // Connections are served one after the other on this thread; a second client waits in the
    // backlog until the first has closed.
    while (true) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0 || stop_.load()) {
        if (fd >= 0) ::close(fd);
        return;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        std::uint8_t head[8];
        ssl_read_exact(ssl, head, 8);
        std::uint64_t total = 0;
        // Most significant byte first, matching TlsClient::head: seven zero bytes and a 5 give 5.
        for (auto b : head) total = (total << 8) | b;
        if (total > 0) {
          for (std::uint64_t got = 0; got < total;) {
            // Never asks for more than is still due. The count covers everything the client sends
            // after it, length prefixes included, and the messages themselves are not parsed.
            int r = SSL_read(ssl, buf.data(), static_cast<int>(std::min<std::uint64_t>(buf.size(), total - got)));
            if (r <= 0) fail("tls sink read");
            got += static_cast<std::uint64_t>(r);
          }
          std::uint8_t k = 'k';
          ssl_write_all(ssl, &k, 1);
        } else {
          while (true) {
            std::uint8_t len[4];
            // The client sends each length and its message in one SSL_write, so the four bytes lie
            // together at the start of a record and one read returns them all.
            if (SSL_read(ssl, len, 4) != 4) break;  // the client closed
            std::uint32_t n = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) | (std::uint32_t{len[2]} << 8) | len[3];
            if (buf.size() < n + 4) buf.resize(n + 4);
            // Put back in front of the body so that the echo goes out in a single write.
            std::memcpy(buf.data(), len, 4);
            ssl_read_exact(ssl, buf.data() + 4, n);
            ssl_write_all(ssl, buf.data(), n + 4);
          }
        }
        // Sends our close notice and does not wait for the peer's.
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(fd);
    }
  }

  SSL_CTX* ctx_;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct TlsClient {
  SSL_CTX* ctx = client_context();
  static SSL_CTX* client_context() {
    // Shared by all clients and never freed with them, so loading certificates into a context is
    // not charged to each measured handshake.
    static SSL_CTX* const shared = tls_context(false);
    return shared;
  }
  SSL* ssl = nullptr;
  int fd = -1;
  // Does the TCP connect and the full TLS handshake before returning, so a caller that starts its
  // clock afterwards leaves both out.
  explicit TlsClient(const TlsServer& server) {
    fd = server.dial_tcp();
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) fail("tls connect");
  }
  ~TlsClient() {
    // The close notice still needs the socket, so this comes before the close. SSL_free leaves the
    // descriptor open because SSL_set_fd does not hand over its ownership.
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  }
  void head(std::uint64_t total) {
    std::uint8_t h[8];
    // Big-endian, so a total of 5 is sent as seven zero bytes and a 5. It must be the first thing
    // on the connection.
    for (int i = 7; i >= 0; --i) h[7 - i] = static_cast<std::uint8_t>(total >> (8 * i));
    ssl_write_all(ssl, h, 8);
  }
};

// ---- figures kept for the ratio table ---------------------------------------------------------

std::mutex g_figures_mutex;
// The keys are plain text, built in the benchmarks and again in print_figures. Both spellings must
// match exactly, or the figure is shown as not run.
std::map<std::string, double> g_figures;
void record(const std::string& key, double value) {
  std::lock_guard lock(g_figures_mutex);
  g_figures[key] = value;
}

// 64 MiB of message bytes: 65536 messages of 1 KiB or 1024 of 64 KiB.
constexpr std::size_t kTotalBytes = 64u << 20;  // per throughput iteration
constexpr int kRoundTrips = 200;                // per latency iteration

std::string size_name(std::size_t size) { return size >= 1024 ? std::to_string(size / 1024) + "KiB" : std::to_string(size) + "B"; }

void BM_QuicThroughput(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const bool lz4 = state.range(1) != 0;
  const bool batched = state.range(2) != 0;
  QuicServer server(false, lz4, batched);
  QuicSide client(g_path.client_ip, 0, std::nullopt, batched);
  // One connection serves all iterations and its handshake is outside the timing. Each iteration
  // opens a new stream.
  auto h = connect_and_wait(client, server.address());
  const auto payload = make_payload(size, 1);
  double best = 0;
  for (auto _ : state) {
    auto* c = client.connection(h);
    auto id = c->open(quic::Direction::Bidirectional).value();
    // A fresh codec for each stream, just as the server makes one when it accepts it. Encoding
    // happens inside the timed span, so compression counts.
    MessageCodec codec(lz4);
    const auto start = quic::Clock::now();
    Bytes batch;
    for (std::size_t sent = 0; sent < kTotalBytes;) {
      auto wire = codec.encode(payload);
      batch.insert(batch.end(), wire.begin(), wire.end());
      // Counts bytes before compression, so runs with and without LZ4 carry the same messages and
      // compare directly.
      sent += size;
      // Hands the connection a batch at a time and lets it send, as a link's writer task would.
      if (batch.size() >= (128u << 10) || sent >= kTotalBytes) {
        // Uncompressed, the 128 KiB threshold is reached after 128 messages of 1 KiB (1028 bytes
        // each with the prefix) or two of 64 KiB.
        write_all(client, h, id, batch);
        client.step(0ms);
        batch.clear();
      }
    }
    (void)client.connection(h)->finish(id);
    Bytes reply;
    // The server answers only after it has read to the end of the stream, so the time covers
    // delivery and not just handing the bytes over.
    read_until(client, h, id, reply, [&] { return !reply.empty(); });
    const std::chrono::duration<double> took = quic::Clock::now() - start;
    state.SetIterationTime(took.count());
    best = std::max(best, static_cast<double>(kTotalBytes) / took.count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
  record("quic throughput " + size_name(size) + (lz4 ? " lz4" : "") + (batched ? "" : " unbatched"), best);
}
// Time is set by hand, so that only the span between the two clock readings counts and stream
// setup stays out.
BENCHMARK(BM_QuicThroughput)->ArgsProduct({{1024, 65536}, {0, 1}, {0, 1}})->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TlsThroughput(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  TlsServer server;
  const auto payload = make_payload(size, 1);
  double best = 0;
  for (auto _ : state) {
    TlsClient client(server);
    // Must equal the bytes written below, prefixes included, or the server would wait for more.
    // For 1 KiB messages that is 65536 times 1028, or 67371008.
    client.head(kTotalBytes / size * (size + 4));
    // Built once and sent repeatedly, as nothing is compressed here.
    Bytes wire;
    put_u32(wire, static_cast<std::uint32_t>(size));
    wire.insert(wire.end(), payload.begin(), payload.end());
    const auto start = quic::Clock::now();
    for (std::size_t sent = 0; sent < kTotalBytes; sent += size) ssl_write_all(client.ssl, wire.data(), wire.size());
    std::uint8_t k;
    ssl_read_exact(client.ssl, &k, 1);
    const std::chrono::duration<double> took = quic::Clock::now() - start;
    state.SetIterationTime(took.count());
    best = std::max(best, static_cast<double>(kTotalBytes) / took.count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
  record("tls throughput " + size_name(size), best);
}
BENCHMARK(BM_TlsThroughput)->Arg(1024)->Arg(65536)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_QuicRoundTrip(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const bool lz4 = state.range(1) != 0;
  QuicServer server(true, lz4);
  QuicSide client(g_path.client_ip, 0, std::nullopt);
  auto h = connect_and_wait(client, server.address());
  const auto payload = make_payload(size, 2);
  // All iterations share this stream and codec, since the server keeps one codec for the stream's
  // whole life.
  auto id = client.connection(h)->open(quic::Direction::Bidirectional).value();
  MessageCodec codec(lz4);
  double total = 0;
  std::int64_t trips = 0;
  for (auto _ : state) {
    const auto start = quic::Clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
      auto wire = codec.encode(payload);
      // Replies that arrive during the write land in the codec's input, so none is lost before the
      // decode below.
      write_all(client, h, id, wire, &codec.in);
      std::optional<Bytes> back = codec.next();
      if (!back) {
        // The condition itself decodes and stores the message, so the wait ends with the reply
        // already in `back`.
        read_until(client, h, id, codec.in, [&] { return (back = codec.next()).has_value(); });
      }
      if (!back || back->size() != size) fail("echo");
    }
    const std::chrono::duration<double> took = quic::Clock::now() - start;
    // Reported per trip: 200 trips in 20 ms show as 100 us.
    state.SetIterationTime(took.count() / kRoundTrips);
    total += took.count();
    trips += kRoundTrips;
  }
  // The mean over all trips of all iterations, unlike the throughput figures, which keep the best
  // iteration.
  record("quic rtt " + size_name(size) + (lz4 ? " lz4" : ""), total / static_cast<double>(trips));
}
BENCHMARK(BM_QuicRoundTrip)->ArgsProduct({{1024, 65536}, {0, 1}})->Iterations(5)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_TlsRoundTrip(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  TlsServer server;
  TlsClient client(server);
  // Zero selects echo mode on the server.
  client.head(0);
  const auto payload = make_payload(size, 2);
  Bytes wire;
  put_u32(wire, static_cast<std::uint32_t>(size));
  wire.insert(wire.end(), payload.begin(), payload.end());
  Bytes back(wire.size());
  double total = 0;
  std::int64_t trips = 0;
  for (auto _ : state) {
    const auto start = quic::Clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
      // Writing the whole message before reading cannot deadlock, because the server reads all of
      // it before it sends anything back.
      ssl_write_all(client.ssl, wire.data(), wire.size());
      ssl_read_exact(client.ssl, back.data(), back.size());
    }
    const std::chrono::duration<double> took = quic::Clock::now() - start;
    state.SetIterationTime(took.count() / kRoundTrips);
    total += took.count();
    trips += kRoundTrips;
  }
  record("tls rtt " + size_name(size), total / static_cast<double>(trips));
}
BENCHMARK(BM_TlsRoundTrip)->Arg(1024)->Arg(65536)->Iterations(5)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A new link, then one byte each way on a stream: what a first message costs.
void BM_QuicHandshake(benchmark::State& state) {
  QuicServer server(false, false);
  QuicSide client(g_path.client_ip, 0, std::nullopt);
  double total = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    const auto start = quic::Clock::now();
    auto h = connect_and_wait(client, server.address());
    auto id = client.connection(h)->open(quic::Direction::Bidirectional).value();
    // Framed by hand as MessageCodec would without a compressor: a length of 1, then the byte.
    const Bytes one{0, 0, 0, 1, 'c'};
    write_all(client, h, id, one);
    (void)client.connection(h)->finish(id);
    Bytes reply;
    read_until(client, h, id, reply, [&] { return !reply.empty(); });
    const std::chrono::duration<double> took = quic::Clock::now() - start;
    state.SetIterationTime(took.count());
    total += took.count();
    ++n;
    // Outside the timed span. close only queues its notice, pump sends it, and erasing the
    // connection then skips the wait for it to drain, so old connections do not pile up on the
    // client.
    client.connection(h)->close(quic::Clock::now(), 0, {});
    client.pump();
    client.connections.erase(h);
  }
  record("quic handshake", total / static_cast<double>(n));
}
BENCHMARK(BM_QuicHandshake)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_TlsHandshake(benchmark::State& state) {
  TlsServer server;
  double total = 0;
  std::int64_t n = 0;
  const std::uint8_t one[5] = {0, 0, 0, 1, 'c'};
  for (auto _ : state) {
    const auto start = quic::Clock::now();
    {
      TlsClient client(server);
      // The five bytes that follow, prefix and all, are what the server's sink mode counts before
      // it answers.
      client.head(5);
      ssl_write_all(client.ssl, one, 5);
      std::uint8_t k;
      ssl_read_exact(client.ssl, &k, 1);
      // Read while the client still exists, so its shutdown and close are not timed. The TCP
      // connect and the handshake in the constructor are.
      const std::chrono::duration<double> took = quic::Clock::now() - start;
      state.SetIterationTime(took.count());
      total += took.count();
    }
    ++n;
  }
  record("tls handshake", total / static_cast<double>(n));
}
BENCHMARK(BM_TlsHandshake)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

std::size_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  // The second field of statm is the resident set in pages, so 5000 pages of 4096 bytes give
  // 20480000.
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// RSS growth over N idle links, both ends counted (they live in this process).
void BM_IdleLinkMemory(benchmark::State& state) {
  const std::size_t links = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    QuicServer server(false, false);
    QuicSide client(g_path.client_ip, 0, std::nullopt);
    connect_and_wait(client, server.address());  // warms the TLS library and the allocator
    const std::size_t before = rss_bytes();
    std::vector<quic::ConnectionHandle> handles;
    // Started without waiting in between; the handshakes then proceed side by side in the drive
    // loop below.
    for (std::size_t i = 0; i < links; ++i) handles.push_back(client.connect(configs().client, server.address()));
    std::size_t connected = 0;
    drive(client, [&] {
      // Recounted from zero on each pass, as the events stay in the list. The warm-up link is
      // missing from this count because connect_and_wait cleared its event.
      connected = 0;
      for (const auto& [h, e] : client.events) connected += std::holds_alternative<quic::Event::Connected>(e.kind) ? 1 : 0;
      // The server's count does include the warm-up link, hence one more.
      return connected >= links && server.connections() >= links + 1;
    });
    // Let both sides settle (handshake confirmations, acknowledgements) before measuring.
    const auto settle = quic::Clock::now() + 300ms;
    while (quic::Clock::now() < settle) client.step(5ms);
    const double per_link = static_cast<double>(rss_bytes() - before) / static_cast<double>(links);
    state.counters["bytes_per_link_both_ends"] = per_link;
    record("idle link memory (both ends)", per_link);
  }
}
BENCHMARK(BM_IdleLinkMemory)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

// The endpoint's share of each received datagram: demultiplexing short-header packets of a live
// connection by connection id, and answering unknown ids with stateless resets. Datagrams come
// from a link over the in-memory wire.
void BM_EndpointDatagrams(benchmark::State& state) {
  const bool known = state.range(0) != 0;
  auto c = configs();
  lt::Link link(c.server, c.client, 3);
  std::vector<Bytes> captured;
  link.wire.tap = [&](const quic::SocketAddress&, const quic::SocketAddress& to, std::span<const std::uint8_t> d) {
    // A clear top bit in the first byte marks a short-header packet, the form used once the
    // handshake is done. Only those sent to the server are kept, up to 256.
    if (to == link.server->address && !d.empty() && (d[0] & 0x80) == 0 && captured.size() < 256)
      captured.emplace_back(d.begin(), d.end());
  };
  if (!link.wire.run_until([&] { return link.both_connected(); }, 5s)) fail("in-memory link");
  auto* cc = link.client_connection();
  auto id = cc->open(quic::Direction::Bidirectional).value();
  (void)cc->write(id, Bytes(200000, 'x'));
  // Stops as soon as enough are captured. If time runs out first, a smaller set still works, since
  // the loop below wraps around whatever was caught.
  link.wire.run_until([&] { return captured.size() >= 256; }, 10s);
  if (captured.empty()) fail("no short-header datagrams captured");
  if (!known) {
    for (auto& d : captured)
      for (std::size_t i = 1; i < 17 && i < d.size(); ++i) d[i] ^= 0x5a;  // an id no connection has
  }
  auto& endpoint = link.server->endpoint;
  const auto from = known ? link.client->address : lt::loopback(6000);
  std::size_t i = 0, answered = 0;
  const auto now = link.wire.now();
  for (auto _ : state) {
    // Replays the captured datagrams in a circle. The result is never given to a connection, so
    // the timing covers the endpoint's work alone.
    auto r = endpoint.handle(now, from, boost::asio::ip::address_v6::loopback(), 0, captured[i++ % captured.size()]);
    answered += r.has_value() ? 1 : 0;
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  // The share of calls that produced a result, where 1.0 means that every datagram did.
  state.counters["answered"] = static_cast<double>(answered) / static_cast<double>(state.iterations());
  // The rate reaches the figures through the reporter, which sees items per second.
}
BENCHMARK(BM_EndpointDatagrams)->Arg(1)->Arg(0);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Picks the datagram rate out of the finished runs, then passes them all on, since the base
  // class prints the normal table.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_name.function_name == "BM_EndpointDatagrams") {
        auto it = run.counters.find("items_per_second");
        if (it != run.counters.end())
          record(std::string("endpoint datagrams/s ") + (run.run_name.args == "1" ? "known id" : "unknown id (reset)"),
                 it->second.value);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void print_figures() {
  auto get = [](const std::string& k) {
    auto it = g_figures.find(k);
    // A missing figure reads as zero, which the callers treat as a benchmark that was filtered
    // out.
    return it == g_figures.end() ? 0.0 : it->second;
  };
  std::printf("\npath: %s\n", g_path.veth ? "veth pair between two namespaces (fe80::1 <-> fe80::2)"
                                           : "loopback [::1]");
  std::printf("%-34s %14s %14s %8s\n", "figure", "quic", "tls/tcp", "ratio");
  for (std::size_t size : {1024u, 65536u}) {
    // Each variant is spelled as BM_QuicThroughput builds its key, with the LZ4 mark before the
    // unbatched one. TLS has no variants, so all four rows for a size are set against the same TLS
    // figure.
    for (const char* variant : {"", " lz4", " unbatched", " lz4 unbatched"}) {
      const std::string s = size_name(size);
      const double q = get("quic throughput " + s + variant);
      const double t = get("tls throughput " + s);
      if (q == 0) continue;  // not run (filtered out)
      std::printf("%-34s %10.1f MB/s %10.1f MB/s %7.2fx\n", ("throughput " + s + variant).c_str(), q / 1e6, t / 1e6,
                  t > 0 ? q / t : 0);
    }
  }
  for (std::size_t size : {1024u, 65536u}) {
    for (bool lz4 : {false, true}) {
      const std::string s = size_name(size);
      const double q = get("quic rtt " + s + (lz4 ? " lz4" : ""));
      const double t = get("tls rtt " + s);
      if (q == 0) continue;
      // For times the ratio is the TLS time over the QUIC one, so above 1 is QUIC faster.
      std::printf("%-34s %11.1f us %11.1f us %7.2fx\n", ("round trip " + s + (lz4 ? " lz4" : "")).c_str(), q * 1e6,
                  t * 1e6, q > 0 ? t / q : 0);
    }
  }
  const double qh = get("quic handshake"), th = get("tls handshake");
  if (qh > 0)
    std::printf("%-34s %11.1f us %11.1f us %7.2fx\n", "handshake + 1 byte each way", qh * 1e6, th * 1e6, qh > 0 ? th / qh : 0);
  if (const double m = get("idle link memory (both ends)"); m > 0)
    std::printf("%-34s %11.0f B\n", "idle link memory (both ends)", m);
  if (const double d = get("endpoint datagrams/s known id"); d > 0)
    std::printf("%-34s %12.0f /s\n", "endpoint datagrams, known id", d);
  if (const double d = get("endpoint datagrams/s unknown id (reset)"); d > 0)
    std::printf("%-34s %12.0f /s\n", "endpoint datagrams, reset", d);
  std::printf("(best of each run's iterations; message bytes per second, before compression; ratio: QUIC over TLS\n"
              " for throughput, TLS over QUIC for times; the goal is at least 0.30x; \"unbatched\" polls,\n"
              " sends and receives one datagram at a time)\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Outside a namespace of our own, run again inside one (where veth pairs may be made).
  if (std::getenv("ZELTO_QUIC_BENCH_NS") == nullptr && std::getenv("ZELTO_QUIC_BENCH_LOOPBACK") == nullptr) {
    // Tried on a harmless command first, because a successful exec replaces this process and
    // leaves nothing to fall back from.
    if (std::system("unshare -rn true >/dev/null 2>&1") == 0) {
      ::setenv("ZELTO_QUIC_BENCH_NS", "1", 1);
      static char self[4096];
      // readlink adds no terminator, so one byte is held back for the zero written on the next
      // line.
      const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
      self[n > 0 ? n : 0] = 0;
      std::vector<char*> args{const_cast<char*>("unshare"), const_cast<char*>("-rn"), self};
      // The original arguments are passed along, so benchmark filters and other flags still apply
      // in the second run.
      for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
      args.push_back(nullptr);
      ::execvp("unshare", args.data());
    }
    std::printf("note: no network namespace can be made here; measuring over loopback [::1] instead\n");
  } else if (std::getenv("ZELTO_QUIC_BENCH_LOOPBACK") != nullptr) {
    std::printf("note: ZELTO_QUIC_BENCH_LOOPBACK is set; measuring over loopback [::1]\n");
  }
  // Has to come before any benchmark, since servers and clients take their addresses from g_path.
  if (std::getenv("ZELTO_QUIC_BENCH_NS") != nullptr) make_veth_path();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  print_figures();
  // Each server joined its thread when its benchmark ended, so nobody needs the namespace any
  // more.
  if (g_path.far_ns >= 0) ::close(g_path.far_ns);
  return 0;
}
