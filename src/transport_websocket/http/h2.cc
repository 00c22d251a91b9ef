#include "transport_websocket/http/h2.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "logging/log.h"
#include "runtime/notify.h"
#include "time/generic.h"
#include "utils/task_executor.h"

namespace zelto::transport_websocket::http {

namespace bhttp = boost::beast::http;

namespace {

constexpr std::string_view kTarget = "zelto_transport_websocket::http";
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kWriteChunk = 64 * 1024;

struct Stream {
  std::int32_t id = 0;
  std::string method;
  std::string path;
  std::string protocol;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool too_large = false;
  bool answered = false;
  // What the session sends on the stream: the response body, or the WebSocket's bytes.
  std::string out;
  std::size_t out_off = 0;
  bool out_eof = false;
  bool deferred = false;
  // A WebSocket stream's received bytes.
  bool websocket = false;
  std::string in;
  std::size_t in_off = 0;
  bool in_eof = false;
  bool closed = false;
  runtime::Notify readable;
  runtime::Notify writable;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<transports::AsyncIO> io, std::shared_ptr<const Routes> routes,
             WebsocketStreamHandler on_websocket, auth::server::RequestOrigin origin, time::Duration idle_timeout,
             std::function<void()> close)
      : io_(std::move(io)),
        routes_(std::move(routes)),
        origin_(std::move(origin)),
        on_websocket_(std::move(on_websocket)),
        idle_timeout_(idle_timeout),
        close_(std::move(close)) {}
  ~Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  bool init();
  runtime::Task<void> run(std::vector<std::uint8_t> preread);
  // Once the three loops are done.
  void forget_close() { close_ = nullptr; }

  // The server stops: no new stream is taken (a GOAWAY goes out), and true when sync WebSocket
  // streams are open, which the connection then carries alone until the last of them ends.
  bool drain();
  // Made outside the coroutines, as the closures below.
  static std::function<bool()> drainer(const std::shared_ptr<Connection>& c) {
    std::weak_ptr<Connection> weak = c;
    return [weak] {
      auto held = weak.lock();
      return held && held->drain();
    };
  }

  // The WebSocket stream's side, under the lock.
  runtime::Task<std::expected<std::size_t, std::error_code>> stream_read(std::shared_ptr<Stream> s,
                                                                         std::span<std::uint8_t> buf);
  runtime::Task<std::expected<std::size_t, std::error_code>> stream_write(std::shared_ptr<Stream> s,
                                                                          std::span<const std::uint8_t> buf);
  void stream_shutdown(const std::shared_ptr<Stream>& s);
  void stream_reset(const std::shared_ptr<Stream>& s);
  // Made outside the coroutines: g++ 12 lost a reference count of what a lambda made inside one
  // had captured.
  static std::function<void()> stream_resetter(const std::shared_ptr<Connection>& c, std::shared_ptr<Stream> s) {
    std::weak_ptr<Connection> weak = c;
    return [weak, s = std::move(s)] {
      if (auto held = weak.lock()) held->stream_reset(s);
    };
  }

 private:
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*);
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* self);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                           void* self);
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* self);

  std::shared_ptr<Stream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  // Under the lock: queues the response on the stream.
  void submit(const std::shared_ptr<Stream>& s, Response response, bool keep_open);
  void respond_now(const std::shared_ptr<Stream>& s, bhttp::status status, std::string_view allow = {});
  void request_complete(const std::shared_ptr<Stream>& s);
  runtime::Task<void> handle(std::shared_ptr<Stream> s);
  // Holds the connection for as long as it runs, also after an abort was asked for.
  static runtime::Task<void> writer(std::shared_ptr<Connection> self);
  void close_all();
  runtime::Task<void> write_loop();
  static runtime::Task<void> read_loop(std::shared_ptr<Connection> self, std::vector<std::uint8_t> preread);
  runtime::Task<void> read_input(std::vector<std::uint8_t> preread);
  static runtime::Task<void> idler(std::shared_ptr<Connection> self);
  runtime::Task<void> idle_loop();

  std::shared_ptr<transports::AsyncIO> io_;
  std::shared_ptr<const Routes> routes_;
  auth::server::RequestOrigin origin_;
  WebsocketStreamHandler on_websocket_;
  std::mutex mu_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::deque<std::shared_ptr<Stream>> ready_;
  runtime::Notify want_write_;
  // Told when a stream begins or ends, and when the connection ends.
  runtime::Notify activity_;
  time::Duration idle_timeout_;
  std::function<void()> close_;
  bool ended_ = false;
};

