/*
 * Runs a TLS session with the library cut off from the network: three BIO callbacks serve it from
 * memory, and coroutines move the encrypted bytes. handshake() and read() call the library, send
 * what it queued, and go to receive() when it wants more input; writes encrypt first, then call
 * send_pending(). The library state is locked by `mutex_`, and the callbacks take a buffer lock
 * inside it, so code holding a buffer lock must not then take `mutex_`. new_with_stream() joins
 * the steps: cached configuration, session, is_usable(), handshake, peer certificate.
 */
#include "transports/tls/session.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "auth/x509/ossl.h"
#include "base/uninit_bytes.h"
#include "logging/log.h"
#include "transports/tls/cache.h"
#include "transports/tls/verifier.h"

namespace zelto::transports::tls {

namespace {

constexpr std::string_view kTarget = "zelto_transports::tls";
constexpr std::size_t kReceiveChunk = 16 * 1024 + 512;  // one full record with its overhead
// A stream whose last read filled its buffer reads this much at a time: a burst of records moves
// in a few reads rather than one per record, each read a wake-up of the task that waits on it.
constexpr std::size_t kBusyReceiveChunk = 128 * 1024;
// The most room a growing send buffer takes beyond what is asked of it.
constexpr std::size_t kMostSpareToSend = 256 * 1024;

// The encrypted size of `n` plain bytes at most: TLS 1.3 records of up to 16 KiB, each with its
// header, content type and tag, and room for one more (a write that ends a record early).
constexpr std::size_t record_bound(std::size_t n) { return n + (n / (16 * 1024) + 2) * 32; }

// Shared by sessions on any thread. Relaxed order is enough because nothing else is published
// through these counters.
std::atomic<std::uint64_t> copied_sent{0};
std::atomic<std::uint64_t> copied_received{0};

void count_sent(std::size_t n) { copied_sent.fetch_add(n, std::memory_order_relaxed); }
void count_received(std::size_t n) { copied_received.fetch_add(n, std::memory_order_relaxed); }

// Turns a library error into a std::error_code. Zero means the error queue was empty, as when the
// library fails without queuing a reason; passing it on would give a failure whose code reads as
// success, so it becomes protocol_error.
std::error_code library_error_code(unsigned long err) {
  if (err == 0) return std::make_error_code(std::errc::protocol_error);
  return boost::system::error_code(static_cast<int>(err), boost::asio::error::get_ssl_category());
}

}  // namespace

SessionCopies session_copies() noexcept {
  // Two separate loads: a copy counted between them can show in one number and not the other.
  return SessionCopies{copied_sent.load(std::memory_order_relaxed), copied_received.load(std::memory_order_relaxed)};
}

const BIO_METHOD* TlsStream::bio_method() {
  // Made once for the process and never freed: sessions of every thread share it.
  static const BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zelto session buffers");
    // A null method leads the constructor to leave `ssl_` null, which is_usable() then reports.
    if (m == nullptr) return static_cast<BIO_METHOD*>(nullptr);
    BIO_meth_set_read_ex(m, &TlsStream::bio_read);
    BIO_meth_set_write_ex(m, &TlsStream::bio_write);
    BIO_meth_set_ctrl(m, &TlsStream::bio_ctrl);
    BIO_meth_set_create(m, [](BIO* b) {
      // The library refuses reads and writes on a BIO that isn't marked initialised. The session
      // pointer is set later, by the constructor.
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// Hands the library up to `len` received bytes. With 600 bytes waiting, a request for 5 gets 5,
// and a following request for 1000 gets the remaining 595.
int TlsStream::bio_read(BIO* bio, char* data, std::size_t len, std::size_t* read) {
  auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
  // Retry flags stay set until cleared; one left from an earlier empty read would make
  // SSL_get_error() misreport a later failure.
  BIO_clear_retry_flags(bio);
  std::lock_guard lock(self->in_mutex_);
  const std::size_t n = std::min(len, self->received_to_ - self->received_from_);
  *read = n;
  if (n == 0) {
    // Nothing more read from the stream yet: "more to come", never the end, which the stream
    // itself reports.
    BIO_set_retry_read(bio);
    // With the retry flag set, SSL_get_error() gives SSL_ERROR_WANT_READ, the signal on which
    // handshake() and read() call receive().
    return 0;
  }
  std::memcpy(data, self->receive_buffer_.data() + self->received_from_, n);
  self->received_from_ += n;
  count_received(n);
  return 1;
}

// Takes the whole record, growing the buffer when needed, and never asks for a retry. That is why
// the callers handle SSL_ERROR_WANT_READ but have no branch for a blocked write.
int TlsStream::bio_write(BIO* bio, const char* data, std::size_t len, std::size_t* written) {
  auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  std::lock_guard lock(self->out_mutex_);
  self->reserve_outgoing_locked(len);
  std::memcpy(self->outgoing_.data() + self->outgoing_size_, data, len);
  self->outgoing_size_ += len;
  count_sent(len);
  *written = len;
  return 1;
}

long TlsStream::bio_ctrl(BIO* bio, int cmd, long, void*) {
  auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      // The library flushes after its handshake messages and takes anything but success as a
      // failed write.
      return 1;  // the bytes leave with send_pending()
    case BIO_CTRL_PENDING: {
      std::lock_guard lock(self->in_mutex_);
      return static_cast<long>(self->received_to_ - self->received_from_);
    }
    case BIO_CTRL_WPENDING: {
      std::lock_guard lock(self->out_mutex_);
      return static_cast<long>(self->outgoing_size_);
    }
    default:
      // Zero means "not supported", and for the end-of-file query it means that more may still
      // come.
      return 0;
  }
}

// For callers that don't hold `out_mutex_`. The mutex isn't recursive, so bio_write(), which
// already holds it, has to use the locked variant.
void TlsStream::reserve_outgoing(std::size_t n) {
  std::lock_guard lock(out_mutex_);
  reserve_outgoing_locked(n);
}

// Grows to twice the size, but at least to what is needed and at most 256 KiB beyond that. A
// 1000-byte buffer holding 900 and asked for 200 more needs 1100 and becomes 2000; a full 1 MiB
// buffer asked for 100 more becomes 1,310,820 rather than 2 MiB.
void TlsStream::reserve_outgoing_locked(std::size_t n) {
  if (outgoing_.size() - outgoing_size_ >= n) return;
  // Doubling keeps a run of small records from moving the buffer once per record.
  outgoing_.resize(std::max(outgoing_size_ + n, std::min(outgoing_.size() * 2, outgoing_size_ + n + kMostSpareToSend)));
}

TlsStream::TlsStream(BoxedAsyncIO io, std::shared_ptr<const TlsConfig> config, std::string server_name)
    : io_(std::move(io)), config_(std::move(config)), server_name_(std::move(server_name)) {
  const BIO_METHOD* method = bio_method();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  // A failure at any of the three steps ends here as a null `ssl_`.
  ssl_ = bio != nullptr ? SSL_new(config_->native()) : nullptr;
  if (ssl_ == nullptr) {
    // Reported by is_usable().
    if (bio != nullptr) BIO_free(bio);
    return;
  }
  // The callbacks cast this pointer without a check, so it must be set before the library does any
  // I/O. It also ties the session to this object's address, as do the pointers to `refused_key_`
  // and `server_name_`.
  BIO_set_data(bio, this);
  set_refused_key_slot(ssl_, &refused_key_);
  // One pair of buffers for both directions, owned by the session from here.
  SSL_set_bio(ssl_, bio, bio);
  if (config_->is_server()) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
    set_expected_server_name(ssl_, &server_name_);
    SSL_set_tlsext_host_name(ssl_, server_name_.c_str());
  }
}

TlsStream::~TlsStream() {
  // Frees the BIO too. The members are still alive at this point, so the pointers the session
  // holds into them stay valid until it is gone. No closing alert is sent here; that takes a call
  // to shutdown().
  if (ssl_ != nullptr) SSL_free(ssl_);
}

// Loops until the buffer is found empty, so bytes queued by another writer during a wait leave as
// well. That writer, once it gets the permit, may find nothing left and simply succeeds.
runtime::Task<std::expected<void, std::error_code>> TlsStream::send_pending() {
  // Held across the writes: without it two callers could each take a chunk and interleave them,
  // and the peer would fail to decrypt records that arrive out of order.
  auto permit = co_await send_lock_.acquire();
  for (;;) {
    // Taken whole: the library's next records start a buffer of their own while these leave.
    base::UninitBytes chunk;
    std::size_t got = 0;
    {
      std::lock_guard lock(out_mutex_);
      if (outgoing_size_ == 0) break;
      chunk = std::move(outgoing_);
      // `got` is kept apart because the buffer is usually larger than its filled part. Buffer and
      // size change under one lock, so bio_write() never sees one without the other.
      got = std::exchange(outgoing_size_, 0);
    }
    // On failure the chunk already taken is not put back.
    if (auto w = co_await write_all(*io_, chunk.span().first(got)); !w) co_return std::unexpected(w.error());
  }
  co_return std::expected<void, std::error_code>{};
}

runtime::Task<std::expected<std::size_t, std::error_code>> TlsStream::receive() {
  // One reader at a time. This permit also guards `last_read_`, which is used without `in_mutex_`
  // after the read.
  auto permit = co_await receive_lock_.acquire();
  std::span<std::uint8_t> into;
  {
    std::lock_guard lock(in_mutex_);
    // The library asks for more once it has taken all there was; anything it left is kept.
    const std::size_t left = received_to_ - received_from_;
    if (left > 0 && received_from_ > 0) {
      std::memmove(receive_buffer_.data(), receive_buffer_.data() + received_from_, left);
    }
    // Unread bytes now sit at the front: 60 bytes left in [100, 160) become [0, 60), and the next
    // read lands behind them.
    received_from_ = 0;
    received_to_ = left;
    // Back to one record's room once a read comes back short, so a quiet session holds little;
    // a read that filled the buffer reads a burst next.
    if (receive_buffer_.empty() || last_read_ < kReceiveChunk) {
      receive_buffer_.resize(left + kReceiveChunk);
    } else if (last_read_ == receive_buffer_.size() - left) {
      // With nothing left over, the first read gets 16,896 bytes of room. If it fills them, the
      // next gets 131,072; a read of 50,000 then keeps that size, and one of 300 drops it back to
      // 16,896.
      receive_buffer_.resize(left + kBusyReceiveChunk);
    }
    into = receive_buffer_.span().subspan(left);
  }
  // Outside the lock: the library reads only the bytes before `into`.
  auto n = co_await io_->read(into);
  if (!n) co_return std::unexpected(n.error());
  last_read_ = *n;
  if (*n > 0) {
    std::lock_guard lock(in_mutex_);
    // Added rather than assigned from `left`. bio_read() may have advanced `received_from_` during
    // the wait, but `received_to_` changes only in this method.
    received_to_ += *n;
  }
  co_return *n;
}

runtime::Task<std::expected<void, IoError>> TlsStream::handshake() {
  for (;;) {
    Step step;
    long verify_result = X509_V_OK;
    unsigned long first_error = 0;
    std::optional<std::array<std::uint8_t, 32>> refused_key;
    {
      std::lock_guard lock(mutex_);
      // The error queue belongs to the thread, not the session. SSL_get_error() consults it, so a
      // stale entry would turn a plain "want read" into a failure.
      ERR_clear_error();
      step.result = SSL_do_handshake(ssl_);
      step.error = step.result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, step.result);
      if (step.result != 1 && step.error != SSL_ERROR_WANT_READ) {
        // Peeking leaves the queue intact, so take_errors() still finds the entry for its text.
        first_error = ERR_peek_error();
        step.text = auth::ossl::take_errors("TLS handshake failed");
        verify_result = SSL_get_verify_result(ssl_);
        refused_key = refused_key_;
      }
    }
    // Also after a failure: the alert tells the peer why.
    auto sent = co_await send_pending();
    // Success counts only once the last handshake bytes have left; otherwise the peer could be
    // left waiting for them.
    if (step.result == 1) {
      if (!sent) co_return std::unexpected(IoError{sent.error(), {}});
      co_return std::expected<void, IoError>{};
    }
    // The wait comes after the send, since the peer may answer only once it has our messages.
    if (step.error == SSL_ERROR_WANT_READ) {
      if (!sent) co_return std::unexpected(IoError{sent.error(), {}});
      auto n = co_await receive();
      if (!n) co_return std::unexpected(IoError{n.error(), {}});
      if (*n == 0) co_return std::unexpected(IoError{unexpected_eof(), "the peer closed the stream during the TLS handshake"});
      continue;
    }
    // The verification result goes first because it names the reason for refusing the certificate,
    // where the library's own error says only that verification failed.
    if (verify_result != X509_V_OK) {
      auto code = make_verify_error(static_cast<int>(verify_result));
      co_return std::unexpected(IoError{code, "invalid peer certificate: " + code.message(), refused_key});
    }
    co_return std::unexpected(IoError{library_error_code(first_error), step.text});
  }
}

runtime::Task<std::expected<std::size_t, std::error_code>> TlsStream::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return 0;
  for (;;) {
    int error;
    unsigned long first_error = 0;
    bool output_pending;
    {
      std::lock_guard lock(mutex_);
      ERR_clear_error();
      std::size_t n = 0;
      // Tried before touching the stream: the library may still hold decrypted bytes or whole
      // records, and waiting for the network first could stall on data that has already arrived.
      if (SSL_read_ex(ssl_, buf.data(), buf.size(), &n) == 1) {
        count_received(n);
        co_return n;
      }
      error = SSL_get_error(ssl_, 0);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_ZERO_RETURN) first_error = ERR_peek_error();
      ERR_clear_error();
    }
    {
      std::lock_guard lock(out_mutex_);
      output_pending = outgoing_size_ > 0;
    }
    // The peer sent its closing alert, so this is the proper end of the data. A stream that ends
    // without the alert is an error further down, as the data may have been cut short.
    if (error == SSL_ERROR_ZERO_RETURN) co_return 0;
    if (error != SSL_ERROR_WANT_READ) co_return std::unexpected(library_error_code(first_error));
    // What reading made the library answer (a key update) leaves before waiting for more.
    if (output_pending) {
      if (auto s = co_await send_pending(); !s) co_return std::unexpected(s.error());
    }
    auto n = co_await receive();
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(unexpected_eof());
  }
}

