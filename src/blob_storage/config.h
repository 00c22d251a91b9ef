// What every blob store is built from: the directories, the back end the dynamic store picks, and
// the instance's service registry.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "service_registry/service_registry.h"

namespace zelto::blob_storage {

// A passphrase of the encrypted store. Its bytes are wiped when it is destroyed or replaced; its
// debug form never shows it.
class Passphrase {
 public:
  // A short text lives in the argument's inline buffer and is copied rather than moved, so the
  // argument is wiped as well.
  explicit Passphrase(std::string text);
  Passphrase(const Passphrase& other) : text_(other.text_) {}
  Passphrase(Passphrase&& other) noexcept;
  Passphrase& operator=(const Passphrase& other);
  Passphrase& operator=(Passphrase&& other) noexcept;
  ~Passphrase() { wipe(); }

  std::string_view expose() const noexcept { return text_; }
  std::string debug() const { return "[REDACTED]"; }

 private:
  void wipe() noexcept;
  std::string text_;
};

// Which back end the dynamic store builds.
struct DynStorageChoice {
  struct Fs {};
  struct Encrypted {
    Passphrase passphrase;
  };
  struct Tiered {};
  std::variant<Fs, Encrypted, Tiered> choice;

  static DynStorageChoice fs() { return {Fs{}}; }
  static DynStorageChoice encrypted(Passphrase passphrase) { return {Encrypted{std::move(passphrase)}}; }
  static DynStorageChoice tiered() { return {Tiered{}}; }

  // "Fs", "Encrypted([REDACTED])", "Tiered".
  std::string debug() const;
};

struct BlobStoreConfig {
  // Absent: the store makes a fresh temporary directory, owns it and deletes it when dropped.
  std::optional<std::filesystem::path> working_dir;
  // Where temporary blobs are made; absent: a second fresh temporary directory, owned likewise.
  std::optional<std::filesystem::path> temp_dir;
  std::optional<DynStorageChoice> storage_choice;
  service_registry::ServiceRegistry registry;

  // The configuration with `choice` set; a passphrase of the choice it replaces is wiped.
  BlobStoreConfig dyn_storage_choice(DynStorageChoice choice) &&;
};

}  // namespace zelto::blob_storage
