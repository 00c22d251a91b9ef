#pragma once
// The one error of everything that writes or reads update files. Its display texts are what
// peers' logs and the session's reset reasons show, so they stay exactly as they are.
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "zql/errors.h"

namespace zelto::sync_docs::record {

class RecordError {
 public:
  enum class Kind {
    IoError,
    PoisonedWriter,
    IncompatibleError,
    UnsupportedSubscriptionError,
    DeserializationError,
    SerializationError,
  };

  // The inner error of a variant that carries "an error with a message": its text and its debug form.
  struct Inner {
    std::string message;
    std::string debug;
  };

  static RecordError io(std::string message) { return RecordError(Kind::IoError, plain(std::move(message))); }
  static RecordError io(const std::error_code& ec) {
    return RecordError(Kind::IoError, Inner{ec.message(), std::string(ec.category().name()) + ":" +
                                                                 std::to_string(ec.value())});
  }
  static RecordError poisoned_writer() { return RecordError(Kind::PoisonedWriter, Inner{}); }
  static RecordError incompatible(std::string message) {
    return RecordError(Kind::IncompatibleError, plain(std::move(message)));
  }
  static RecordError unsupported_subscription(zql::errors::PeerUnsupportedQueryError e) {
    RecordError r(Kind::UnsupportedSubscriptionError, Inner{e.message(), e.debug()});
    r.query_error_ = std::make_shared<const zql::errors::PeerUnsupportedQueryError>(std::move(e));
    return r;
  }
  static RecordError deserialization(std::string message) {
    return RecordError(Kind::DeserializationError, plain(std::move(message)));
  }
  static RecordError deserialization(std::string message, std::string debug) {
    return RecordError(Kind::DeserializationError, Inner{std::move(message), std::move(debug)});
  }
  static RecordError serialization(std::string message) {
    return RecordError(Kind::SerializationError, plain(std::move(message)));
  }

  Kind kind() const noexcept { return kind_; }
  // The display text: the variant's text, then the inner error's own text.
  std::string message() const;
  // The variant name with its payload, e.g. IncompatibleError("...").
  std::string debug() const;
  // The inner error; none for PoisonedWriter.
  const Inner* source() const noexcept { return kind_ == Kind::PoisonedWriter ? nullptr : &inner_; }
  // The query engine's error of UnsupportedSubscriptionError.
  const zql::errors::PeerUnsupportedQueryError* query_error() const noexcept { return query_error_.get(); }

  friend bool operator==(const RecordError& a, const RecordError& b) {
    return a.kind_ == b.kind_ && a.inner_.message == b.inner_.message;
  }

 private:
  static Inner plain(std::string message) {
    std::string d = "\"" + message + "\"";
    return Inner{std::move(message), std::move(d)};
  }
  RecordError(Kind k, Inner inner) : kind_(k), inner_(std::move(inner)) {}

  Kind kind_;
  Inner inner_;
  std::shared_ptr<const zql::errors::PeerUnsupportedQueryError> query_error_;
};

std::string_view kind_name(RecordError::Kind kind);

}  // namespace zelto::sync_docs::record
