// A TLS session over a byte stream: the handshake in one role with the configuration the
// instance's cache holds for the local credential, then a byte stream itself.
//
// The session runs the library over two buffers of its own and moves the encrypted bytes to and
// from the stream underneath, so it works over any AsyncIO: the library reads records straight
// out of the buffer the stream was read into and appends the records it writes to the buffer
// the next write to the stream takes whole, so an encrypted byte is moved once on each side.
// A read and a write may run at the same time (the hello exchange reads and writes
// concurrently); each library call takes the session's lock, never across a wait, and the
// encrypted bytes of concurrent writes leave in the order they were made.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "base/uninit_bytes.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "transports/model/async_io.h"
#include "transports/tls/config.h"
#include "transports/tls/errors.h"

namespace zelto::transports::tls {

class TlsStream final : public AsyncIO {
 public:
  TlsStream(BoxedAsyncIO io, std::shared_ptr<const TlsConfig> config, std::string server_name);
  ~TlsStream() override;
  // False when the library could not make the session (out of memory); nothing else may be called.
  bool is_usable() const noexcept { return ssl_ != nullptr; }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Drives the handshake to its end. A refused handshake is an IoError whose code, for a peer
  // certificate this side refused, is the verification code (verify_category()).
  runtime::Task<std::expected<void, IoError>> handshake();

  runtime::Task<std::expected<std::size_t, std::error_code>> read(std::span<std::uint8_t> buf) override;
  runtime::Task<std::expected<std::size_t, std::error_code>> write(std::span<const std::uint8_t> buf) override;
  runtime::Task<std::expected<void, std::error_code>> flush() override;
  // Sends the closing alert, then closes the write direction of the stream underneath.
  runtime::Task<std::expected<void, std::error_code>> shutdown() override;
  runtime::Task<std::expected<std::size_t, std::error_code>> write_vectored(
      std::span<const std::span<const std::uint8_t>> bufs) override;
  bool is_write_vectored() const override { return true; }

  // The peer's end-entity certificate (DER); empty when it sent none.
  std::vector<std::uint8_t> peer_certificate() const;
  // The negotiated protocol version (TLS1_3_VERSION once the handshake is done).
  int protocol_version() const;
  // The application protocol both sides agreed on in the handshake; empty when none was.
  std::string application_protocol() const;

 private:
  struct Step {
    int result;
    int error;
    std::string text;
  };
  // Moves what the library wrote to the stream underneath, in order.
  runtime::Task<std::expected<void, std::error_code>> send_pending();
  // Reads once from the stream underneath into the library; 0 at its end.
  runtime::Task<std::expected<std::size_t, std::error_code>> receive();
  // Room for `n` more encrypted bytes to send, made before the library writes them so that the
  // records of one write land in one buffer without moving it.
  void reserve_outgoing(std::size_t n);
  // The same, for a caller that holds `out_mutex_` (the library writing a record).
  void reserve_outgoing_locked(std::size_t n);
  // The library's side of the two buffers, called under `mutex_`; each takes its buffer's lock.
  static int bio_read(BIO* bio, char* data, std::size_t len, std::size_t* read);
  static int bio_write(BIO* bio, const char* data, std::size_t len, std::size_t* written);
  static long bio_ctrl(BIO* bio, int cmd, long num, void* ptr);
  static const BIO_METHOD* bio_method();

  BoxedAsyncIO io_;
  std::shared_ptr<const TlsConfig> config_;
  // Read by the verifier during the handshake.
  std::string server_name_;
  // Written by the verifier when it refuses the peer's certificate, under `mutex_` (the library
  // calls the verifier from within the handshake step).
  std::optional<std::array<std::uint8_t, 32>> refused_key_;
  // The library's state, which reads and writes share: held while it decrypts or encrypts.
  mutable std::mutex mutex_;
  SSL* ssl_ = nullptr;
  // Each buffer has a lock of its own, held only while bytes move in or out of it, so that moving
  // encrypted bytes to or from the stream underneath never waits for a record being encrypted or
  // decrypted in the other direction: a thread blocked there costs two context switches.
  std::mutex in_mutex_;
  std::mutex out_mutex_;
  runtime::Semaphore send_lock_{1};
  runtime::Semaphore receive_lock_{1};
  // What the stream underneath is read into; never zero-filled, as each read writes it first.
  // The library reads [received_from_, received_to_); both under `in_mutex_`.
  base::UninitBytes receive_buffer_;
  std::size_t received_from_ = 0;
  std::size_t received_to_ = 0;
  std::size_t last_read_ = 0;
  // The encrypted bytes not yet taken for the stream: the first `outgoing_size_` of `outgoing_`,
  // under `out_mutex_`. Taken whole by send_pending(), so an idle session holds none.
  base::UninitBytes outgoing_;
  std::size_t outgoing_size_ = 0;
};

// The bytes every session of the process copied in memory on their way to and from the stream
// underneath: on sending, the plain bytes the library encrypted into its buffer and the encrypted
// bytes moved from there to the buffer the stream is written from; on receiving, the encrypted
// bytes the library moved into its buffer and the plain bytes it decrypted out. For the data path's count of copies; relaxed
// counters that only grow.
struct SessionCopies {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
};
SessionCopies session_copies() noexcept;

struct SecuredStream {
  std::unique_ptr<TlsStream> stream;
  // The peer's end-entity certificate, DER.
  std::vector<std::uint8_t> peer_certificate;
};

// Runs the handshake over `stream` as server or client with the configuration of `key` (from
// the role's cache in `registry`, registered there on first use).
runtime::Task<std::expected<SecuredStream, Error>> new_with_stream(BoxedAsyncIO stream, SessionConfig key,
                                                                   bool is_server,
                                                                   service_registry::ServiceRegistry registry);

}  // namespace zelto::transports::tls
