/*
 * Carries the simulated air over a Unix stream socket, so that a device can live in another
 * process than its SimAir. A frame is a 4-byte big-endian length, a kind byte and fields written
 * by Writer and read back in the same order by Reader. A client opens with a hello naming its
 * device; the server adds that device to the air and then runs the client's requests on its
 * SimRadio one after another, while a second thread forwards the device's events. On the client,
 * one reader thread sends events to the device's channel and hands answers to the call that waits
 * for them. A frame that does not read as expected ends the connection.
 */
#include "ble_sim_radio/air_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <utility>
#include <variant>

#include "logging/log.h"

namespace zelto::ble_sim_radio {

namespace tb = transport_ble;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The log target of the server's messages about connections it closes.
constexpr std::string_view kSocketTarget = "zelto::ble_sim_radio::air_socket";
// Larger than any GATT packet, announce or L2CAP read the air carries; a longer frame is refused.
constexpr std::uint32_t kMaxFrame = 1U << 20;

// The first byte of a payload. Hello and request travel to the server, answer and event to the
// client.
enum Frame : std::uint8_t { kHello = 'H', kRequest = 'Q', kAnswer = 'A', kEvent = 'E' };

// The second byte of a request. The values run on from 1 to 14, so inserting one in the middle
// renumbers those after it, and both ends must agree on them.
enum Op : std::uint8_t {
  kStartScanning = 1,
  kStopScanning,
  kScanningState,
  kConnect,
  kDisconnect,
  kWrite,
  kSendToPeripheral,
  kReadFromPeripheral,
  kStartAdvertising,
  kStopAdvertising,
  kAdvertisingState,
  kNotify,
  kSendToCentral,
  kReadFromCentral,
};

// ---------------------------------------------------------------- the wire form

struct Writer {
  // Grows as values are written, and is moved out once the frame is complete.
  Bytes out;
  void operator()(std::uint8_t v) { out.push_back(v); }
  void operator()(bool v) { out.push_back(v ? 1 : 0); }
  // Most significant byte first, whatever the host's own order: 185 goes out as 00 00 00 B9.
  void operator()(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  }
  void operator()(std::int32_t v) { (*this)(static_cast<std::uint32_t>(v)); }
  // Sent as its bit pattern, so the value comes back exactly.
  void operator()(float v) { (*this)(std::bit_cast<std::uint32_t>(v)); }
  void operator()(const tb::DeviceId& id) { out.insert(out.end(), id.bytes.begin(), id.bytes.end()); }
  void operator()(const std::array<std::uint8_t, 16>& a) { out.insert(out.end(), a.begin(), a.end()); }
  // A 4-byte count, then the bytes: 0A 0B 0C goes out as 00 00 00 03 0A 0B 0C. DeviceId and the
  // 16-byte arrays carry no count, because their length is fixed.
  void operator()(std::span<const std::uint8_t> b) {
    (*this)(static_cast<std::uint32_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
  }
  void operator()(const Bytes& b) { (*this)(std::span<const std::uint8_t>(b)); }
  void operator()(const std::string& s) {
    (*this)(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
  void operator()(transports::TransportCondition c) { (*this)(static_cast<std::uint32_t>(c)); }
  void operator()(tb::LinkState s) { (*this)(static_cast<std::uint32_t>(s)); }
  void operator()(tb::SendType t) { (*this)(static_cast<std::uint32_t>(t)); }
  // One presence byte, then the value if there is one; an empty optional is a single 0.
  template <class T>
  void operator()(const std::optional<T>& v) {
    (*this)(v.has_value());
    if (v) (*this)(*v);
  }
};

// Reads what a `Writer` wrote; anything short or out of range marks it failed, and the fields
// read after that are left as they were.
struct Reader {
  // A view into the received frame, which must outlive the Reader. What is left of it shows
  // whether a frame held more than was read.
  std::span<const std::uint8_t> in;
  bool failed = false;

  // Every read goes through here. Once one has failed, the later ones fail too, so callers may
  // read a row of fields and check failed once at the end.
  bool take(std::size_t n, const std::uint8_t*& at) {
    if (failed || in.size() < n) {
      failed = true;
      return false;
    }
    at = in.data();
    in = in.subspan(n);
    return true;
  }
  void operator()(std::uint8_t& v) {
    const std::uint8_t* at;
    if (take(1, at)) v = *at;
  }
  void operator()(bool& v) {
    std::uint8_t b = 0;
    (*this)(b);
    // Only 0 and 1 are valid, so a byte such as 2 marks the frame as malformed instead of passing
    // for true.
    if (b > 1) failed = true;
    v = b == 1;
  }
  void operator()(std::uint32_t& v) {
    const std::uint8_t* at;
    if (!take(4, at)) return;
    v = (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
  }
  void operator()(std::int32_t& v) {
    std::uint32_t u = 0;
    (*this)(u);
    v = static_cast<std::int32_t>(u);
  }
  void operator()(float& v) {
    std::uint32_t u = 0;
    (*this)(u);
    v = std::bit_cast<float>(u);
  }
  void operator()(tb::DeviceId& id) {
    const std::uint8_t* at;
    if (take(16, at)) std::memcpy(id.bytes.data(), at, 16);
  }
  void operator()(std::array<std::uint8_t, 16>& a) {
    const std::uint8_t* at;
    if (take(16, at)) std::memcpy(a.data(), at, 16);
  }
  void operator()(Bytes& b) {
    std::uint32_t n = 0;
    (*this)(n);
    const std::uint8_t* at;
    // The count is checked against what is left of the frame before anything is allocated, so a
    // huge count in a short frame fails instead of reserving memory.
    if (take(n, at)) b.assign(at, at + n);
  }
  void operator()(std::string& s) {
    Bytes b;
    (*this)(b);
    s.assign(b.begin(), b.end());
  }
  void operator()(transports::TransportCondition& c) {
    std::uint32_t u = 0;
    (*this)(u);
    c = static_cast<transports::TransportCondition>(u);
  }
  void operator()(tb::LinkState& s) {
    std::uint32_t u = 0;
    (*this)(u);
    auto state = tb::link_state_from_u32(u);
    // An unknown number marks the frame failed; the fallback value merely gives the field
    // something valid to hold.
    if (!state) failed = true;
    s = state.value_or(tb::LinkState::Disconnected);
  }
  void operator()(tb::SendType& t) {
    std::uint32_t u = 0;
    (*this)(u);
    auto type = tb::send_type_from_u32(u);
    if (!type) failed = true;
    t = type.value_or(tb::SendType::Data);
  }
  template <class T>
  void operator()(std::optional<T>& v) {
    bool present = false;
    (*this)(present);
    // An absent value leaves v untouched. Events are decoded into default-constructed ones, where
    // that means empty.
    if (!present || failed) return;
    T value{};
    (*this)(value);
    v = std::move(value);
  }
};

// Each event's fields, in one order for both directions.
template <class IO, class E>
void fields(IO& io, E& e) {
  // The branches pick an event's fields by the members it has, so their order matters.
  // ConnectionStateChanged and the event with both announce and mtu must be caught before the mtu
  // branch, which would otherwise write only their mtu and device.
  if constexpr (requires { e.condition; }) {
    io(e.condition);
    io(e.state);
  } else if constexpr (std::is_same_v<std::remove_const_t<E>, tb::ConnectionStateChanged>) {
    io(e.l2cap), io(e.device), io(e.mtu), io(e.state), io(e.status);
  } else if constexpr (std::is_same_v<std::remove_const_t<E>, tb::AdvertisementHeard>) {
    io(e.device), io(e.rssi), io(e.announce);
  } else if constexpr (requires { e.bytes; }) {
    io(e.type), io(e.device), io(e.bytes);
  } else if constexpr (requires { e.announce; }) {
    io(e.l2cap), io(e.mtu), io(e.device), io(e.announce);
  } else if constexpr (requires { e.mtu; }) {
    io(e.mtu), io(e.device);
  } else if constexpr (requires { e.device; }) {
    io(e.device);
  }
}

// Writes the kind byte, 0 for a central's event or 1 for a peripheral's, the index of the event
// within its variant, and its fields. The order of the variants' alternatives is therefore part of
// the wire form.
Bytes encode_event(const tb::HostEvent& event) {
  Writer w;
  w(static_cast<std::uint8_t>(kEvent));
  std::visit(
      [&](const auto& role) {
        w(static_cast<std::uint8_t>(std::is_same_v<std::decay_t<decltype(role)>, tb::CentralEvent> ? 0 : 1));
        w(static_cast<std::uint8_t>(role.index()));
        // fields takes a plain reference so that one function serves both directions. Writer only
        // reads through it, so casting away const changes nothing in the event.
        std::visit([&](const auto& e) { fields(w, const_cast<std::decay_t<decltype(e)>&>(e)); }, role);
      },
      event.event);
  return std::move(w.out);
}

// The alternative of `Variant` at `index`, default-constructed; none past its end.
template <class Variant, std::size_t I = 0>
std::optional<Variant> alternative(std::size_t index) {
  // Turns a number known only at run time into a type by trying one index after another; the
  // recursion stops one past the last alternative.
  if constexpr (I == std::variant_size_v<Variant>) {
    return std::nullopt;
  } else {
    if (index == I) return Variant(std::in_place_index<I>);
    return alternative<Variant, I + 1>(index);
  }
}

// The reverse of encode_event, starting after the kind byte, which read_loop has already consumed.
std::optional<tb::HostEvent> decode_event(Reader& r) {
  std::uint8_t role = 0;
  std::uint8_t kind = 0;
  r(role), r(kind);
  if (r.failed) return std::nullopt;
  auto read_role = [&](auto variant) -> std::optional<tb::HostEvent> {
    if (!variant) return std::nullopt;
    std::visit([&](auto& e) { fields(r, e); }, *variant);
    // Leftover bytes are refused as well as missing ones: either means the two ends disagree about
    // the fields.
    if (r.failed || !r.in.empty()) return std::nullopt;
    return tb::HostEvent{std::move(*variant)};
  };
  if (role == 0) return read_role(alternative<tb::CentralEvent>(kind));
  if (role == 1) return read_role(alternative<tb::PeripheralEvent>(kind));
  return std::nullopt;
}

// ---------------------------------------------------------------- frames on a socket

bool write_all(int fd, const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    // MSG_NOSIGNAL makes a peer that hung up show as an error here; otherwise SIGPIPE would by
    // default end the process.
    const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::recv(fd, data, len, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed its side. That counts as a failure even in the middle of a frame,
    // so callers never see a partial one.
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// Two separate sends, so when several threads write to one socket they must hold a lock around the
// whole call, or their frames would mix.
bool send_frame(int fd, const Bytes& payload) {
  Writer head;
  head(static_cast<std::uint32_t>(payload.size()));
  return write_all(fd, head.out.data(), head.out.size()) && write_all(fd, payload.data(), payload.size());
}

// The next frame; none at the end of the stream or for a frame longer than any the air sends.
std::optional<Bytes> receive_frame(int fd) {
  std::uint8_t head[4];
  if (!read_all(fd, head, sizeof head)) return std::nullopt;
  Reader r{head};
  std::uint32_t len = 0;
  r(len);
  // Checked before the payload is allocated. An empty frame is refused too, since it would lack
  // even the kind byte.
  if (len == 0 || len > kMaxFrame) return std::nullopt;
  Bytes payload(len);
  if (!read_all(fd, payload.data(), payload.size())) return std::nullopt;
  return payload;
}

sockaddr_un address_of(const std::filesystem::path& path, bool& fits) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // Strictly less, which leaves room for the terminating zero: where sun_path has 108 bytes, as on
  // Linux, the longest path is 107.
  fits = text.size() < sizeof addr.sun_path;
  if (fits) std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// ---------------------------------------------------------------- serving one request

void put(Writer& w, tb::GattSendResult r) { w(static_cast<std::uint32_t>(r.bits())); }
// The kind and then the count, the order in which sent_of reads them.
void put(Writer& w, tb::L2capSendResult r) {
  w(static_cast<std::uint8_t>(r.kind));
  w(static_cast<std::uint32_t>(r.count));
}

// The answer to one request, or none for a request that does not read as one.
std::optional<Bytes> serve(SimRadio& radio, Reader& r) {
  std::uint8_t op = 0;
  r(op);
  Writer w;
  w(static_cast<std::uint8_t>(kAnswer));
  std::array<std::uint8_t, 16> service{};
  tb::DeviceId device;
  tb::SendType type = tb::SendType::Data;
  Bytes bytes;
  std::uint32_t room = 0;
  // Sends the kind and just the bytes that were read, not the whole buffer; for any kind other
  // than Read the byte string is empty.
  auto read_buffer = [&](tb::L2capReadResult result, const Bytes& buffer) {
    w(static_cast<std::uint8_t>(result.kind));
    w(std::span<const std::uint8_t>(buffer.data(), result.kind == tb::L2capReadResult::Kind::Read ? result.count : 0));
  };
  switch (op) {
    case kStartScanning: r(service), r(bytes); if (!r.failed) radio.start_scanning(service, bytes); break;
    case kStopScanning: radio.stop_scanning(); break;
    case kScanningState: w(radio.scanning_state()); break;
    case kConnect: r(device); if (!r.failed) radio.connect_peripheral(device); break;
    case kDisconnect: r(device); if (!r.failed) radio.disconnect_peripheral(device); break;
    case kWrite: r(type), r(device), r(bytes); if (!r.failed) put(w, radio.write_to_peripheral(type, device, bytes)); break;
    case kSendToPeripheral: r(device), r(bytes); if (!r.failed) put(w, radio.send_l2cap_to_peripheral(device, bytes)); break;
    case kReadFromPeripheral: {
      r(device), r(room);
      // Half of kMaxFrame, or 524288 bytes, keeps the answer with its kind bytes and count within
      // what receive_frame accepts. room_of applies the same limit on the client, so the two must
      // change together.
      if (r.failed || room > kMaxFrame / 2) return std::nullopt;
      Bytes buffer(room);
      read_buffer(radio.read_l2cap_from_peripheral(device, buffer), buffer);
      break;
    }
    case kStartAdvertising: r(service), r(bytes); if (!r.failed) radio.start_advertising(service, bytes); break;
    case kStopAdvertising: radio.stop_advertising(); break;
    case kAdvertisingState: w(radio.advertising_state()); break;
    case kNotify: r(type), r(device), r(bytes); if (!r.failed) put(w, radio.notify_to_central(type, device, bytes)); break;
    case kSendToCentral: r(device), r(bytes); if (!r.failed) put(w, radio.send_l2cap_to_central(device, bytes)); break;
    case kReadFromCentral: {
      r(device), r(room);
      if (r.failed || room > kMaxFrame / 2) return std::nullopt;
      Bytes buffer(room);
      read_buffer(radio.read_l2cap_from_central(device, buffer), buffer);
      break;
    }
    default: return std::nullopt;
  }
  if (r.failed || !r.in.empty()) return std::nullopt;
  return std::move(w.out);
}

}  // namespace

// ---------------------------------------------------------------- the server

struct AirServer::Connection {
  // Owns the socket. It is closed with the last reference, so no thread can be left using a
  // descriptor number that has since been given to another socket; elsewhere the socket is only
  // shut down.
  explicit Connection(int fd) : fd(fd) {}
  ~Connection() { ::close(fd); }
  const int fd;
  // Held for a whole frame, because answers and events are written by two different threads.
  std::mutex writing;
  std::thread requests;
  // Started by the requests thread once the hello has been accepted, so it stays empty on a
  // refused connection.
  std::thread events;
};

// Binds, narrows the permissions, listens and only then starts the accept thread, so the returned
// server is already reachable. Failures come back as text. A file already at the path makes bind
// fail.
std::expected<std::unique_ptr<AirServer>, std::string> AirServer::listen(SimAir& air, const std::filesystem::path& path) {
  bool fits = false;
  const sockaddr_un addr = address_of(path, fits);
  if (!fits) return std::unexpected("the socket path is too long: " + path.string());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  // Narrowed to the owner before it listens; the private directory keeps others out meanwhile
  // (the umask is the process's, not this thread's, so it is left alone).
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // Kept apart at once, so the message names bind's own error when bind was the step that failed.
  const int bind_errno = errno;
  if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    // The text is built before close, which may itself change errno.
    const std::string why = std::strerror(bound != 0 ? bind_errno : errno);
    ::close(fd);
    return std::unexpected("cannot serve the air at " + path.string() + ": " + why);
  }
  auto server = std::unique_ptr<AirServer>(new AirServer(air, fd, path));
  // The thread works on a raw pointer, which holds because ~AirServer joins it before the members
  // go.
  server->acceptor_ = std::thread([s = server.get()] { s->accept_loop(); });
  return server;
}

// The air is held by reference and used by the request threads, so it must outlive the server.
AirServer::AirServer(SimAir& air, int listener, std::filesystem::path path)
    : air_(air), listener_(listener), path_(std::move(path)) {}

// The order matters: mark closing, wake and join the accept thread, then shut down the connections
// and join theirs. The descriptors are shut down first to wake blocked calls, and the listener is
// closed only after its thread has ended.
AirServer::~AirServer() {
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    // Copied so the joins run without the mutex. The list is complete: once closing_ is set,
    // accept_loop adds no more connections.
    connections = connections_;
  }
  ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listener_);
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  // All are shut down before the first join, so the threads wind down side by side instead of one
  // after another.
  for (auto& c : connections) ::shutdown(c->fd, SHUT_RDWR);
  for (auto& c : connections) {
    // Requests first: that thread is the one that assigns events, so events may be looked at only
    // after it has ended.
    if (c->requests.joinable()) c->requests.join();
    if (c->events.joinable()) c->events.join();
  }
}

void AirServer::accept_loop() {
  for (int accepted = 0; accepted < 100000; ++accepted) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call, or a client that gave up before it was accepted, is no reason to
      // stop. Other errors end the loop, among them the one that follows the destructor's
      // shutdown.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    auto connection = std::make_shared<Connection>(fd);
    // Held until the thread has been assigned, so the destructor never finds a listed connection
    // whose requests thread is still being set.
    std::lock_guard lock(mutex_);
    // Returning drops the last reference to the new connection, which closes its socket.
    if (closing_) return;
    connections_.push_back(connection);
    connection->requests = std::thread([this, connection] {
      // The first frame says which device this is.
      auto hello = receive_frame(connection->fd);
      if (!hello) return;
      Reader r{*hello};
      std::uint8_t frame = 0;
      tb::DeviceId id;
      DeviceSettings settings;
      float loss = 0;
      std::uint32_t latency_us = 0;
      // The same order in which AirClient::connect writes them.
      r(frame), r(id), r(settings.max_mtu), r(settings.l2cap), r(loss), r(latency_us);
      // Written as a negated range so that a NaN loss is refused too; the loss is later used as a
      // probability and has to lie within 0 to 1.
      if (r.failed || !r.in.empty() || frame != kHello || !(loss >= 0 && loss <= 1)) {
        ZLOG_DEBUG(kSocketTarget, "refusing a connection that did not say hello");
        ::shutdown(connection->fd, SHUT_RDWR);
        return;
      }
      settings.loss = loss;
      settings.latency = std::chrono::microseconds(latency_us);
      auto [sender, receiver] = tb::host_event_channel();
      auto radio = air_.add_device(id, settings, std::move(sender));
      // Blocks on the event channel and ends when the device's sender is gone or the socket no
      // longer takes frames.
      connection->events = std::thread([connection, rx = std::move(receiver)]() mutable {
        for (;;) {
          auto event = rx.blocking_recv();
          if (!event) return;  // the device left the air
          std::lock_guard w(connection->writing);
          if (!send_frame(connection->fd, encode_event(*event))) return;
        }
      });
      for (;;) {
        auto request = receive_frame(connection->fd);
        if (!request) break;
        Reader q{*request};
        std::uint8_t kind = 0;
        q(kind);
        // Runs without the writing lock, so an event the request raises may reach the client
        // before the answer does. The client tells them apart by the kind byte.
        std::optional<Bytes> answer = kind == kRequest ? serve(*radio, q) : std::nullopt;
        if (!answer) {
          ZLOG_DEBUG(kSocketTarget, "closing a connection that sent a frame it should not");
          break;
        }
        std::lock_guard w(connection->writing);
        if (!send_frame(connection->fd, *answer)) break;
      }
      ::shutdown(connection->fd, SHUT_RDWR);
      // Off the air: its links end and its event channel with them, which ends the events thread.
      radio.reset();
    });
  }
}

// ---------------------------------------------------------------- the client

std::expected<std::shared_ptr<AirClient>, std::string> AirClient::connect(const std::filesystem::path& path,
                                                                           const tb::DeviceId& id,
                                                                           DeviceSettings settings,
                                                                           tb::HostEventSender events) {
  bool fits = false;
  const sockaddr_un addr = address_of(path, fits);
  if (!fits) return std::unexpected("the socket path is too long: " + path.string());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  // The socket is closed here on failure, because no AirClient exists yet to own it.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    return std::unexpected("cannot reach the air at " + path.string() + ": " + why);
  }
  Writer hello;
  // The device's own loss and latency travel with it: the serving air models its links from both ends.
  const auto latency_us = std::chrono::duration_cast<std::chrono::microseconds>(settings.latency).count();
  // The latency goes as whole microseconds in 32 bits, so 5 ms is sent as 5000, a negative one
  // becomes 0, and the longest is about 4295 seconds. The server sends no answer to a hello; a
  // refusal shows later, when the connection closes.
  hello(static_cast<std::uint8_t>(kHello)), hello(id), hello(settings.max_mtu), hello(settings.l2cap),
      hello(static_cast<float>(settings.loss)),
      hello(static_cast<std::uint32_t>(std::clamp<std::int64_t>(latency_us, 0, UINT32_MAX)));
  if (!send_frame(fd, hello.out)) {
    ::close(fd);
    return std::unexpected("the air at " + path.string() + " hung up");
  }
  auto client = std::shared_ptr<AirClient>(new AirClient(fd, std::move(events)));
  // A raw pointer on purpose: a shared one would keep the client alive from its own thread, and
  // the destructor that stops the thread would never run.
  client->reader_ = std::thread([c = client.get()] { c->read_loop(); });
  return client;
}

AirClient::AirClient(int fd, tb::HostEventSender events) : fd_(fd), events_(std::move(events)) {}

// The shutdown wakes the reader from its blocking receive, the join waits for it, and the
// descriptor is closed once nothing uses it.
AirClient::~AirClient() {
  ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
}

// The only reader of the socket. It ends when the stream closes or a frame does not decode, and
// then wakes a waiting call so that it does not wait forever.
void AirClient::read_loop() {
  for (;;) {
    auto frame = receive_frame(fd_);
    if (!frame) break;
    Reader r{*frame};
    std::uint8_t kind = 0;
    r(kind);
    if (kind == kEvent) {
      auto event = decode_event(r);
      if (!event) break;
      (void)events_->try_send(std::move(*event));
    } else if (kind == kAnswer) {
      std::lock_guard lock(mutex_);
      // Keeps what follows the kind byte, so the helpers that decode answers start at the first
      // field; for an operation without a result this is empty but still counts as an answer.
      answer_.emplace(r.in.begin(), r.in.end());
      answered_.notify_all();
    } else {
      break;
    }
  }
  // closed_ is set under the same mutex the waiting call checks it with, so the wake-up cannot
  // fall between its check and its wait.
  std::lock_guard lock(mutex_);
  closed_ = true;
  // The device's events end with the connection.
  events_.reset();
  answered_.notify_all();
}

// Sends one request and blocks until its answer arrives. Returns none when the connection is
// closed or closes meanwhile, which callers turn into a failed or offline result.
std::optional<Bytes> AirClient::call(Bytes request) {
  // One request at a time: each answer belongs to the one call waiting.
  std::lock_guard one(calls_);
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    // Emptied before the request goes out, so the wait below cannot be satisfied by something
    // older.
    answer_.reset();
  }
  // Sent without holding mutex_, so the reader can store an answer that arrives before this thread
  // has begun to wait; the wait's condition then holds at once.
  if (!send_frame(fd_, request)) return std::nullopt;
  std::unique_lock lock(mutex_);
  answered_.wait(lock, [&] { return answer_.has_value() || closed_; });
  if (!answer_) return std::nullopt;
  return std::exchange(answer_, std::nullopt);
}

