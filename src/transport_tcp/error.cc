/*
 * Renders a TcpError as a readable message or as a variant-style debug string, choosing by kind
 * the one field that kind fills: parse_ for ParseError, io_ for the other two.
 */
#include "transport_tcp/error.h"

namespace zelto::transport_tcp {

std::string TcpError::message() const {
  switch (kind_) {
    case Kind::IoError: return "I/O error: " + io_.message();
    case Kind::ParseError: return "Bind address could not be parsed: " + parse_;
    case Kind::BindError: return "bind() failed: " + io_.message();
  }
  return {};
}

std::string TcpError::debug() const {
  switch (kind_) {
    case Kind::IoError: return "IoError(" + io_.message() + ")";
    case Kind::ParseError: return "ParseError(" + parse_ + ")";
    case Kind::BindError: return "BindError(" + io_.message() + ")";
  }
  return {};
}

}  // namespace zelto::transport_tcp
