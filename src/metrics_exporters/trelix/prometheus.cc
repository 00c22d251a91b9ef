/*
 * Publishes the metrics held by a recorder over HTTP and keeps the exporter's settings current
 * while the process runs. Starting reads and checks the parameters, builds the recorder with its
 * histogram bounds, binds the listener if the mode asks for one, and only then spawns tasks, so a
 * start that returns an error leaves no task behind. The server task answers one connection after
 * another from the recorder, while the watch task waits for parameter changes and for a timer that
 * triggers collection. The installed exporter is a single process-wide pointer behind a mutex,
 * which the query functions at the end read.
 */
#include "metrics_exporters/trelix/prometheus.h"

#include <fcntl.h>

#include <atomic>
#include <charconv>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "logging/log.h"
#include "metrics/histogram.h"
#include "metrics_exporters/trelix/watch_support.h"
#include "runtime/runtime.h"
#include "time/backend.h"
#include "utils/task_executor.h"

namespace zelto::metrics_exporters::trelix {
namespace {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

constexpr std::string_view kPrometheusTarget = "zelto_metrics_exporter_trelix::prometheus";
constexpr std::string_view kServerTask = "Prometheus upkeep loop";
constexpr std::string_view kWatchTask = "MetricsExporter Prometheus watch and garbage collection task";
// Completions hand back the error code as a value instead of throwing, so each coroutine decides
// which errors end it.
constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
// How long one scrape may take to send its request.
constexpr auto kRequestTimeout = std::chrono::seconds(10);

// A failed read, be it a timeout, an oversized request or a peer that hung up, ends this without a
// response, and destroying the stream closes the socket. The recorder comes by reference, so the
// caller must keep it alive until the coroutine finishes; serve does so by awaiting it while
// holding its shared pointer.
runtime::Task<void> serve_connection(tcp::socket socket, PrometheusRecorder& recorder) {
  boost::beast::tcp_stream stream(std::move(socket));
  stream.expires_after(kRequestTimeout);
  boost::beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  // The limits must be set before the read starts. A body or header above 16384 bytes makes
  // async_read fail, which bounds the memory one client can use.
  parser.body_limit(16 * 1024);
  parser.header_limit(16 * 1024);
  auto [rec, read] = co_await http::async_read(stream, buffer, parser, kTuple);
  (void)read;
  if (rec) co_return;
  const auto& request = parser.get();
  http::response<http::string_body> response;
  response.version(request.version());
  // Connections are served one at a time, so one kept open for further requests would hold up the
  // next scrape.
  response.keep_alive(false);
  // Only the method is looked at, not the target, so a GET of any path gets the exposition.
  if (request.method() == http::verb::get || request.method() == http::verb::head) {
    response.result(http::status::ok);
    response.set(http::field::content_type, "text/plain; version=0.0.4");
    response.body() = recorder.render();
    // The payload is prepared before the body is cleared, as this sets Content-Length from the
    // body's size. A HEAD for a 500-byte exposition thus reports 500 and sends no body.
    response.prepare_payload();
    if (request.method() == http::verb::head) response.body().clear();
  } else {
    response.result(http::status::method_not_allowed);
    response.set(http::field::allow, "GET, HEAD");
    response.prepare_payload();
  }
  // The first deadline has been running since the connection was taken, so the write gets a fresh
  // one. A slow client can therefore hold the server for about 20 seconds: 10 to send and 10 to
  // receive.
  stream.expires_after(kRequestTimeout);
  auto [wec, written] = co_await http::async_write(stream, response, kTuple);
  (void)wec;
  (void)written;
  // The peer may have closed its side already, so a failing shutdown is expected and its error
  // dropped.
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// Tells errors of a single connection, or of a passing shortage of memory or descriptors, from
// those that end the listener. ENFILE, the system-wide descriptor limit, is compared by its raw
// value.
bool transient_accept_error(const boost::system::error_code& ec) {
  return ec == boost::asio::error::connection_aborted || ec == boost::asio::error::no_buffer_space ||
         ec == boost::asio::error::no_memory || ec == boost::asio::error::no_descriptors ||
         ec.value() == ENFILE || ec == boost::asio::error::interrupted;
}

// One scrape at a time, each bounded by the request timeout.
runtime::Task<std::expected<void, std::string>> serve(std::shared_ptr<tcp::acceptor> acceptor,
                                                      std::shared_ptr<PrometheusRecorder> recorder) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kTuple);
    // Thrown rather than returned, so a cancelled accept leaves upkeep by exception and its
    // warning is not logged.
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      if (!transient_accept_error(ec)) co_return std::unexpected(ec.message());
      // A shortage can persist, and accept would then fail again at once. The pause keeps the loop
      // to about ten tries a second instead of spinning.
      co_await time::delay_for(std::chrono::milliseconds(100)).wait();
      continue;
    }
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    co_await serve_connection(std::move(socket), *recorder);
  }
}

