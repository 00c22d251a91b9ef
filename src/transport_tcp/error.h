// The error of binding a TCP listener and of starting the TCP server.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace zelto::transport_tcp {

class TcpError {
 public:
  enum class Kind : std::uint8_t { IoError, ParseError, BindError };

  static TcpError io(std::error_code e) { return TcpError(Kind::IoError, e, {}); }
  // `parser_message` is the address parser's own text.
  static TcpError parse(std::string parser_message) { return TcpError(Kind::ParseError, {}, std::move(parser_message)); }
  static TcpError bind(std::error_code e) { return TcpError(Kind::BindError, e, {}); }

  Kind kind() const noexcept { return kind_; }
  // The inner I/O error of IoError and BindError.
  std::error_code io_error() const noexcept { return io_; }
  // "I/O error: ...", "Bind address could not be parsed: ...", "bind() failed: ..."
  std::string message() const;
  // "IoError(...)", "ParseError(...)", "BindError(...)"
  std::string debug() const;

 private:
  TcpError(Kind k, std::error_code io, std::string parse) : kind_(k), io_(io), parse_(std::move(parse)) {}
  Kind kind_;
  std::error_code io_;
  std::string parse_;
};

}  // namespace zelto::transport_tcp
