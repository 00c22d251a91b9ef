/*
 * Translates plain paths into random on-disk paths and back. Each method of EncryptedFileNameStore
 * that needs the registry makes one pass through with_contents: lock, read, decrypt, parse, run
 * the work, and write back if the work set changed. The encrypted side of the maps is relative to
 * the working directory, which is joined on just before a path is returned. A directory has to be
 * registered by create_directory before encrypt_filename can register a file in it.
 * registry_opens_under stands apart: it takes no lock and reads whichever registry the last rename
 * put in place.
 */
#include "blob_storage/encrypted/filename_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "blob_storage/encrypted/encrypted_file.h"
#include "logging/panic.h"
#include "text_utils/utf8.h"

namespace zelto::blob_storage::encrypted {

namespace fs = std::filesystem;

namespace {

// 26 + 26 + 10 = 62 characters. random_name relies on that count twice, in the limit 248 and in
// the remainder, so a change here has to be made there as well.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Names that are not UTF-8 are turned away early because the plain path ends up as a JSON string,
// which has to be valid Unicode text.
bool path_is_utf8(const fs::path& p) { return text_utils::is_utf8(std::string_view(p.native())); }

// The plain path as text (it is the key of the maps and, for files, their associated path).
std::string text_of(const fs::path& p) { return p.native(); }

// The parent directory's text, or nothing when the path has no (non-empty) parent.
std::optional<std::string> parent_text(const fs::path& p) {
  fs::path parent = p.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent.native();
}

bool is_working_directory(const fs::path& p) {
  for (const auto& c : p) {
    if (c != "." && !c.empty()) return false;
  }
  return true;
}

// Whether `candidate` is `prefix` or lies beneath it, comparing whole components.
bool starts_with_components(const fs::path& candidate, const fs::path& prefix) {
  auto c = candidate.begin();
  for (auto p = prefix.begin(); p != prefix.end(); ++p, ++c) {
    if (p->empty()) continue;  // a trailing separator
    if (c == candidate.end() || *c != *p) return false;
  }
  return true;
}

// An empty parent stands for the working directory, so a top-level name gets no leading slash.
// With one, the path would be absolute and would replace the working directory when the two are
// joined.
std::string join(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

// Clashes are looked up under the joined path, since that is the key the map stores; the same last
// component under two different parents is no clash.
std::string generate_and_check_random_name(const std::string& parent, const BidirectionalMap& map) {
  // Bounded: a clash needs the same 15 characters out of 62^15 names.
  for (int attempt = 0;; ++attempt) {
    std::string name = random_name();
    if (map.empty() || map.find_encrypted(join(parent, name)) == nullptr) return name;
    if (attempt > 1000) zelto::panic("the secure random generator repeats itself");
  }
}

// Works on the contents in memory and leaves saving to the caller. Registering "a/b" in an empty
// map first recurses to give "a" a name R1, then stores "a/b" as "R1/R2", so a directory's
// encrypted path begins with its parent's.
FileResult<std::string> internal_add_directory_entry(const fs::path& p, FilenameStoreContents& contents) {
  if (!path_is_utf8(p)) return std::unexpected(EncryptedBlobStoreError::Kind::InvalidFilename);
  const std::string plain = text_of(p);
  if (const auto* e = contents.directory_translation.find_plain(plain)) return *e;
  std::string parent_encrypted;
  if (auto parent = parent_text(p)) {
    auto e = internal_add_directory_entry(fs::path(*parent), contents);
    if (!e) return e;
    parent_encrypted = std::move(*e);
  }
  std::string encrypted =
      join(parent_encrypted, generate_and_check_random_name(parent_encrypted, contents.directory_translation));
  contents.directory_translation.insert(plain, encrypted);
  return encrypted;
}

// Ties an exclusive flock to a scope. unlock() exists beside the destructor because a destructor
// cannot return the error; the destructor covers exits where unlock() was not reached.
class LockedFile {
 public:
  explicit LockedFile(UniqueFd fd) : fd_(std::move(fd)) {}
  LockedFile(LockedFile&&) = default;
  ~LockedFile() {
    if (fd_ && locked_) ::flock(fd_.get(), LOCK_UN);
  }
  FileResult<void> lock() {
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return std::unexpected(FileError::last_os_error());
    }
    locked_ = true;
    return {};
  }
  FileResult<void> unlock() {
    locked_ = false;
    if (::flock(fd_.get(), LOCK_UN) != 0) return std::unexpected(FileError::last_os_error());
    return {};
  }

 private:
  UniqueFd fd_;
  bool locked_ = false;
};

FileResult<void> write_all_fd(int fd, const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError::last_os_error());
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

FileResult<std::vector<std::uint8_t>> read_whole(int fd) {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError::last_os_error());
    }
    if (n == 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

}  // namespace

std::string random_name() {
  std::string name;
  name.reserve(kRandomNameLength);
  std::uint8_t bytes[32];
  // Rejected bytes shorten a round's yield, so rounds repeat until the name is full. Of 256 byte
  // values 248 are kept, four for each character; 248 to 255 would otherwise fall on A to H a
  // fifth time.
  while (name.size() < kRandomNameLength) {
    secure_random(bytes);
    for (std::uint8_t b : bytes) {
      // 248 = 4 * 62: the bytes above it would favour the first letters.
      if (b < 248 && name.size() < kRandomNameLength) name.push_back(kAlphabet[b % 62]);
    }
  }
  return name;
}

// Both old pairs have to go first, because emplace leaves an existing key as it is. With a-X and
// b-Y stored, insert(a, Y) removes X and a, then b and Y, and leaves the single pair a-Y in both
// maps.
void BidirectionalMap::insert(std::string plain, std::string encrypted) {
  if (auto it = forward_.find(plain); it != forward_.end()) {
    reverse_.erase(it->second);
    forward_.erase(it);
  }
  if (auto it = reverse_.find(encrypted); it != reverse_.end()) {
    forward_.erase(it->second);
    reverse_.erase(it);
  }
  reverse_.emplace(encrypted, plain);
  forward_.emplace(std::move(plain), std::move(encrypted));
}

// The pointer refers into the map: it survives a rehash caused by later inserts, since
// unordered_map nodes do not move, but not the removal of its own pair.
const std::string* BidirectionalMap::find_plain(const std::string& plain) const {
  auto it = forward_.find(plain);
  return it == forward_.end() ? nullptr : &it->second;
}

const std::string* BidirectionalMap::find_encrypted(const std::string& encrypted) const {
  auto it = reverse_.find(encrypted);
  return it == reverse_.end() ? nullptr : &it->second;
}

bool BidirectionalMap::erase_plain(const std::string& plain) {
  auto it = forward_.find(plain);
  if (it == forward_.end()) return false;
  reverse_.erase(it->second);
  forward_.erase(it);
  return true;
}

std::string contents_to_json(const FilenameStoreContents& contents) {
  auto to_object = [](const BidirectionalMap& map) {
    boost::json::object o;
    o.reserve(map.size());
    for (const auto& [plain, encrypted] : map.pairs()) o.emplace(plain, encrypted);
    return o;
  };
  boost::json::object root;
  root.emplace("filename_translation", to_object(contents.filename_translation));
  root.emplace("directory_translation", to_object(contents.directory_translation));
  return boost::json::serialize(root);
}

// A registry with a third member, a missing map or a value that is not a string is refused whole,
// so partly read contents can never be written back over it.
FileResult<FilenameStoreContents> contents_from_json(std::string_view json) {
  const FileError invalid = EncryptedBlobStoreError::Kind::InvalidFilename;
  boost::system::error_code ec;
  boost::json::value root = boost::json::parse(json, ec);
  if (ec || !root.is_object()) return std::unexpected(invalid);
  const auto& object = root.get_object();
  if (object.size() != 2) return std::unexpected(invalid);
  FilenameStoreContents contents;
  for (auto [key, target] : {std::pair{"filename_translation", &contents.filename_translation},
                             std::pair{"directory_translation", &contents.directory_translation}}) {
    const auto* map = object.if_contains(key);
    if (map == nullptr || !map->is_object()) return std::unexpected(invalid);
    for (const auto& [plain, encrypted] : map->get_object()) {
      if (!encrypted.is_string()) return std::unexpected(invalid);
      target->insert(std::string(plain), std::string(encrypted.get_string()));
    }
  }
  return contents;
}

// registry_path_ is built from the member, not the moved-from argument, which works because
// working_directory_ is declared first and thus initialised first.
EncryptedFileNameStore::EncryptedFileNameStore(fs::path working_directory, Cipher cipher)
    : working_directory_(std::move(working_directory)),
      registry_path_(working_directory_ / kRegistryFileName),
      cipher_(std::move(cipher)) {}

namespace {

// The registry's contents from its bytes as read from disk (empty bytes: an empty registry).
FileResult<FilenameStoreContents> open_registry(std::vector<std::uint8_t>& bytes, const Cipher& key) {
  if (bytes.empty()) return FilenameStoreContents{};
  // 12 + 16 = 28 bytes is the least a sealed registry can have. One of 100 bytes has its nonce in
  // bytes 0 to 11, 72 bytes of text from 12 on and its tag from 84 on.
  if (bytes.size() < kNonceLength + kTagLength)
    return std::unexpected(EncryptedBlobStoreError::crypto("registry too short to hold a nonce and a tag"));
  Nonce nonce;
  Tag tag;
  std::memcpy(nonce.data(), bytes.data(), kNonceLength);
  std::memcpy(tag.data(), bytes.data() + bytes.size() - kTagLength, kTagLength);
  std::span<std::uint8_t> body(bytes.data() + kNonceLength, bytes.size() - kNonceLength - kTagLength);
  Cipher cipher = key;
  const auto ad = std::span(reinterpret_cast<const std::uint8_t*>(kRegistryFileName.data()), kRegistryFileName.size());
  // Decrypts over the caller's buffer, so afterwards it holds the plain JSON. The associated data
  // has to match what write_contents sealed with; another kRegistryFileName would make existing
  // registries fail here.
  if (auto r = cipher.decrypt_in_place(nonce, ad, body, tag); !r) return std::unexpected(r.error());
  return contents_from_json(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

}  // namespace

FileResult<RegistryOpening> registry_opens_under(const fs::path& working_directory, const Cipher& cipher) {
  auto fd = open_file(working_directory / kRegistryFileName, O_RDONLY);
  if (!fd) {
    if (const auto* io = fd.error().io(); io != nullptr && io->code == std::errc::no_such_file_or_directory) {
      return RegistryOpening::Unsealed;
    }
    return std::unexpected(fd.error());
  }
  auto bytes = read_whole(fd->get());
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->empty()) return RegistryOpening::Unsealed;
  auto contents = open_registry(*bytes, cipher);
  if (contents) return RegistryOpening::Opens;
  // Crypto also covers a file of 1 to 27 bytes, so that counts as Refused too. A registry that
  // decrypts but does not parse is returned as an error instead.
  if (contents.error().is(EncryptedBlobStoreError::Kind::Crypto)) return RegistryOpening::Refused;
  return std::unexpected(contents.error());
}

FileResult<FilenameStoreContents> EncryptedFileNameStore::read_contents() const {
  // Created empty on first use, so a new store shows its registry at once.
  auto fd = open_file(registry_path_, O_RDONLY | O_CREAT);
  if (!fd) return std::unexpected(fd.error());
  auto bytes = read_whole(fd->get());
  if (!bytes) return std::unexpected(bytes.error());
  return open_registry(*bytes, cipher_);
}

FileResult<void> EncryptedFileNameStore::write_contents(const FilenameStoreContents& contents) const {
  std::string json = contents_to_json(contents);
  // Each write draws a new nonce: AES-GCM loses its protection when one nonce serves two messages
  // under the same key.
  const Nonce nonce = random_nonce();
  std::vector<std::uint8_t> bytes(kNonceLength + json.size() + kTagLength);
  std::memcpy(bytes.data(), nonce.data(), kNonceLength);
  std::memcpy(bytes.data() + kNonceLength, json.data(), json.size());
  Cipher cipher = cipher_;
  const auto ad = std::span(reinterpret_cast<const std::uint8_t*>(kRegistryFileName.data()), kRegistryFileName.size());
  auto tag = cipher.encrypt_in_place(nonce, ad, std::span(bytes.data() + kNonceLength, json.size()));
  if (!tag) return std::unexpected(tag.error());
  std::memcpy(bytes.data() + kNonceLength + json.size(), tag->data(), kTagLength);

  const fs::path temp = working_directory_ / kRegistryTempFileName;
  {
    // One fixed temporary name is enough because the lock admits one writer at a time, and O_TRUNC
    // clears what an interrupted write left behind.
    auto fd = open_file(temp, O_WRONLY | O_CREAT | O_TRUNC);
    if (!fd) return std::unexpected(fd.error());
    if (auto r = write_all_fd(fd->get(), bytes.data(), bytes.size()); !r) return r;
    // Flushed before the rename, or a power loss could leave the registry's name on a file whose
    // data never reached the disk.
    if (auto r = full_flush(fd->get()); !r) return r;
  }
  if (::rename(temp.c_str(), registry_path_.c_str()) != 0) return std::unexpected(FileError::last_os_error());
  // The rename is itself a change to the directory, and is sure to outlast a crash only once the
  // directory is flushed.
  return flush_parent_directory(registry_path_);
}

// The lock is on a file of its own because the rename replaces the registry's inode, and a lock on
// the old one would no longer keep others out. flock belongs to the opening, not the process, so
// threads sharing a store exclude each other. For the same reason work must not call another
// method that comes through here: it would wait for itself forever.
template <class T, class Work>
FileResult<T> EncryptedFileNameStore::with_contents(Work work) const {
  auto fd = open_file(working_directory_ / kRegistryLockFileName, O_RDWR | O_CREAT);
  if (!fd) return std::unexpected(fd.error());
  LockedFile lock(std::move(*fd));
  if (auto r = lock.lock(); !r) return std::unexpected(r.error());
  FileResult<T> result = [&]() -> FileResult<T> {
    auto contents = read_contents();
    if (!contents) return std::unexpected(contents.error());
    bool changed = false;
    FileResult<T> out = work(*contents, changed);
    // A failed work leaves here before the write, so whatever it had altered in memory is dropped
    // with the contents.
    if (!out) return out;
    if (changed) {
      if (auto w = write_contents(*contents); !w) return std::unexpected(w.error());
    }
    return out;
  }();
  if (auto r = lock.unlock(); !r) return std::unexpected(r.error());
  return result;
}

FileResult<fs::path> EncryptedFileNameStore::encrypt_filename(const fs::path& file) const {
  if (!path_is_utf8(file)) return std::unexpected(EncryptedBlobStoreError::Kind::InvalidFilename);
  return with_contents<fs::path>([&](FilenameStoreContents& c, bool& changed) -> FileResult<fs::path> {
    const std::string plain = text_of(file);
    // A known file returns before its parent is looked at and leaves changed false, so repeated
    // calls give the same path and write nothing.
    if (const auto* e = c.filename_translation.find_plain(plain)) return working_directory_ / *e;
    std::string parent_encrypted;
    if (auto parent = parent_text(file)) {
      const auto* e = c.directory_translation.find_plain(*parent);
      if (e == nullptr) return std::unexpected(EncryptedBlobStoreError::Kind::InvalidFilename);
      parent_encrypted = *e;
    }
    std::string encrypted =
        join(parent_encrypted, generate_and_check_random_name(parent_encrypted, c.filename_translation));
    c.filename_translation.insert(plain, encrypted);
    changed = true;
    return working_directory_ / encrypted;
  });
}

FileResult<std::optional<fs::path>> EncryptedFileNameStore::find_filename(const fs::path& file) const {
  if (!path_is_utf8(file)) return std::unexpected(EncryptedBlobStoreError::Kind::InvalidFilename);
  return with_contents<std::optional<fs::path>>(
      [&](FilenameStoreContents& c, bool&) -> FileResult<std::optional<fs::path>> {
        if (const auto* e = c.filename_translation.find_plain(text_of(file))) return working_directory_ / *e;
        return std::nullopt;
      });
}

FileResult<fs::path> EncryptedFileNameStore::encrypt_directory(const fs::path& path) const {
  if (!path_is_utf8(path)) return std::unexpected(EncryptedBlobStoreError::Kind::InvalidFilename);
  // Answered before the lock is taken, since the working directory is the root of the on-disk
  // paths and needs no translation.
  if (is_working_directory(path)) return working_directory_;
  return with_contents<fs::path>([&](FilenameStoreContents& c, bool&) -> FileResult<fs::path> {
    const auto* e = c.directory_translation.find_plain(text_of(path));
    if (e == nullptr) return std::unexpected(EncryptedBlobStoreError::Kind::InvalidFilename);
    return working_directory_ / *e;
  });
}

FileResult<fs::path> EncryptedFileNameStore::create_directory(const fs::path& decrypted_path) const {
  return with_contents<fs::path>([&](FilenameStoreContents& c, bool& changed) -> FileResult<fs::path> {
    // A known directory's parents are known too: registering it again changes nothing, and the
    // registry is not written (and synced) again for it. Writers call this before every write.
    const bool known = path_is_utf8(decrypted_path) && c.directory_translation.find_plain(text_of(decrypted_path));
    auto e = internal_add_directory_entry(decrypted_path, c);
    if (!e) return std::unexpected(e.error());
    changed = !known;
    return working_directory_ / *e;
  });
}

FileResult<fs::path> EncryptedFileNameStore::delete_directory(const fs::path& decrypted_path) const {
  if (!path_is_utf8(decrypted_path)) return std::unexpected(EncryptedBlobStoreError::Kind::InvalidFilename);
  return with_contents<fs::path>([&](FilenameStoreContents& c, bool& changed) -> FileResult<fs::path> {
    const std::string plain = text_of(decrypted_path);
    const auto* e = c.directory_translation.find_plain(plain);
    if (e == nullptr) return std::unexpected(EncryptedBlobStoreError::Kind::InvalidFilename);
    // Built before the erase, which destroys the string e points to.
    fs::path former = working_directory_ / *e;
    c.directory_translation.erase_plain(plain);
    auto beneath = [&](const std::string& p) { return starts_with_components(fs::path(p), decrypted_path); };
    // Both maps are swept: deleting "a" forgets "a/b" and "a/f.txt" but keeps "ab". Nothing on
    // disk is removed here; the caller gets the former path back.
    c.directory_translation.erase_plain_if(beneath);
    c.filename_translation.erase_plain_if(beneath);
    changed = true;
    return former;
  });
}

FileResult<void> EncryptedFileNameStore::remove_filename(const fs::path& file) const {
  if (!path_is_utf8(file)) return std::unexpected(EncryptedBlobStoreError::Kind::InvalidFilename);
  return with_contents<void>([&](FilenameStoreContents& c, bool& changed) -> FileResult<void> {
    // An unknown file leaves changed false, so removing a file twice costs no second write.
    changed = c.filename_translation.erase_plain(text_of(file));
    return {};
  });
}

// Takes the path as the maps store it, such as "R1/R2". What encrypt_filename returns has the
// working directory in front, which must be stripped first.
FileResult<std::string> EncryptedFileNameStore::decrypt(const fs::path& real_path) const {
  if (!path_is_utf8(real_path)) return std::unexpected(EncryptedBlobStoreError::Kind::InvalidFilename);
  return with_contents<std::string>([&](FilenameStoreContents& c, bool&) -> FileResult<std::string> {
    const std::string encrypted = text_of(real_path);
    if (const auto* p = c.filename_translation.find_encrypted(encrypted)) return *p;
    if (const auto* p = c.directory_translation.find_encrypted(encrypted)) return *p;
    return std::unexpected(EncryptedBlobStoreError::Kind::InvalidFilename);
  });
}

FileResult<std::vector<std::string>> EncryptedFileNameStore::decrypt_all(
    const std::vector<fs::path>& real_paths) const {
  // Checked before the lock is taken, so a bad path costs no reading of the registry.
  for (const auto& p : real_paths)
    if (!path_is_utf8(p)) return std::unexpected(EncryptedBlobStoreError::Kind::InvalidFilename);
  return with_contents<std::vector<std::string>>(
      [&](FilenameStoreContents& c, bool&) -> FileResult<std::vector<std::string>> {
        std::vector<std::string> out;
        out.reserve(real_paths.size());
        for (const auto& p : real_paths) {
          const std::string encrypted = text_of(p);
          const auto* plain = c.filename_translation.find_encrypted(encrypted);
          if (plain == nullptr) plain = c.directory_translation.find_encrypted(encrypted);
          if (plain == nullptr) return std::unexpected(EncryptedBlobStoreError::Kind::InvalidFilename);
          // Results keep the order of real_paths, with one entry for each, duplicates included.
          out.push_back(*plain);
        }
        return out;
      });
}

}  // namespace zelto::blob_storage::encrypted
