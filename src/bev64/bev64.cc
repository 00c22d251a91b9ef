/*
 * Turns a decoding error into text: one form for users, where an I/O failure speaks through its
 * wrapped error code, and one for debugging that names the variant.
 */
#include "bev64/bev64.h"

namespace zelto::bev64::errors {

std::string Error::message() const {
  switch (kind_) {
    case Kind::IncompleteData:
      return "The provided BEV64 data was incomplete";
    case Kind::IOError:
      return io_.message();
  }
  return {};
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::IncompleteData:
      return "IncompleteData";
    case Kind::IOError:
      return "IOError(" + std::string(io_.category().name()) + ":" + std::to_string(io_.value()) + ")";
  }
  return {};
}

}  // namespace zelto::bev64::errors