// The loop in serve has no successful end, so a plain return from it carries an error. This covers
// an accept that fails after many served scrapes as well as one that fails at the start.
runtime::Task<void> upkeep(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<PrometheusRecorder> recorder) {
  auto ended = co_await serve(std::move(acceptor), std::move(recorder));
  if (!ended) ZLOG_WARN(kPrometheusTarget, "unable to start prometheus HTTP server", logging::field("error", ended.error()));
}

// Each step runs only if the ones before it left the error code clear, so the message at the end
// reports the first failure. The acceptor belongs to the current runtime's io context, hence the
// need to be called on a runtime thread.
std::expected<std::shared_ptr<tcp::acceptor>, std::string> bind_listener(const tcp::endpoint& endpoint) {
  auto acceptor = std::make_shared<tcp::acceptor>(runtime::Handle::current().core().io());
  boost::system::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) ::fcntl(acceptor->native_handle(), F_SETFD, FD_CLOEXEC);
  // Has effect only if set before bind. It lets a restarted process take the port while old
  // connections still linger in TIME_WAIT.
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("failed to bind " + endpoint.address().to_string() + ":" +
                                 std::to_string(endpoint.port()) + ": " + ec.message());
  return acceptor;
}

std::string endpoint_text(const tcp::endpoint& e) {
  return e.address().is_v6() ? "[" + e.address().to_string() + "]:" + std::to_string(e.port())
                             : e.address().to_string() + ":" + std::to_string(e.port());
}

// Tells the loop below which wait finished first. The closed tags are separate because a closed
// watch is dropped from the wait set, whereas a changed one is read.
enum Wake : WakeTag {
  kLevel,
  kInterval,
  kAge,
  kTimer,
  kLevelClosed,
  kIntervalClosed,
  kAgeClosed,
};

