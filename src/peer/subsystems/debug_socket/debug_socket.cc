#include "peer/subsystems/debug_socket/debug_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "logging/log.h"
#include "runtime/select.h"
#include "text_utils/utf8.h"
#include "types/value/value_json.h"

namespace zelto::peer::subsystems::debug_socket {

namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

constexpr std::string_view kDebugSocketTarget = "zelto_peer::subsystems::debug_socket";
constexpr std::string_view kWatcherTask = "debug_socket_watcher";
constexpr std::string_view kListenerTask = "debug_socket_listener";
constexpr std::string_view kConnectionSet = "debug_socket_connection";
constexpr auto kDebugSocketTuple = asio::as_tuple(asio::use_awaitable);

// Removes the socket file when the listener ends, however it ends. Only the file it bound goes: a
// newer listener's socket at the same path (a restart on an unchanged path) stays.
class SocketGuard {
 public:
  SocketGuard(std::string path, dev_t dev, ino_t ino) : path_(std::move(path)), dev_(dev), ino_(ino) {}
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  ~SocketGuard() {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0) return;
    if (st.st_dev != dev_ || st.st_ino != ino_) return;
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      ZLOG_WARN(kDebugSocketTarget, "Failed to clean up debug socket", logging::field("path", path_),
                logging::field("error", std::string(std::strerror(errno))));
    }
  }

 private:
  std::string path_;
  dev_t dev_;
  ino_t ino_;
};

// Whether a listener answers on the socket at the path. A connect that is refused means the
// socket was left by a process that is gone; one that is accepted or queued means it is alive.
bool someone_answers(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const int err = errno;
  ::close(fd);
  return rc == 0 || err == EAGAIN || err == EINPROGRESS;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The character that starts at `i` and its length; the text is valid UTF-8.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t c = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, n};
}

// The length of the character that ends just before `end`.
std::size_t length_before(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return end - start;
}

bool valid_utf8(std::string_view s) {
  return text_utils::utf8_valid_up_to(
             std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())) == s.size();
}

runtime::Task<bool> write_all(local::socket& socket, std::string text) {
  auto [ec, written] = co_await asio::async_write(socket, asio::buffer(text), kDebugSocketTuple);
  co_return !ec && written == text.size();
}

// Serves one client until it closes its side; an error on a read or write failure, on text that
// is not UTF-8 and on a line past the bound.
runtime::Task<std::expected<void, std::string>> handle_connection(local::socket socket, StatementRunner runner) {
  std::string pending;
  std::vector<char> buffer(kReadBuffer);
  bool at_end = false;
  while (!at_end || !pending.empty()) {
    const auto newline = pending.find('\n');
    if (newline == std::string::npos && !at_end) {
      if (pending.size() > kMaxLineBytes) {
        (void)co_await write_all(socket, "ERROR: statement line longer than " + std::to_string(kMaxLineBytes) + " bytes\n");
        co_return std::unexpected("statement line longer than " + std::to_string(kMaxLineBytes) + " bytes");
      }
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kDebugSocketTuple);
      if (ec == asio::error::eof) {
        at_end = true;
      } else if (ec) {
        co_return std::unexpected(ec.message());
      } else {
        pending.append(buffer.data(), n);
      }
      continue;
    }
    std::string line;
    if (newline == std::string::npos) {
      line = std::exchange(pending, {});  // a last line without its line end still counts
    } else {
      line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    if (line.size() > kMaxLineBytes) co_return std::unexpected("statement line longer than " + std::to_string(kMaxLineBytes) + " bytes");
    if (!valid_utf8(line)) co_return std::unexpected(std::string("stream did not contain valid UTF-8"));
    const std::string_view statement = trim_line(line);
    if (statement.empty()) continue;
    StatementResult result = co_await runner(std::string(statement));
    std::string answer = answer_line(result);
    if (!co_await write_all(socket, std::move(answer))) co_return std::unexpected(std::string("write failed"));
  }
  co_return std::expected<void, std::string>{};
}

runtime::Task<void> serve_connection(local::socket socket, StatementRunner runner) {
  auto served = co_await handle_connection(std::move(socket), std::move(runner));
  if (!served) ZLOG_WARN(kDebugSocketTarget, "Debug socket connection error", logging::field("error", served.error()));
}

runtime::Task<void> accept_loop(std::shared_ptr<local::acceptor> acceptor, std::shared_ptr<SocketGuard> guard,
                                StatementRunner runner) {
  auto handle = runtime::Handle::current();
  runtime::TaskSet<void> connections(handle, std::string(kConnectionSet));
  auto span = logging::Span(logging::Level::Debug, kConnectionSet);
  for (;;) {
    std::optional<std::tuple<boost::system::error_code, local::socket>> accepted;
    if (connections.empty()) {
      accepted.emplace(co_await acceptor->async_accept(kDebugSocketTuple));
    } else {
      // Finished connections are reaped while waiting, so the set holds only live ones.
      auto s = co_await runtime::select(acceptor->async_accept(kDebugSocketTuple), connections.join_next());
      if (s.first && std::get<0>(*s.first) != asio::error::operation_aborted) accepted.emplace(std::move(*s.first));
      if (!accepted) continue;
    }
    auto& ec = std::get<0>(*accepted);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      ZLOG_ERROR(kDebugSocketTarget, "Debug socket accept error", logging::field("error", ec.message()));
      co_return;
    }
    auto connection = serve_connection(std::move(std::get<1>(*accepted)), runner);
    connections.spawn(utils::detail::in_span(span, std::move(connection)));
  }
  (void)guard;
}

// Takes the held listener out, ends it and waits until it has let its socket go.
runtime::Task<bool> stop_listener(std::shared_ptr<DebugSocketSubsystem::Tasks> tasks);