bool Connection::init() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_stream_close);
  const int rv = nghttp2_session_server_new(&session_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return false;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
      {NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1},
  };
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
}

int Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<Connection*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<Stream>();
  s->id = frame->hd.stream_id;
  c->streams_[s->id] = std::move(s);
  c->activity_.notify();
  return 0;
}

int Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                          const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* self) {
  auto* c = static_cast<Connection*>(self);
  auto s = c->find(frame->hd.stream_id);
  if (!s) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    s->method = std::move(v);
  } else if (n == ":path") {
    s->path = std::move(v);
  } else if (n == ":protocol") {
    s->protocol = std::move(v);
  } else if (n == ":authority") {
    s->headers.emplace_back("host", std::move(v));
  } else if (!n.starts_with(":")) {
    s->headers.emplace_back(std::string(n), std::move(v));
  }
  return 0;
}

int Connection::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                              std::size_t len, void* self) {
  auto* c = static_cast<Connection*>(self);
  auto s = c->find(id);
  if (!s) return 0;
  if (s->websocket) {
    if (s->in.size() - s->in_off + len > kStreamReceiveLimit) {
      ZLOG_DEBUG(kTarget, "HTTP/2 WebSocket stream over its receive limit");
      nghttp2_submit_rst_stream(c->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_ENHANCE_YOUR_CALM);
      return 0;
    }
    s->in.append(reinterpret_cast<const char*>(data), len);
    s->readable.notify();
    return 0;
  }
  if (s->too_large || s->answered) return 0;
  if (s->body.size() + len > kBodyLimit) {
    s->too_large = true;
    s->body.clear();
    c->respond_now(s, bhttp::status::payload_too_large);
    return 0;
  }
  s->body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<Connection*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto s = c->find(frame->hd.stream_id);
  if (!s) return 0;
  if (s->websocket) {
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      s->in_eof = true;
      s->readable.notify();
    }
    return 0;
  }
  const bool connect = s->method == "CONNECT";
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) || (connect && frame->hd.type == NGHTTP2_HEADERS)) {
    if (!s->too_large && !s->answered) c->ready_.push_back(s);
  }
  return 0;
}

int Connection::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* self) {
  auto* c = static_cast<Connection*>(self);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  auto s = it->second;
  c->streams_.erase(it);
  c->activity_.notify();
  s->closed = true;
  s->in_eof = true;
  s->readable.notify();
  s->writable.notify();
  return 0;
}

