// The encrypted file-name registry: every file and directory under an encrypted store's working
// directory carries a random 15-character name, and the mapping from the plain paths callers use
// to those names lives in one sealed JSON file beside them.
//
// Registry file "__zelto_filename_registry_V1": nonce (12) | AES-256-GCM ciphertext of the JSON
// text | tag (16); empty means an empty registry. The associated data is the registry's path
// relative to the working directory, so the whole store may move while a registry put anywhere
// else inside it does not open. Every operation takes an exclusive lock on the separate lock file
// "__zelto_filename_registry_V1.lock", reads the whole registry and, when it changed anything,
// writes the new content to "__zelto_filename_registry_V1.tmp", flushes it and renames it over the
// registry: a failure or a crash half-way leaves the previous registry whole. Nothing is cached
// between operations, so several stores (and processes) over one directory agree.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>
#include <string>
#include <string_view>
#include <unordered_map>

#include "blob_storage/encrypted/cipher.h"
#include "blob_storage/encrypted/error.h"

namespace zelto::blob_storage::encrypted {

inline constexpr std::string_view kRegistryFileName = "__zelto_filename_registry_V1";
inline constexpr std::string_view kRegistryLockFileName = "__zelto_filename_registry_V1.lock";
inline constexpr std::string_view kRegistryTempFileName = "__zelto_filename_registry_V1.tmp";
inline constexpr std::size_t kRandomNameLength = 15;

// A random name of 15 characters drawn uniformly from the ASCII letters and digits.
std::string random_name();

// A one-to-one map: inserting a pair drops any earlier pair with the same plain or the same
// encrypted side.
class BidirectionalMap {
 public:
  void insert(std::string plain, std::string encrypted);
  const std::string* find_plain(const std::string& plain) const;
  const std::string* find_encrypted(const std::string& encrypted) const;
  bool erase_plain(const std::string& plain);
  bool empty() const noexcept { return forward_.empty(); }
  std::size_t size() const noexcept { return forward_.size(); }
  const std::unordered_map<std::string, std::string>& pairs() const noexcept { return forward_; }
  template <class Pred>
  void erase_plain_if(Pred pred) {
    for (auto it = forward_.begin(); it != forward_.end();) {
      if (pred(it->first)) {
        reverse_.erase(it->second);
        it = forward_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  std::unordered_map<std::string, std::string> forward_;
  std::unordered_map<std::string, std::string> reverse_;
};

struct FilenameStoreContents {
  BidirectionalMap filename_translation;
  BidirectionalMap directory_translation;
};

// The registry's JSON text and back; InvalidFilename for anything but the two string maps.
std::string contents_to_json(const FilenameStoreContents& contents);
FileResult<FilenameStoreContents> contents_from_json(std::string_view json);

// What the registry in `working_directory` says of `cipher`, read without making it: Unsealed when
// it is absent or empty (nothing is sealed under any key yet, so it takes any), Opens when it
// decrypts under it, Refused when it fails to (another key sealed it).
enum class RegistryOpening : std::uint8_t { Unsealed, Opens, Refused };
FileResult<RegistryOpening> registry_opens_under(const std::filesystem::path& working_directory, const Cipher& cipher);

class EncryptedFileNameStore {
 public:
  EncryptedFileNameStore(std::filesystem::path working_directory, Cipher cipher);

  const std::filesystem::path& working_directory() const noexcept { return working_directory_; }
  const std::filesystem::path& registry_path() const noexcept { return registry_path_; }

  // The on-disk path of a plain file path, registering the file when it is new; InvalidFilename
  // when its parent directory is not registered.
  FileResult<std::filesystem::path> encrypt_filename(const std::filesystem::path& file) const;
  // The on-disk path of a registered file, or nothing; never registers or writes.
  FileResult<std::optional<std::filesystem::path>> find_filename(const std::filesystem::path& file) const;
  // The on-disk path of a registered directory (the working directory for "" and ".").
  FileResult<std::filesystem::path> encrypt_directory(const std::filesystem::path& path) const;
  // Registers the directory and every missing ancestor; returns its on-disk path (nothing is
  // created on disk).
  FileResult<std::filesystem::path> create_directory(const std::filesystem::path& decrypted_path) const;
  // Forgets the directory and everything beneath it; returns the on-disk path it had.
  FileResult<std::filesystem::path> delete_directory(const std::filesystem::path& decrypted_path) const;
  // Forgets a file; an unknown file is no error.
  FileResult<void> remove_filename(const std::filesystem::path& file) const;
  // The plain path of an encrypted path relative to the working directory.
  FileResult<std::string> decrypt(const std::filesystem::path& real_path) const;
  // decrypt of several paths under one reading of the registry; the first unknown path fails all.
  FileResult<std::vector<std::string>> decrypt_all(const std::vector<std::filesystem::path>& real_paths) const;

 private:
  // Runs `work` on the registry's contents under the exclusive lock; `work` says whether it
  // changed them, and then they are written before the lock is released.
  template <class T, class Work>
  FileResult<T> with_contents(Work work) const;
  FileResult<FilenameStoreContents> read_contents() const;
  FileResult<void> write_contents(const FilenameStoreContents& contents) const;

  std::filesystem::path working_directory_;
  std::filesystem::path registry_path_;
  Cipher cipher_;
};

}  // namespace zelto::blob_storage::encrypted
