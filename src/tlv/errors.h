#pragma once
// Errors of the TLV envelope readers.
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

namespace zelto::tlv::errors {

// A type-erased error value carried as the cause of DeserializationError, so
// that packagers of any record type can report their own failures.
class Cause {
 public:
  virtual ~Cause() = default;
  virtual std::string message() const = 0;
  virtual std::string debug() const = 0;
  // The next error of the chain, if any.
  virtual const Cause* source() const { return nullptr; }
};

// A cause that is just a fixed message.
class MessageCause final : public Cause {
 public:
  explicit MessageCause(std::string m) : msg_(std::move(m)) {}
  std::string message() const override { return msg_; }
  std::string debug() const override { return '"' + msg_ + '"'; }

 private:
  std::string msg_;
};

// Wraps any error type that has message() and debug(); its source() is used
// when it has one returning const Cause*.
template <class E>
class CauseOf final : public Cause {
 public:
  explicit CauseOf(E e) : e_(std::move(e)) {}
  std::string message() const override { return e_.message(); }
  std::string debug() const override { return e_.debug(); }
  const Cause* source() const override {
    if constexpr (requires(const E& x) {
                    { x.source() } -> std::convertible_to<const Cause*>;
                  }) {
      return e_.source();
    } else {
      return nullptr;
    }
  }
  const E& get() const { return e_; }

 private:
  E e_;
};

class Error {
 public:
  enum class Kind {
    IncompleteData,
    UnrecognizedSemanticTag,
    UnrecognizedTypeTag,
    NoTypeTags,
    ExcessivelyNestedContainers,
    DeserializationError,
    IOError,
  };

  static Error incomplete_data() { return Error(Kind::IncompleteData); }
  static Error unrecognized_semantic_tag(std::uint64_t n) { return Error(Kind::UnrecognizedSemanticTag, n); }
  static Error unrecognized_type_tag(std::uint64_t n) { return Error(Kind::UnrecognizedTypeTag, n); }
  static Error no_type_tags() { return Error(Kind::NoTypeTags); }
  static Error excessively_nested_containers() { return Error(Kind::ExcessivelyNestedContainers); }
  static Error io_error(std::error_code ec) {
    Error e(Kind::IOError);
    e.io_ = ec;
    return e;
  }
  static Error deserialization(std::shared_ptr<const Cause> cause) {
    Error e(Kind::DeserializationError);
    e.cause_ = std::move(cause);
    return e;
  }
  static Error deserialization_message(std::string msg) {
    return deserialization(std::make_shared<MessageCause>(std::move(msg)));
  }
  template <class E>
  static Error deserialization_from(E err) {
    return deserialization(std::make_shared<CauseOf<E>>(std::move(err)));
  }

  Kind kind() const { return kind_; }
  // The tag number of the two "unrecognized" variants.
  std::uint64_t number() const { return number_; }
  const std::error_code& io() const { return io_; }
  // The wrapped error of DeserializationError.
  const Cause* cause() const { return cause_.get(); }
  // The wrapped error as its concrete type, when it is one.
  template <class E>
  const E* cause_as() const {
    if (auto* c = dynamic_cast<const CauseOf<E>*>(cause_.get())) return &c->get();
    return nullptr;
  }
  // The error's source in the cause chain.
  const Cause* source() const { return cause_.get(); }

  std::string message() const;
  std::string debug() const;

  // Same variant and payload; causes compare by their text.
  bool operator==(const Error& o) const;

 private:
  explicit Error(Kind k, std::uint64_t n = 0) : kind_(k), number_(n) {}
  Kind kind_;
  std::uint64_t number_ = 0;
  std::error_code io_;
  std::shared_ptr<const Cause> cause_;
};

}  // namespace zelto::tlv::errors

namespace zelto::tlv {
using Error = errors::Error;
}