runtime::Task<void> watch_parameter(runtime::watch::Receiver<std::string> rx, StatementRunner runner,
                                    utils::TaskExecutor executor, std::shared_ptr<DebugSocketSubsystem::Tasks> tasks);

}  // namespace

struct DebugSocketSubsystem::Tasks {
  std::mutex mu;
  std::optional<utils::KronTaskHandle<void>> watcher;
  std::optional<utils::KronTaskHandle<void>> listener;
};

namespace {

runtime::Task<bool> stop_listener(std::shared_ptr<DebugSocketSubsystem::Tasks> tasks) {
  std::optional<utils::KronTaskHandle<void>> listener;
  {
    std::lock_guard lock(tasks->mu);
    listener = std::exchange(tasks->listener, std::nullopt);
  }
  if (!listener) co_return false;
  listener->abort();
  (void)co_await listener->join();
  co_return true;
}

runtime::Task<void> watch_parameter(runtime::watch::Receiver<std::string> rx, StatementRunner runner,
                                    utils::TaskExecutor executor, std::shared_ptr<DebugSocketSubsystem::Tasks> tasks) {
  auto start = [&](const std::string& path) {
    if (path.empty()) return;
    auto spawned = spawn_listener(path, runner, executor);
    if (spawned) {
      std::lock_guard lock(tasks->mu);
      tasks->listener.emplace(std::move(*spawned));
    } else {
      ZLOG_ERROR(kDebugSocketTarget, "Failed to start debug socket", logging::field("path", path),
                 logging::field("error", spawned.error()));
    }
  };
  std::string first = *rx.borrow_and_update();
  start(first);
  for (;;) {
    auto changed = co_await rx.changed();
    if (!changed) break;
    std::string path = *rx.borrow_and_update();
    // The old listener has let its socket go before a new one binds, also at the same path.
    if (co_await stop_listener(tasks)) ZLOG_INFO(kDebugSocketTarget, "Debug socket listener stopped");
    start(path);
  }
  (void)co_await stop_listener(tasks);
}

}  // namespace

std::string_view trim_line(std::string_view line) {
  std::size_t begin = 0;
  std::size_t end = line.size();
  while (begin < end) {
    auto [c, n] = decode_at(line, begin);
    if (!is_unicode_space(c)) break;
    begin += n;
  }
  while (end > begin) {
    const std::size_t n = length_before(line, end);
    if (!is_unicode_space(decode_at(line, end - n).first)) break;
    end -= n;
  }
  return line.substr(begin, end - begin);
}

std::string answer_line(const StatementResult& result) {
  if (!result) return "ERROR: " + result.error() + "\n";
  std::string out = "[";
  for (std::size_t i = 0; i < result->size(); ++i) {
    if (i > 0) out += ',';
    out += types::to_json_string((*result)[i]);
  }
  out += "]\n";
  return out;
}

std::expected<utils::KronTaskHandle<void>, std::string> spawn_listener(const std::string& path, StatementRunner runner,
                                                                      const utils::TaskExecutor& executor) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    if (someone_answers(path)) return std::unexpected("debug socket at " + path + " is in use by a running listener");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected("failed to remove stale socket at " + path + ": " + std::strerror(errno));
    }
  }
  const std::string bind_failure = "failed to bind debug socket at " + path + ": ";
  auto acceptor = std::make_shared<local::acceptor>(executor.runtime().handle().core().io());
  boost::system::error_code ec;
  local::endpoint endpoint;
  try {
    endpoint = local::endpoint(path);
  } catch (const boost::system::system_error& e) {
    return std::unexpected(bind_failure + e.code().message());
  }
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) ::fcntl(acceptor->native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec) acceptor->bind(endpoint, ec);
  if (ec) return std::unexpected(bind_failure + ec.message());
  // Nobody can connect before listen(), so the file is private before it is reachable.
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(path.c_str());
    return std::unexpected(bind_failure + why);
  }
  auto guard = std::make_shared<SocketGuard>(path, st.st_dev, st.st_ino);
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(bind_failure + ec.message());
  ZLOG_INFO(kDebugSocketTarget, "ZQL debug socket listening", logging::field("path", path));
  return executor.spawn_scoped(utils::TaskSpan{logging::Span(logging::Level::Debug, kListenerTask), kListenerTask},
                               accept_loop(std::move(acceptor), std::move(guard), std::move(runner)));
}

DebugSocketSubsystem DebugSocketSubsystem::create(const configuration::ParameterStore& params,
                                                  utils::TaskExecutor executor, StatementRunner runner) {
  auto tasks = std::make_shared<Tasks>();
  auto rx = params.watch<std::string>(kParameter);
  auto watcher = executor.spawn_scoped(utils::TaskSpan{logging::Span(logging::Level::Info, kWatcherTask), kWatcherTask},
                                       watch_parameter(std::move(rx), std::move(runner), executor, tasks));
  {
    std::lock_guard lock(tasks->mu);
    tasks->watcher.emplace(std::move(watcher));
  }
  return DebugSocketSubsystem(std::move(tasks));
}

runtime::Task<shutdown::Residue> DebugSocketSubsystem::shutdown() const {
  std::optional<utils::KronTaskHandle<void>> watcher;
  {
    std::lock_guard lock(tasks_->mu);
    watcher = std::exchange(tasks_->watcher, std::nullopt);
  }
  if (watcher) {
    watcher->abort();
    (void)co_await watcher->join();
  }
  (void)co_await stop_listener(tasks_);
  co_return shutdown::Residue{};
}

}  // namespace zelto::peer::subsystems::debug_socket
