// A secret text (the passphrase of an encrypted store). Its bytes are wiped when it is destroyed
// or replaced, and its debug form never shows it.
#pragma once

#include <string>
#include <string_view>

namespace zelto::text_utils {

class Passphrase {
 public:
  // A short text is copied out of the argument's inline buffer rather than moved, so the
  // argument is wiped too.
  explicit Passphrase(std::string text) : text_(std::move(text)) { wipe_moved_from(text); }
  Passphrase(const Passphrase& other) : text_(other.text_) {}
  Passphrase(Passphrase&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  Passphrase& operator=(const Passphrase& other);
  Passphrase& operator=(Passphrase&& other) noexcept;
  ~Passphrase() { wipe(); }

  std::string_view expose() const noexcept { return text_; }
  std::string debug() const { return "[REDACTED]"; }

 private:
  void wipe() noexcept;
  static void wipe_moved_from(std::string& s) noexcept;
  std::string text_;
};

}  // namespace zelto::text_utils