runtime::Task<std::expected<std::size_t, std::error_code>> TlsStream::write(std::span<const std::uint8_t> buf) {
  if (buf.empty()) co_return 0;
  {
    std::lock_guard lock(mutex_);
    ERR_clear_error();
    std::size_t n = 0;
    // If send_pending() takes the buffer between this call and the encryption, bio_write()
    // reserves again, so the reservation saves moves but correctness doesn't hang on it.
    reserve_outgoing(record_bound(buf.size()));
    // Into memory: all of it is taken at once.
    if (SSL_write_ex(ssl_, buf.data(), buf.size(), &n) != 1) {
      auto code = library_error_code(ERR_peek_error());
      ERR_clear_error();
      co_return std::unexpected(code);
    }
  }
  count_sent(buf.size());
  // Called after `mutex_` is released, so a read can decrypt while the bytes leave. What is sent
  // may include records of other writers.
  if (auto s = co_await send_pending(); !s) co_return std::unexpected(s.error());
  co_return buf.size();
}

runtime::Task<std::expected<std::size_t, std::error_code>> TlsStream::write_vectored(
    std::span<const std::span<const std::uint8_t>> bufs) {
  std::size_t total = 0;
  {
    std::lock_guard lock(mutex_);
    std::size_t plain = 0;
    for (auto b : bufs) plain += b.size();
    // The bound counts bytes, not spans. Ten spans of 10 bytes reserve 100 + 64 = 164, while ten
    // records with 22 bytes of overhead each take 320; bio_write() grows the buffer for the rest.
    reserve_outgoing(record_bound(plain));
    for (auto b : bufs) {
      if (b.empty()) continue;
      ERR_clear_error();
      std::size_t n = 0;
      if (SSL_write_ex(ssl_, b.data(), b.size(), &n) != 1) {
        auto code = library_error_code(ERR_peek_error());
        ERR_clear_error();
        // Spans already encrypted can't be taken back, so a later failure ends the loop and
        // returns a short count: with spans of 100, 200 and 300 and a failure on the third, the
        // caller gets 300.
        if (total == 0) co_return std::unexpected(code);
        break;
      }
      total += b.size();
    }
  }
  count_sent(total);
  if (auto s = co_await send_pending(); !s) co_return std::unexpected(s.error());
  co_return total;
}

