/*
 * Gives the stream error codes their texts and words the error for an envelope whose type tag
 * names no hash.
 */
#include "hashio/hashio.h"


#include "hashio/io.h"
#include "text_utils/utf8.h"

namespace zelto::hashio {
namespace {

class IoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "hashio"; }
  std::string message(int c) const override {
    switch (static_cast<IoErrc>(c)) {
      case IoErrc::kUnexpectedEof:
        return "failed to fill whole buffer";
      case IoErrc::kWriteZero:
        return "failed to write whole buffer";
      case IoErrc::kInvalidUtf8:
        return "stream did not contain valid UTF-8";
    }
    // Reached by integers that match no enumerator, since an error_code can carry any int.
    return "unknown stream error";
  }
};

}  // namespace

const std::error_category& io_category() {
  // Error categories compare by address, so codes are equal only if they share this one instance.
  static const IoCategory c;
  return c;
}

bool is_utf8(std::span<const std::uint8_t> b) { return text_utils::is_utf8(b); }

// Without a tag the text reads "TLV tag None is not a hash function".
std::string Error::message() const {
  std::string name = tag_ ? std::string(tlv::types::name(*tag_)) : std::string("None");
  return "TLV tag " + name + " is not a hash function";
}

std::string Error::debug() const {
  std::string name = tag_ ? std::string(tlv::types::name(*tag_)) : std::string("None");
  return "NotAHashFunction(" + name + ")";
}

}  // namespace zelto::hashio
