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
#include "text_utils/passphrase.h"

namespace zelto::blob_storage {

// A passphrase of the encrypted store; its bytes are wiped when it is destroyed or replaced.
using Passphrase = text_utils::Passphrase;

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
  // Blob files are created readable and writable by their owner only (0600) rather than as the
  // process's file-mode mask allows; for stores that hold secrets.
  bool owner_only = false;

  // The configuration with `choice` set; a passphrase of the choice it replaces is wiped.
  BlobStoreConfig dyn_storage_choice(DynStorageChoice choice) &&;
};

}  // namespace zelto::blob_storage