ssize_t Connection::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* s = static_cast<Stream*>(source->ptr);
  const std::size_t left = s->out.size() - s->out_off;
  const std::size_t n = std::min(left, length);
  std::memcpy(buf, s->out.data() + s->out_off, n);
  s->out_off += n;
  if (s->out_off == s->out.size()) {
    s->out.clear();
    s->out_off = 0;
    if (s->out_eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  if (n > 0 && s->websocket) s->writable.notify();
  if (n == 0 && !s->out_eof) {
    s->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

void Connection::submit(const std::shared_ptr<Stream>& s, Response response, bool keep_open) {
  s->answered = true;
  std::vector<std::string> names;
  std::vector<std::string> values;
  names.emplace_back(":status");
  values.emplace_back(std::to_string(response.result_int()));
  for (const auto& f : response.base()) {
    std::string name(f.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (name == "connection" || name == "keep-alive" || name == "transfer-encoding" || name == "upgrade") continue;
    names.push_back(std::move(name));
    values.emplace_back(f.value());
  }
  std::vector<nghttp2_nv> nva;
  for (std::size_t i = 0; i < names.size(); ++i) {
    nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(names[i].data()),
                             reinterpret_cast<std::uint8_t*>(values[i].data()), names[i].size(), values[i].size(),
                             NGHTTP2_NV_FLAG_NONE});
  }
  s->out = std::move(response.body());
  s->out_off = 0;
  s->out_eof = !keep_open;
  nghttp2_data_provider provider;
  provider.source.ptr = s.get();
  provider.read_callback = &read_body;
  const bool no_body = !keep_open && s->out.empty();
  nghttp2_submit_response(session_, s->id, nva.data(), nva.size(), no_body ? nullptr : &provider);
}

void Connection::respond_now(const std::shared_ptr<Stream>& s, bhttp::status status, std::string_view allow) {
  Response r = make_response(status, 11);
  if (!allow.empty()) r.set(bhttp::field::allow, allow);
  add_cors_headers(r);
  submit(s, std::move(r), false);
}

runtime::Task<void> Connection::handle(std::shared_ptr<Stream> s) {
  if (is_sync_route(*routes_, s->path)) {
    bool websocket = false;
    {
      std::lock_guard lk(mu_);
      if (s->closed) co_return;
      if (s->method != "CONNECT") {
        respond_now(s, bhttp::status::method_not_allowed, "CONNECT");
      } else if (s->protocol != "websocket") {
        respond_now(s, bhttp::status::bad_request);
      } else {
        auto version = std::find_if(s->headers.begin(), s->headers.end(),
                                    [](const auto& h) { return h.first == "sec-websocket-version"; });
        if (version == s->headers.end() || version->second != "13") {
          respond_now(s, bhttp::status::bad_request);
        } else {
          s->websocket = true;
          Response r = make_response(bhttp::status::ok, 11);
          r.erase(bhttp::field::content_length);
          submit(s, std::move(r), true);
          websocket = true;
        }
      }
    }
    want_write_.notify();
    if (websocket) {
      // The stream as a byte stream of its own: reads take its DATA, writes make DATA.
      class StreamIO final : public transports::AsyncIO {
       public:
        StreamIO(std::shared_ptr<Connection> c, std::shared_ptr<Stream> s) : c_(std::move(c)), s_(std::move(s)) {}
        ~StreamIO() override { c_->stream_reset(s_); }
        runtime::Task<std::expected<std::size_t, std::error_code>> read(std::span<std::uint8_t> buf) override {
          return c_->stream_read(s_, buf);
        }
        runtime::Task<std::expected<std::size_t, std::error_code>> write(std::span<const std::uint8_t> buf) override {
          return c_->stream_write(s_, buf);
        }
        runtime::Task<std::expected<void, std::error_code>> flush() override { co_return std::expected<void, std::error_code>{}; }
        runtime::Task<std::expected<void, std::error_code>> shutdown() override {
          c_->stream_shutdown(s_);
          co_return std::expected<void, std::error_code>{};
        }

       private:
        std::shared_ptr<Connection> c_;
        std::shared_ptr<Stream> s_;
      };
      auto reset = stream_resetter(shared_from_this(), s);
      on_websocket_(std::make_shared<StreamIO>(shared_from_this(), s), s->path, std::move(reset));
    }
    co_return;
  }
  Request request;
  const auto verb = bhttp::string_to_verb(s->method);
  if (verb == bhttp::verb::unknown) {
    request.method_string(s->method);
  } else {
    request.method(verb);
  }
  request.target(s->path);
  request.version(11);
  for (const auto& [n, v] : s->headers) request.insert(n, v);
  request.body() = std::move(s->body);
  Response response = co_await answer(*routes_, std::move(request), origin_);
  {
    std::lock_guard lk(mu_);
    if (!s->closed) submit(s, std::move(response), false);
  }
  want_write_.notify();
}

runtime::Task<std::expected<std::size_t, std::error_code>> Connection::stream_read(std::shared_ptr<Stream> s,
                                                                                   std::span<std::uint8_t> buf) {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      const std::size_t left = s->in.size() - s->in_off;
      if (left > 0) {
        const std::size_t n = std::min(left, buf.size());
        std::memcpy(buf.data(), s->in.data() + s->in_off, n);
        s->in_off += n;
        if (s->in_off == s->in.size()) {
          s->in.clear();
          s->in_off = 0;
        }
        co_return n;
      }
      if (s->in_eof) co_return std::size_t{0};
    }
    co_await s->readable.wait();
  }
}