namespace {

// Writes the arguments left to right as given. Their order and types must match what serve reads
// for that operation, which the compiler does not check.
template <class... A>
Bytes request(Op op, const A&... args) {
  Writer w;
  w(static_cast<std::uint8_t>(kRequest));
  w(static_cast<std::uint8_t>(op));
  (w(args), ...);
  return std::move(w.out);
}

// No answer or a malformed one counts as offline, so a lost connection looks like a radio that has
// stopped.
tb::OnlineState state_of(const std::optional<Bytes>& answer) {
  if (!answer) return tb::kOffline;
  Reader r{*answer};
  std::uint32_t state = tb::kOffline;
  r(state);
  return r.failed ? tb::kOffline : state;
}

// Rebuilds the flags from the bits that put sent as 32 bits; without a readable answer it returns
// a default-constructed result.
tb::GattSendResult gatt_of(const std::optional<Bytes>& answer) {
  if (!answer) return {};
  Reader r{*answer};
  std::uint32_t bits = 0;
  r(bits);
  return r.failed ? tb::GattSendResult{} : tb::GattSendResult::from_bits(static_cast<std::uint16_t>(bits));
}

tb::L2capSendResult sent_of(const std::optional<Bytes>& answer, std::size_t offered) {
  if (!answer) return {tb::L2capSendResult::Kind::Failed, 0};
  Reader r{*answer};
  std::uint8_t kind = 0;
  std::uint32_t count = 0;
  r(kind), r(count);
  // The numbers are checked before the cast to an enum. A count above what was offered, such as
  // 120 for a 100-byte send, is a failure, as the caller would otherwise skip bytes it never had.
  if (r.failed || kind > 2 || count > offered) return {tb::L2capSendResult::Kind::Failed, 0};
  return {static_cast<tb::L2capSendResult::Kind>(kind), count};
}

tb::L2capReadResult read_of(const std::optional<Bytes>& answer, std::span<std::uint8_t> buffer) {
  if (!answer) return {tb::L2capReadResult::Kind::Failed, 0};
  Reader r{*answer};
  std::uint8_t kind = 0;
  Bytes bytes;
  r(kind), r(bytes);
  // The server never sends more than the room asked for; a reply that does is broken.
  if (r.failed || kind > 2 || bytes.size() > buffer.size()) return {tb::L2capReadResult::Kind::Failed, 0};
  // The size check above guarantees that the bytes fit. The rest of the caller's buffer is left as
  // it was.
  std::copy(bytes.begin(), bytes.end(), buffer.begin());
  return {static_cast<tb::L2capReadResult::Kind>(kind), bytes.size()};
}

// Asks for less than the caller's buffer when that is larger than the server accepts; the
// remaining bytes come with the next read.
std::uint32_t room_of(std::span<std::uint8_t> buffer) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(buffer.size(), kMaxFrame / 2));
}

}  // namespace