// Follows three parameter watches and one timer until none is left to wait for. A watch that
// closes leaves its last value in force, so collection goes on with the last interval and age.
runtime::Task<void> watch_and_garbage_collection_loop(runtime::watch::Receiver<std::string> level_rx,
                                                      runtime::watch::Receiver<configuration::Seconds> interval_rx,
                                                      runtime::watch::Receiver<configuration::Seconds> age_rx,
                                                      std::uint64_t interval_secs, std::uint64_t age_secs,
                                                      std::shared_ptr<metrics::AtomicLevel> level,
                                                      std::shared_ptr<HandleCaches> caches) {
  bool level_open = true, interval_open = true, age_open = true;
  std::uint64_t age = age_secs;
  constexpr std::string_view kTooLarge = "metrics Prometheus GC interval too large to schedule; disabling collection";
  auto timer = periodic_timer(kPrometheusTarget, interval_secs, false, kTooLarge);
  for (;;) {
    // Built anew on each pass, since first_of consumes the waits and the set shrinks or grows as
    // watches close and the timer comes or goes.
    std::vector<runtime::Task<WakeTag>> waits;
    if (level_open) waits.push_back(watch_wake(level_rx, kLevel, kLevelClosed));
    if (interval_open) waits.push_back(watch_wake(interval_rx, kInterval, kIntervalClosed));
    if (age_open) waits.push_back(watch_wake(age_rx, kAge, kAgeClosed));
    if (timer) waits.push_back(timer_wake(timer->next, kTimer));
    if (waits.empty()) co_return;  // nothing can ever wake it again
    const WakeTag woke = co_await first_of(std::move(waits));

    // Every branch that is ready is taken, in this order, whichever woke.
    if (woke == kLevelClosed) {
      ZLOG_WARN(kPrometheusTarget, "metrics Prometheus level watch closed; retaining last value");
      level_open = false;
    } else if (level_open && level_rx.has_changed()) {
      // Copied out, so the borrow ends with this statement and is not held while the text is
      // parsed and applied.
      std::string text = *level_rx.borrow_and_update();
      apply_level_text(kPrometheusTarget, text, *level, "error parsing metrics level");
    }
    if (woke == kIntervalClosed) {
      ZLOG_WARN(kPrometheusTarget, "metrics Prometheus GC interval watch closed; retaining last value");
      interval_open = false;
    } else if (interval_open && interval_rx.has_changed()) {
      const std::uint64_t secs = interval_rx.borrow_and_update()->count;
      // The result may be empty, which stops collection until a later interval change yields a
      // timer again.
      timer = periodic_timer(kPrometheusTarget, secs, true, kTooLarge);
    }
    if (woke == kAgeClosed) {
      ZLOG_WARN(kPrometheusTarget, "metrics Prometheus GC age watch closed; retaining last value");
      age_open = false;
    } else if (age_open && age_rx.has_changed()) {
      age = age_rx.borrow_and_update()->count;
    }
    // Checked last, so a collection that falls due in the same pass as a parameter change already
    // uses the new age and interval.
    if (timer && time::Instant::now() >= timer->next) {
      // The cap is 9223372036 seconds, the largest whole number whose count in nanoseconds still
      // fits a signed 64-bit integer. A larger configured age is cut to it instead of overflowing.
      caches->garbage_collect(std::chrono::seconds(static_cast<std::int64_t>(
          std::min<std::uint64_t>(age, std::numeric_limits<std::int64_t>::max() / 1'000'000'000))));
      timer->advance();
    }
  }
}

std::mutex g_prometheus_mutex;
MetricsExporterPrometheus* g_prometheus = nullptr;  // never freed: lives as long as the process
// The last install found the listener's address taken (or otherwise unbindable) and none is
// installed; an install that succeeds clears it.
std::atomic<bool> g_listener_failed{false};
// Nothing binds the listener again in this process once an install failed; the log says so.
constexpr std::string_view kNotRetried = "not retried: the exporter stays off until the process starts again";

}  // namespace

std::expected<tcp::endpoint, std::string> parse_socket_address(std::string_view text) {
  std::string_view host, port;
  if (text.starts_with('[')) {
    // For "[x]:80" the bracket is found at index 2, so the host is the one character from index 1
    // and the port starts at index 4.
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::unexpected("invalid socket address syntax");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("invalid socket address syntax");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  std::uint16_t number = 0;
  // Parsing into 16 bits makes "65536" a range error, and the end check refuses trailing text such
  // as "80x". Port 0 is accepted and leaves the choice to the system when binding.
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || perr != std::errc() || end != port.data() + port.size()) {
    return std::unexpected("invalid socket address syntax");
  }
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  // "[v4]:port" and an unbracketed v6 are not socket addresses.
  if (ec || address.is_v6() != text.starts_with('[')) return std::unexpected("invalid socket address syntax");
  return tcp::endpoint(address, number);
}

std::expected<std::unique_ptr<MetricsExporterPrometheus>, std::string> MetricsExporterPrometheus::run(
    const configuration::ParameterStore& parameters) {
  auto level_rx = parameters.watch<std::string>("metrics_exporter_prometheus_level");
  auto parsed_level = metrics::parse_level(*level_rx.borrow_and_update());
  if (!parsed_level) return std::unexpected(std::string(metrics::ParseLevelError::message()));
  auto interval_rx = parameters.watch<configuration::Seconds>("metrics_exporter_prometheus_garbage_collection_interval_secs");
  auto age_rx = parameters.watch<configuration::Seconds>("metrics_exporter_prometheus_garbage_collection_age_secs");
  const std::uint64_t interval = interval_rx.borrow_and_update()->count;
  const std::uint64_t age = age_rx.borrow_and_update()->count;

  PrometheusBuilder builder;
  for (const metrics::HistogramMeta* meta : metrics::histogram_metas()) {
    // A bad set of bounds fails the whole start, before any listener is bound.
    auto set = builder.set_buckets_for_metric(std::string(meta->name), meta->config.buckets.buckets());
    if (!set) return std::unexpected(set.error());
  }
  auto recorder = std::make_shared<PrometheusRecorder>(std::move(builder));

  const auto executor = utils::TaskExecutor::current();
  const std::string mode = parameters.get<std::string>("metrics_exporter_prometheus_mode");
  std::optional<utils::KronTaskHandle<void>> server_task;
  std::optional<tcp::endpoint> address;
  if (mode == "http-listener") {
    auto endpoint = parse_socket_address(parameters.get<std::string>("metrics_exporter_prometheus_http_listener_addr"));
    if (!endpoint) return std::unexpected(endpoint.error());
    auto acceptor = bind_listener(*endpoint);
    if (!acceptor) {
      // Set for a failed bind only; an address that does not parse or an unknown mode returns an
      // error without touching the flag.
      g_listener_failed.store(true);
      return std::unexpected(acceptor.error());
    }
    // Asked from the socket rather than copied from the parameter, so a configured port 0 shows up
    // as the port really given.
    address = (*acceptor)->local_endpoint();
    server_task.emplace(executor.spawn_unscoped(utils::TaskSpan::named(kServerTask), upkeep(*acceptor, recorder)));
  } else if (mode != "handle") {
    return std::unexpected("Unknown Prometheus mode: " + mode);
  }

  std::unique_ptr<MetricsExporterPrometheus> exporter(
      new MetricsExporterPrometheus(std::move(server_task), address, recorder));
  // Stored before the watch task is spawned, so this initial level cannot overwrite a newer one
  // the task has applied.
  exporter->bridge_.inner()->level()->store(*parsed_level);
  exporter->watch_task_.emplace(executor.spawn_unscoped(
      utils::TaskSpan::named(kWatchTask),
      watch_and_garbage_collection_loop(std::move(level_rx), std::move(interval_rx), std::move(age_rx), interval,
                                        age, exporter->bridge_.inner()->level(), exporter->bridge_.inner()->caches())));
  return exporter;
}

// The tasks hold their own shared pointers to the recorder, level and caches, so these stay valid
// until a task is really gone, even if that is after the members here are destroyed.
MetricsExporterPrometheus::~MetricsExporterPrometheus() {
  if (server_task_) server_task_->abort();
  if (watch_task_) watch_task_->abort();
}

void install_prometheus(const configuration::ParameterStore& parameters) {
  if (!parameters.get<bool>("metrics_exporter_prometheus_enabled")) {
    ZLOG_INFO(kPrometheusTarget, "metrics Prometheus exporter is not enabled");
    return;
  }
  // Runs without the lock, so a second call builds and starts a complete exporter before it learns
  // that one is installed.
  auto exporter = MetricsExporterPrometheus::run(parameters);
  if (!exporter) {
    ZLOG_WARN(kPrometheusTarget, "unable to initialize metrics Prometheus exporter", logging::field("error", exporter.error()),
              logging::field("retry", kNotRetried));
    return;
  }
  {
    std::lock_guard lock(g_prometheus_mutex);
    if (g_prometheus == nullptr) {
      // The pointer and the flag change under one lock, so prometheus_listener_failed cannot see
      // one without the other.
      g_prometheus = exporter->release();
      g_listener_failed.store(false);
      if (g_prometheus->address()) {
        const std::string address = endpoint_text(*g_prometheus->address());
        ZLOG_INFO(kPrometheusTarget, "metrics Prometheus exporter initialized", logging::field("address", address));
        if (!g_prometheus->address()->address().is_loopback()) {
          ZLOG_WARN(kPrometheusTarget, "metrics Prometheus listener is reachable from other hosts",
                    logging::field("address", address));
        }
      } else {
        ZLOG_INFO(kPrometheusTarget, "metrics Prometheus exporter initialized", logging::field("mode", "handle"));
      }
      return;
    }
  }
  ZLOG_WARN(kPrometheusTarget, "metrics Prometheus exporter already installed; verify Zelto is initialized only once");
  // `exporter` goes here: its bridge leaves the recorder and its tasks end.
}

// The pointer is checked too, because a repeated install can fail to bind and set the flag while
// the first exporter is working.
bool prometheus_listener_failed() noexcept {
  std::lock_guard lock(g_prometheus_mutex);
  return g_prometheus == nullptr && g_listener_failed.load();
}

const MetricsExporterPrometheus* installed_prometheus() noexcept {
  std::lock_guard lock(g_prometheus_mutex);
  return g_prometheus;
}

}  // namespace zelto::metrics_exporters::trelix