runtime::Task<std::expected<std::size_t, std::error_code>> Connection::stream_write(std::shared_ptr<Stream> s,
                                                                                    std::span<const std::uint8_t> buf) {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (s->closed || s->out_eof) co_return std::unexpected(std::make_error_code(std::errc::broken_pipe));
      if (s->out.size() - s->out_off < kStreamSendRoom) {
        const std::size_t n = std::min(buf.size(), kStreamSendRoom);
        s->out.append(reinterpret_cast<const char*>(buf.data()), n);
        if (s->deferred) {
          s->deferred = false;
          nghttp2_session_resume_data(session_, s->id);
        }
        want_write_.notify();
        co_return n;
      }
    }
    co_await s->writable.wait();
  }
}

void Connection::stream_shutdown(const std::shared_ptr<Stream>& s) {
  std::lock_guard lk(mu_);
  if (s->closed || s->out_eof) return;
  s->out_eof = true;
  if (s->deferred) {
    s->deferred = false;
    nghttp2_session_resume_data(session_, s->id);
  }
  want_write_.notify();
}

void Connection::stream_reset(const std::shared_ptr<Stream>& s) {
  std::lock_guard lk(mu_);
  if (s->closed || ended_) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
  // What still waits on the stream ends now, not when the client answers.
  s->in_eof = true;
  s->out_eof = true;
  s->readable.notify();
  s->writable.notify();
  want_write_.notify();
}

bool Connection::drain() {
  std::lock_guard lk(mu_);
  if (ended_) return false;
  const bool carries = std::ranges::any_of(streams_, [](const auto& entry) { return entry.second->websocket; });
  if (!carries) return false;
  // The streams already taken go on; once they are all done the session wants neither to read nor
  // to write, and the connection ends.
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  want_write_.notify();
  return true;
}

void Connection::close_all() {
  std::lock_guard lk(mu_);
  ended_ = true;
  activity_.notify();
  for (auto& [id, s] : streams_) {
    s->closed = true;
    s->in_eof = true;
    s->readable.notify();
    s->writable.notify();
  }
  // The streams stay with the session, whose data sources point at them, until both go.
}

runtime::Task<void> Connection::writer(std::shared_ptr<Connection> self) {
  co_await self->write_loop();
  // Nothing more goes out: the reader, which may be waiting on a client that sends nothing, ends
  // with the connection.
  if (self->close_) self->close_();
}

runtime::Task<void> Connection::idler(std::shared_ptr<Connection> self) { co_await self->idle_loop(); }

runtime::Task<void> Connection::idle_loop() {
  for (;;) {
    bool idle = false;
    {
      std::lock_guard lk(mu_);
      if (ended_) co_return;
      idle = streams_.empty();
    }
    if (!idle) {
      co_await activity_.wait();
      continue;
    }
    // Named: g++ 12 destroys a temporary inside a co_await expression too early.
    auto activity = activity_.wait();
    auto woke = co_await time::timeout(idle_timeout_, std::move(activity));
    if (woke) continue;
    bool still_idle = false;
    {
      std::lock_guard lk(mu_);
      if (ended_) co_return;
      still_idle = streams_.empty();
      if (still_idle) nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    }
    if (!still_idle) continue;
    ZLOG_DEBUG(kTarget, "HTTP/2 connection without a stream for too long, closing it");
    want_write_.notify();
    co_return;
  }
}

