#include "text_utils/passphrase.h"

#include <cstring>

namespace zelto::text_utils {

Passphrase& Passphrase::operator=(const Passphrase& other) {
  if (this != &other) {
    wipe();
    text_ = other.text_;
  }
  return *this;
}

Passphrase& Passphrase::operator=(Passphrase&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

void Passphrase::wipe() noexcept {
  // The whole buffer, not only the current size: a shorter text may have replaced a longer one.
  if (text_.capacity() > 0) ::explicit_bzero(text_.data(), text_.capacity());
  text_.clear();
}

void Passphrase::wipe_moved_from(std::string& s) noexcept {
  if (s.capacity() > 0) ::explicit_bzero(s.data(), s.capacity());
  s.clear();
}

}  // namespace zelto::text_utils