runtime::Task<std::expected<void, std::error_code>> TlsStream::flush() {
  // Our own bytes have to reach the stream underneath before flushing it has any use.
  if (auto s = co_await send_pending(); !s) co_return std::unexpected(s.error());
  co_return co_await io_->flush();
}

runtime::Task<std::expected<void, std::error_code>> TlsStream::shutdown() {
  {
    std::lock_guard lock(mutex_);
    ERR_clear_error();
    // The result is ignored: the call queues our closing alert and commonly returns 0 because the
    // peer's hasn't arrived, which isn't waited for.
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  if (auto s = co_await send_pending(); !s) co_return std::unexpected(s.error());
  co_return co_await io_->shutdown();
}

std::vector<std::uint8_t> TlsStream::peer_certificate() const {
  std::lock_guard lock(mutex_);
  X509* cert = SSL_get0_peer_certificate(ssl_);
  if (cert == nullptr) return {};
  // The certificate is borrowed from the session, so it is encoded under the lock and not freed
  // here.
  return auth::ossl::to_der(cert);
}

std::string TlsStream::application_protocol() const {
  std::lock_guard lock(mutex_);
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  if (ssl_ != nullptr) SSL_get0_alpn_selected(ssl_, &data, &len);
  // The name isn't null-terminated and points into the session, hence the explicit length and the
  // copy made while the lock is held.
  return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), len);
}