runtime::Task<void> Connection::write_loop() {
  for (;;) {
    co_await want_write_.wait();
    for (;;) {
      std::vector<std::uint8_t> chunk;
      bool done = false;
      {
        std::lock_guard lk(mu_);
        if (ended_) co_return;
        while (chunk.size() < kWriteChunk) {
          const std::uint8_t* data = nullptr;
          const ssize_t n = nghttp2_session_mem_send(session_, &data);
          if (n < 0) {
            done = true;
            break;
          }
          if (n == 0) break;
          chunk.insert(chunk.end(), data, data + n);
        }
        if (chunk.empty() && !done && nghttp2_session_want_read(session_) == 0 &&
            nghttp2_session_want_write(session_) == 0) {
          done = true;
        }
      }
      if (!chunk.empty()) {
        auto written = co_await transports::write_all(*io_, chunk);
        if (written) written = co_await io_->flush();
        if (!written) co_return;
      }
      if (done) co_return;
      if (chunk.empty()) break;
    }
    std::lock_guard lk(mu_);
    if (ended_) co_return;
  }
}

runtime::Task<void> Connection::run(std::vector<std::uint8_t> preread) {
  // Reader, writer and idle watch on this task's executor: the byte stream (a TLS session among
  // them) is never used from two threads at once, and each of the three ends by itself.
  auto ex = co_await boost::asio::this_coro::executor;
  auto [order, e1, e2, e3] = co_await boost::asio::experimental::make_parallel_group(
                                 boost::asio::co_spawn(ex, read_loop(shared_from_this(), std::move(preread)),
                                                       boost::asio::deferred),
                                 boost::asio::co_spawn(ex, writer(shared_from_this()), boost::asio::deferred),
                                 boost::asio::co_spawn(ex, idler(shared_from_this()), boost::asio::deferred))
                                 .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  (void)order;
  if (e1) std::rethrow_exception(e1);
  if (e2) std::rethrow_exception(e2);
  if (e3) std::rethrow_exception(e3);
}

runtime::Task<void> Connection::read_loop(std::shared_ptr<Connection> self, std::vector<std::uint8_t> preread) {
  co_await self->read_input(std::move(preread));
}

runtime::Task<void> Connection::read_input(std::vector<std::uint8_t> preread) {
  std::vector<std::uint8_t> buf(kReadChunk);
  std::vector<std::uint8_t> input = std::move(preread);
  want_write_.notify();
  for (;;) {
    if (!input.empty()) {
      std::lock_guard lk(mu_);
      const ssize_t rv = nghttp2_session_mem_recv(session_, input.data(), input.size());
      if (rv < 0) {
        ZLOG_DEBUG(kTarget, "HTTP/2 session refused its input", logging::field("error", nghttp2_strerror(static_cast<int>(rv))));
        break;
      }
    }
    want_write_.notify();
    for (;;) {
      std::shared_ptr<Stream> next;
      {
        std::lock_guard lk(mu_);
        if (ready_.empty()) break;
        next = std::move(ready_.front());
        ready_.pop_front();
      }
      co_await handle(std::move(next));
    }
    {
      std::lock_guard lk(mu_);
      if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) break;
    }
    auto got = co_await io_->read(buf);
    if (!got || *got == 0) break;
    input.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
  }
  close_all();
  want_write_.notify();
}

// Lets the closer of the TCP connection go when the connection's task ends, however it ends.
struct ForgetClose {
  Connection* c;
  ~ForgetClose() { c->forget_close(); }
};

}  // namespace

runtime::Task<void> serve_h2(std::shared_ptr<transports::AsyncIO> io, std::vector<std::uint8_t> preread,
                             std::shared_ptr<const Routes> routes, WebsocketStreamHandler on_websocket,
                             auth::server::RequestOrigin origin, H2Options options) {
  auto connection = std::make_shared<Connection>(std::move(io), std::move(routes), std::move(on_websocket),
                                                 std::move(origin), options.idle_timeout, options.close);
  if (!connection->init()) {
    ZLOG_DEBUG(kTarget, "cannot start an HTTP/2 session");
    co_return;
  }
  if (options.control) options.control->set_drain(Connection::drainer(connection));
  // A handed-over stream keeps the connection after its task: what closes the TCP connection
  // (which holds that task) goes with the task.
  const ForgetClose forget{connection.get()};
  co_await connection->run(std::move(preread));
}

}  // namespace zelto::transport_websocket::http