// The answer is not used, but call still waits for it, so on a working connection the server's
// radio has handled the request by the time this returns.
void AirClient::start_scanning(const std::array<std::uint8_t, 16>& service, std::span<const std::uint8_t> announce) {
  (void)call(request(kStartScanning, service, announce));
}
void AirClient::stop_scanning() { (void)call(request(kStopScanning)); }
tb::OnlineState AirClient::scanning_state() { return state_of(call(request(kScanningState))); }
void AirClient::connect_peripheral(const tb::DeviceId& device) { (void)call(request(kConnect, device)); }
void AirClient::disconnect_peripheral(const tb::DeviceId& device) { (void)call(request(kDisconnect, device)); }
tb::GattSendResult AirClient::write_to_peripheral(tb::SendType type, const tb::DeviceId& device,
                                                  std::span<const std::uint8_t> bytes) {
  return gatt_of(call(request(kWrite, type, device, bytes)));
}
// bytes.size() is passed along so that sent_of can check the count that comes back against it.
tb::L2capSendResult AirClient::send_l2cap_to_peripheral(const tb::DeviceId& device, std::span<const std::uint8_t> bytes) {
  return sent_of(call(request(kSendToPeripheral, device, bytes)), bytes.size());
}
// Only the size of the buffer crosses the socket; read_of copies the returned bytes into it.
tb::L2capReadResult AirClient::read_l2cap_from_peripheral(const tb::DeviceId& device, std::span<std::uint8_t> buffer) {
  return read_of(call(request(kReadFromPeripheral, device, room_of(buffer))), buffer);
}
void AirClient::start_advertising(const std::array<std::uint8_t, 16>& service, std::span<const std::uint8_t> announce) {
  (void)call(request(kStartAdvertising, service, announce));
}
void AirClient::stop_advertising() { (void)call(request(kStopAdvertising)); }
tb::OnlineState AirClient::advertising_state() { return state_of(call(request(kAdvertisingState))); }
// The arguments go in the order type, device, bytes, as serve reads them for both this operation
// and kWrite.
tb::GattSendResult AirClient::notify_to_central(tb::SendType type, const tb::DeviceId& device,
                                                std::span<const std::uint8_t> bytes) {
  return gatt_of(call(request(kNotify, type, device, bytes)));
}
tb::L2capSendResult AirClient::send_l2cap_to_central(const tb::DeviceId& device, std::span<const std::uint8_t> bytes) {
  return sent_of(call(request(kSendToCentral, device, bytes)), bytes.size());
}
tb::L2capReadResult AirClient::read_l2cap_from_central(const tb::DeviceId& device, std::span<std::uint8_t> buffer) {
  return read_of(call(request(kReadFromCentral, device, room_of(buffer))), buffer);
}

}  // namespace zelto::ble_sim_radio