int TlsStream::protocol_version() const {
  std::lock_guard lock(mutex_);
  return SSL_version(ssl_);
}

runtime::Task<std::expected<SecuredStream, Error>> new_with_stream(BoxedAsyncIO stream, SessionConfig key,
                                                                   bool is_server,
                                                                   service_registry::ServiceRegistry registry) {
  std::shared_ptr<const TlsConfig> config;
  std::string server_name;
  if (is_server) {
    auto caches = registry.get_or_register_with<ServerTlsCache>([] { return ServerTlsCache(); });
    // The borrow is local to this branch, so it ends before the handshake waits on the peer. The
    // configuration itself lives on through the shared pointer.
    auto cache = caches->cell().try_borrow_to(ServerTlsCache::kBorrowAction);
    if (!cache) co_return std::unexpected(Error::shutdown(cache.error()));
    auto built = (*cache)->get_or_build(key);
    if (!built) co_return std::unexpected(Error::tls(built.error()));
    config = std::move(*built);
  } else {
    auto caches = registry.get_or_register_with<ClientTlsCache>([] { return ClientTlsCache(); });
    // Checked for the client role only, where the app ID becomes the server name sent to the peer
    // and given to the verifier.
    if (!is_valid_dns_name(key.app_id)) {
      ZLOG_ERROR(kTarget, "App ID \"" + key.app_id +
                              "\" does not parse as a valid DNS hostname. Please choose a different App ID to enable "
                              "Zelto sync.");
      co_return std::unexpected(Error::invalid_app_id());
    }
    auto cache = caches->cell().try_borrow_to(ClientTlsCache::kBorrowAction);
    if (!cache) co_return std::unexpected(Error::shutdown(cache.error()));
    auto built = (*cache)->get_or_build(key);
    if (!built) co_return std::unexpected(Error::tls(built.error()));
    config = std::move(*built);
    server_name = key.app_id;
  }
  // Kept on the heap so that its address stays fixed when ownership passes to the caller.
  auto tls = std::make_unique<TlsStream>(std::move(stream), std::move(config), std::move(server_name));
  if (!tls->is_usable()) {
    co_return std::unexpected(
        Error::io(IoError{std::make_error_code(std::errc::not_enough_memory), auth::ossl::take_errors("TLS session")}));
  }
  auto shaken = co_await tls->handshake();
  if (!shaken) {
    auto error = Error::io(std::move(shaken.error()));
    // Logged as an error because the user can correct the clock; other handshake failures go to
    // the debug log.
    if (error.is_certificate_not_yet_valid()) {
      ZLOG_ERROR(kTarget,
                 "this device's clock may be lagging behind global time, which will prevent Zelto sync; please "
                 "correct the local clock",
                 logging::field("error", error.message()));
    } else {
      ZLOG_DEBUG(kTarget, "TLS handshake failed", logging::field("error", error.message()),
                 logging::field("is_server", is_server));
    }
    co_return std::unexpected(std::move(error));
  }
  auto peer = tls->peer_certificate();
  // A handshake can succeed without a peer certificate, but a SecuredStream must carry one. The
  // session is closed and the shutdown result dropped, as the missing certificate is the error to
  // report.
  if (peer.empty()) {
    ZLOG_DEBUG(kTarget, "TLS session has no peer certificate");
    (void)co_await tls->shutdown();
    co_return std::unexpected(Error::no_peer_certificate());
  }
  co_return SecuredStream{std::move(tls), std::move(peer)};
}

}  // namespace zelto::transports::tls
