/*
 * Keeps blobs as plain files under a locked working directory and runs most of its file-system
 * calls as jobs on a blocking pool. Opening prepares the directories, takes the lock, clears
 * leftovers and builds one constant Inner, which copies of the store and its temporary blobs
 * share. Whole-blob writes fill a temporary file and rename it onto the blob's name, so a reader
 * opening that name finds the old content or the new, while writes at an offset change the blob in
 * place. Most operations resolve their relative path with join_working_dir first, so a refused
 * path costs no job.
 */
#include "blob_storage/fs/fs_blob_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <cerrno>
#include <random>
#include <string>
#include <utility>

#include "blob_storage/paths.h"
#include "hashio/io.h"
#include "logging/log.h"
#include "logging/panic.h"

namespace zelto::blob_storage {

namespace fs_detail {

// A directory the store made because the configuration named none; deleted with the store.
class OwnedTempDir {
 public:
  explicit OwnedTempDir(std::filesystem::path path) : path_(std::move(path)) {}
  // Leaves the source with an empty path, which the destructor reads as nothing to delete. Without
  // that, moving the vector's elements when it grows for a second directory would delete the first
  // one while it is in use.
  OwnedTempDir(OwnedTempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  OwnedTempDir& operator=(OwnedTempDir&&) = delete;
  ~OwnedTempDir() {
    if (path_.empty()) return;
    // A destructor has nobody to report to, so a failed removal is dropped and what could not be
    // deleted stays on disk.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

 private:
  std::filesystem::path path_;
};

// What an open store consists of, fixed at opening and held through shared_ptr<const Inner>. It is
// built by position in open_store, so a new member must be added at the same place in both.
struct Inner {
  types::PersistenceDirectory working_dir;
  types::PersistenceDirectory temp_dir;
  utils::TaskExecutor executor;
  filelock::FileLockHandle lock;
  // Whole-blob writes stage their temporary file in the temporary-files directory only when a
  // rename from there to the working directory can work.
  bool stage_in_temp_dir;
  // Declared after the lock on purpose or not, the order matters: members are destroyed in
  // reverse, so directories the store made are deleted while the lock handle still exists.
  std::shared_ptr<std::vector<OwnedTempDir>> owned;
  // The mode bits blob files are created with.
  mode_t file_mode;
  // Ends the name of every temporary file of this store (see `temp_tag`).
  std::string temp_tag;
};

// An open file with a random name that is deleted when dropped, unless kept.
struct TempFile {
  TempFile(int f, std::filesystem::path p) : fd(f), path(std::move(p)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    // After a successful rename the old name no longer belongs to this file, so whoever renames
    // must set `kept` at once. The descriptor is closed in either case, and until then it stays
    // usable for the renamed file, which persist relies on to read the length.
    if (!kept) ::unlink(path.c_str());
  }
  int fd;
  std::filesystem::path path;
  bool kept = false;
};

}  // namespace fs_detail

namespace {

using fs_detail::Inner;
using fs_detail::TempFile;

constexpr std::string_view kTarget = "zelto_blob_storage::fs";
// The prefix and the random length shape the names in create_temp_file and are what
// is_own_temp_name looks for. After a change to either, files left behind under the former shape
// are no longer recognised and stay in the directory.
constexpr std::string_view kTempPrefix = ".tmp";
constexpr std::size_t kRandomLen = 6;
// 1 << 20 is 1,048,576 bytes. The comparison in write_pieces_at includes the bound, so a write of
// exactly this size also starts its writeback early.
constexpr std::size_t kEarlyWritebackBytes = std::size_t{1} << 20;

IoError errno_error() { return IoError::last(); }

// A failed join of a blocking job.
template <class T>
BlobResult<T> spawn_failed(utils::KronTaskError e) {
  return std::unexpected(BlobStoreError::spawn(std::move(e)));
}

// Runs `work` (which returns a BlobResult) on the blocking pool of `executor` under `name`.
// Callers pass a named closure and await at once: g++ 12 destroys a closure made as a temporary
// inside a co_await expression twice.
template <class F, class R = std::invoke_result_t<std::decay_t<F>&>>
Task<R> blocking(const utils::TaskExecutor& executor, std::string_view name, F&& work) {
  // The job gets its own decayed copy of the closure, so whatever the closure captured by value
  // lives as long as the job does, even if the awaiting coroutine is gone. Captures by reference
  // have no such protection.
  auto handle = executor.spawn_blocking(name, std::decay_t<F>(std::forward<F>(work)));
  auto joined = co_await handle.join();
  // A job that could not be joined is reported as a Spawn error inside R itself, so callers handle
  // one result type and need not tell a failed job from failed work.
  if (!joined) co_return R(std::unexpected(BlobStoreError::spawn(std::move(joined.error()))));
  co_return std::move(*joined);
}

// One stat of an absolute path: nothing there is no metadata, any other failure an error.
BlobResult<std::optional<FileMetadata>> stat_metadata(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    // Only ENOENT counts as absence. As stat follows links, a dangling link is absent too, while a
    // path that runs through a regular file, such as "a/b" where "a" is a file, fails with ENOTDIR
    // and is an error.
    if (errno == ENOENT) return std::optional<FileMetadata>();
    return std::unexpected(BlobStoreError::io(errno_error()));
  }
  return FileMetadata{S_ISDIR(st.st_mode), S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size),
                      static_cast<std::uint64_t>(st.st_dev)};
}

std::string random_suffix() {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread, so jobs on different pool threads draw without a lock. Six
  // characters out of 62 give 62^6, about 56.8 billion suffixes; a clash is unlikely but possible,
  // and the exclusive create in create_temp_file is what settles it.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
  std::string out(kRandomLen, '\0');
  for (char& c : out) c = kChars[pick(rng)];
  return out;
}

// Names the store's working directory by its device and inode. The temporary-files directory may
// be shared with other stores and other writers, but only this store (which holds the working
// directory's lock) makes names ending in this tag, so a file bearing it when the store opens was
// left by a store of this directory that died.
BlobResult<std::string> temp_tag(const std::filesystem::path& working_dir) {
  struct stat st {};
  if (::stat(working_dir.c_str(), &st) != 0) return std::unexpected(BlobStoreError::io(errno_error()));
  // Device 2049 and inode 255 give "-801-ff". Because stat follows links, every route to the same
  // directory yields the same tag, so a later opening through another path still recognises its
  // leftovers.
  return fmt::format("-{:x}-{:x}", static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}

// Checks the length first, which keeps prefix, random part and tag from overlapping and rules out
// longer names that merely begin and end alike. With the tag "-801-ff" a match has 4 + 6 + 7 = 17
// characters, for example ".tmpAb3xYz-801-ff".
bool is_own_temp_name(std::string_view name, std::string_view tag) {
  if (name.size() != kTempPrefix.size() + kRandomLen + tag.size()) return false;
  if (!name.starts_with(kTempPrefix) || !name.ends_with(tag)) return false;
  const auto random = name.substr(kTempPrefix.size(), kRandomLen);
  return std::ranges::all_of(random, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// Removes the regular files of `dir` that are this store's temporaries. Runs once the store holds
// its lock, so none of them belongs to a live store. Best effort: what cannot be removed stays
// for the next opening, and the store opens anyway.
void remove_stale_temps(const std::filesystem::path& dir, std::string_view tag) {
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened is passed over in silence, in line with the best-effort rule
  // above.
  if (d == nullptr) return;
  std::size_t removed = 0;
  // Bounded by the directory's entries.
  for (;;) {
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (!is_own_temp_name(name, tag)) continue;
    struct stat st {};
    // The name alone is not enough: a directory or a symbolic link that happens to bear it is left
    // in place. Looking up and unlinking relative to the open descriptor keeps both steps in the
    // directory being listed, even if its path is renamed meanwhile.
    if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(::dirfd(d), entry->d_name, 0) == 0) {
      ++removed;
    } else {
      ZLOG_WARN(kTarget, "could not remove a stale temporary file", logging::field("path", (dir / name).string()),
                logging::field("error", errno_error().message));
    }
  }
  ::closedir(d);
  if (removed > 0)
    ZLOG_INFO(kTarget, "removed stale temporary files", logging::field("directory", dir.string()),
              logging::field("count", static_cast<std::uint64_t>(removed)));
}

// Creates ".tmp" + six random characters + `tag` in `dir` exclusively, drawing a new name on a
// clash.
std::expected<std::shared_ptr<TempFile>, IoError> create_temp_file(const std::filesystem::path& dir,
                                                                   std::string_view tag, mode_t mode) {
  // O_EXCL makes the check for an existing name and the creation one step, so two writers that
  // draw the same suffix cannot end up sharing a file. Only EEXIST leads to another draw, at most
  // 100 in all; a missing directory or a full disk fails at once.
  for (int i = 0; i < 100; ++i) {
    std::filesystem::path path = dir / fmt::format("{}{}{}", kTempPrefix, random_suffix(), tag);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return std::make_shared<TempFile>(fd, std::move(path));
    if (errno != EEXIST) return std::unexpected(errno_error());
  }
  return std::unexpected(IoError{std::make_error_code(std::errc::file_exists), "too many temporary files exist"});
}

// Continues after short writes: if 4 of 10 bytes are taken, the next call starts at the fifth. It
// writes at the descriptor's own position, so successive buffers for one file must be written one
// after another, never by jobs running side by side.
std::expected<void, IoError> write_fully(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes every piece in order from `offset`, as many at once as one call takes, through short
// writes and interruptions.
std::expected<void, IoError> pwritev_fully(int fd, std::span<const std::span<const std::uint8_t>> pieces,
                                           std::uint64_t offset) {
  constexpr std::size_t kMaxVecs = 64;  // well inside every system's IOV_MAX
  std::size_t next = 0;       // the first piece not wholly written
  std::size_t written = 0;    // bytes of that piece already written
  while (next < pieces.size()) {
    std::array<iovec, kMaxVecs> vecs{};
    std::size_t n = 0;
    for (std::size_t i = next; i < pieces.size() && n < kMaxVecs; ++i, ++n) {
      // Only the first piece of a call can be partly written already, so it alone is cut by
      // `written`; the later ones go in whole.
      auto piece = i == next ? pieces[i].subspan(written) : pieces[i];
      // iovec has a non-const pointer because reads use it too; pwritev does not modify the data.
      vecs[n].iov_base = const_cast<std::uint8_t*>(piece.data());
      vecs[n].iov_len = piece.size();
    }
    const ssize_t got = ::pwritev(fd, vecs.data(), static_cast<int>(n), static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error());
    }
    if (got == 0) return std::unexpected(IoError::from(std::make_error_code(std::errc::io_error)));
    offset += static_cast<std::uint64_t>(got);
    auto left = static_cast<std::size_t>(got);
    // Moves the cursor over what the system took. With pieces of 4 and 6 bytes and a call that
    // wrote 7, the first piece uses up 4 and `next` becomes 1, then the remaining 3 are less than
    // 6, so `written` becomes 3. The next call starts at the fourth byte of the second piece, with
    // `offset` 7 further on.
    while (left > 0 && next < pieces.size()) {
      const std::size_t rest = pieces[next].size() - written;
      if (left < rest) {
        written += left;
        left = 0;
      } else {
        left -= rest;
        written = 0;
        ++next;
      }
    }
  }
  return {};
}

// Flushes a directory's entries. Syncing a file secures its content, but a name just created or
// renamed lives in the directory and can be lost in a crash until the directory is synced as well.
std::expected<void, IoError> fsync_dir_blocking(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error());
  const int rc = ::fsync(fd);
  // The error is captured before the descriptor is closed, because close may overwrite errno.
  const IoError err = rc != 0 ? errno_error() : IoError{};
  ::close(fd);
  if (rc != 0) return std::unexpected(err);
  return {};
}

std::expected<std::uint64_t, IoError> file_len(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_error());
  return static_cast<std::uint64_t>(st.st_size);
}

std::filesystem::path parent_of(const std::filesystem::path& absolute) {
  auto parent = absolute.parent_path();
  return parent.empty() ? std::filesystem::path("/") : parent;
}

BlobResult<std::filesystem::path> make_owned_temp_dir(std::vector<fs_detail::OwnedTempDir>& owned) {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // mkdtemp replaces the six X characters inside this string, so afterwards `pattern` holds the
  // real name. It also creates the directory for the owner only.
  std::string pattern = (base / "zelto-blob-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(BlobStoreError::io(errno_error()));
  // Registered as soon as it exists, so a later failure while opening deletes the directory
  // together with `owned`.
  owned.emplace_back(pattern);
  return std::filesystem::path(pattern);
}

// The file type of a directory entry itself (symbolic links not followed); none when unknown.
std::optional<unsigned char> entry_type(int dir_fd, const dirent& entry) {
  // Some file systems do not fill in d_type, and only then is a stat spent on the entry. An entry
  // that vanishes between the listing and that stat has no type, and list_children skips it.
  if (entry.d_type != DT_UNKNOWN) return entry.d_type;
  struct stat st {};
  if (::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  return DT_UNKNOWN;
}

// Lists the direct children of one directory in the order the system returns them, unsorted. The
// results are built on `relative`, so child "x" of "a" comes back as "a/x" and can be passed
// straight to the store's other operations.
BlobResult<std::vector<std::filesystem::path>> list_children(const std::filesystem::path& absolute,
                                                             const std::filesystem::path& relative, bool dirs) {
  DIR* dir = ::opendir(absolute.c_str());
  if (dir == nullptr) return std::unexpected(BlobStoreError::io(errno_error()));
  std::vector<std::filesystem::path> out;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;  // an unreadable entry ends the listing as the system reports it
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const auto type = entry_type(::dirfd(dir), *entry);
    if (!type) continue;
    // Symbolic links and special files appear in neither listing, because the type is that of the
    // entry itself. The store's lock file is a regular file in the working directory but not a
    // blob, so it is hidden.
    if (dirs ? *type != DT_DIR : (*type != DT_REG || name == kStoreLockFileName)) continue;
    out.push_back(relative / std::string(name));
  }
  ::closedir(dir);
  return out;
}

// Gives a temporary blob its final name, replacing a blob already there, and returns the file's
// length. The rename works only within one file system. An error that comes after the rename, from
// the directory flush or the length, leaves the blob in place under its new name.
Task<BlobResult<std::uint64_t>> persist(std::shared_ptr<const Inner> inner, std::shared_ptr<TempFile> file,
                                        std::filesystem::path path, bool sync_data) {
  auto dest = join_working_dir(inner->working_dir.path(), path);
  if (!dest) co_return std::unexpected(std::move(dest.error()));
  auto work = [file = std::move(file), dest = std::move(*dest), sync_data]() mutable -> BlobResult<std::uint64_t> {
    // Flushed before the rename: a crash after it must not leave the blob's name on content the
    // disk does not hold yet. A failure closes and deletes the temporary file.
    const auto fail = [&file] {
      // errno is read before reset, since dropping the file closes and unlinks it and either call
      // may change errno.
      const IoError err = errno_error();
      file.reset();
      return std::unexpected(BlobStoreError::io(err));
    };
    if (sync_data && ::fsync(file->fd) != 0) return fail();
    if (::rename(file->path.c_str(), dest.c_str()) != 0) return fail();
    file->kept = true;
    if (sync_data) {
      if (auto ok = fsync_dir_blocking(parent_of(dest)); !ok) return std::unexpected(BlobStoreError::io(ok.error()));
    }
    auto len = file_len(file->fd);
    if (!len) return std::unexpected(BlobStoreError::io(len.error()));
    return *len;
  };
  co_return co_await blocking(inner->executor, "FsBlobStore persist to path", std::move(work));
}

// The staged file of a whole-blob write and where it goes.
struct Staged {
  std::shared_ptr<TempFile> file;
  std::filesystem::path dest;
};

// Chooses where a whole-blob write is staged. Beside the blob, the rename stays within one
// directory and so cannot fail for crossing devices. Missing parent directories are not created:
// staged beside the blob the create fails, staged in the temporary-files directory the later
// rename does.
BlobResult<Staged> stage(const Inner& inner, const std::filesystem::path& relative) {
  auto dest = join_working_dir(inner.working_dir.path(), relative);
  if (!dest) return std::unexpected(std::move(dest.error()));
  // Mode bits as an in-place write would give the blob.
  auto file = create_temp_file(inner.stage_in_temp_dir ? inner.temp_dir.path() : parent_of(*dest), inner.temp_tag,
                               inner.file_mode);
  if (!file) return std::unexpected(BlobStoreError::io(std::move(file.error())));
  return Staged{std::move(*file), std::move(*dest)};
}

// Flushes the staged file when asked, renames it onto the blob and flushes the blob's
// directory when asked.
BlobResult<void> commit_staged(const std::shared_ptr<TempFile>& file, const std::filesystem::path& dest,
                               bool sync_data) {
  // fdatasync is enough here: it flushes the content and the size needed to read it back. The
  // order is content, rename, directory, for the reason given in persist. On failure nothing is
  // deleted here; the temporary file goes when its last holder drops it.
  if (sync_data && ::fdatasync(file->fd) != 0) return std::unexpected(BlobStoreError::io(errno_error()));
  if (::rename(file->path.c_str(), dest.c_str()) != 0) return std::unexpected(BlobStoreError::io(errno_error()));
  file->kept = true;
  if (sync_data) {
    if (auto ok = fsync_dir_blocking(parent_of(dest)); !ok) return std::unexpected(BlobStoreError::io(ok.error()));
  }
  return {};
}

// Whether a temporary blob persists by a rename: `Other` when the working and temporary-files
// directories lie on two devices.
BlobResult<void> one_volume_blocking(const std::filesystem::path& working, const std::filesystem::path& temp) {
  auto same = deny_cross_volume_blocking(working, temp);
  if (same) return {};
  // A failure to examine the directories stays an Io error, so a caller can tell it from the
  // finding that they lie on two devices.
  if (const auto* io = std::get_if<IoError>(&same.error())) return std::unexpected(BlobStoreError::io(*io));
  const auto& cv = std::get<CrossVolume>(same.error());
  return std::unexpected(BlobStoreError::other_message(
      fmt::format("Working dir and temp dir are not on the same device: {} ({}) vs {} ({})", cv.first.string(),
                  cv.first_device, cv.second.string(), cv.second_device)));
}

}  // namespace

// FsBlob

FsBlob& FsBlob::operator=(FsBlob&& o) noexcept {
  // Without the self check, assigning a blob to itself would close its descriptor and then keep
  // the closed number. The source is left with -1, which its destructor takes as nothing to close.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FsBlob::~FsBlob() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, IoError> FsBlob::read(std::span<std::uint8_t> buf) { return read_some(fd_, buf); }

// FsTempBlob

FsTempBlob::~FsTempBlob() = default;

const std::filesystem::path& FsTempBlob::path() const { return file_->path; }

// May take fewer bytes than given and returns how many; the caller has to offer the rest again.
// Only an interrupted call is repeated here.
std::expected<std::size_t, IoError> FsTempBlob::write(std::span<const std::uint8_t> bytes) {
  for (;;) {
    const ssize_t n = ::write(file_->fd, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // errno is saved before the text is put together, since formatting allocates and could change
    // it.
    const auto code = std::error_code(errno, std::generic_category());
    return std::unexpected(IoError{code, fmt::format("{} at path \"{}\"", code.message(), file_->path.string())});
  }
}

// Consumes the blob: file and store state move into persist, so it must not be written to
// afterwards. If the path is refused, the file is dropped and thereby deleted.
Task<BlobResult<std::uint64_t>> FsTempBlob::persist_to_path(std::filesystem::path path, bool sync_data) && {
  return persist(std::move(inner_), std::move(file_), std::move(path), sync_data);
}

// FsBlobStore

Task<BlobResult<FsBlobStore>> FsBlobStore::create(BlobStoreConfig config) {
  auto opened = co_await open_store(std::move(config));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // The finding about the two devices in `second` is ignored: such a store opens and stages
  // whole-blob writes beside the blobs, but its temporary blobs cannot be renamed across devices.
  co_return std::move(opened->first);
}

Task<BlobResult<FsBlobStore>> FsBlobStore::create_on_one_volume(BlobStoreConfig config) {
  auto opened = co_await open_store(std::move(config));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // By now the store is fully open. Returning the error drops it, and with it the lock handle and
  // any directory made for it.
  if (!opened->second) co_return std::unexpected(std::move(opened->second.error()));
  co_return std::move(opened->first);
}

// Opens the store in stages: directories, lock, a look at the directories under the lock, then
// Inner. The outer error means that no store could be opened. The pair's second part only says
// whether both directories share a device, and create and create_on_one_volume each decide what
// that means to them.
Task<BlobResult<std::pair<FsBlobStore, BlobResult<void>>>> FsBlobStore::open_store(BlobStoreConfig config) {
  // A path that is configured but empty is refused, while one that is not configured at all asks
  // for a fresh temporary directory.
  if ((config.working_dir && config.working_dir->empty()) || (config.temp_dir && config.temp_dir->empty())) {
    co_return std::unexpected(BlobStoreError::empty_working_dir());
  }
  // Kept in Inner as well. Some operations later run on this executor, the others on whichever is
  // current when they are called.
  auto executor = utils::TaskExecutor::current();
  struct Dirs {
    types::PersistenceDirectory working;
    types::PersistenceDirectory temp;
    std::vector<fs_detail::OwnedTempDir> owned;
  };
  auto make_dirs = [working = config.working_dir, temp = config.temp_dir]() -> BlobResult<std::shared_ptr<Dirs>> {
    // Local to the job, so if the second directory fails, the return destroys this vector and
    // deletes the first one if the store had made it.
    std::vector<fs_detail::OwnedTempDir> owned;
    const auto open =
        [&](const std::optional<std::filesystem::path>& configured) -> BlobResult<types::PersistenceDirectory> {
      std::filesystem::path path;
      if (configured) {
        path = *configured;
      } else {
        auto made = make_owned_temp_dir(owned);
        if (!made) return std::unexpected(std::move(made.error()));
        path = std::move(*made);
      }
      auto dir = types::PersistenceDirectory::create_from_path(path);
      if (!dir) return std::unexpected(BlobStoreError::io(IoError{dir.error().code, dir.error().message}));
      return std::move(*dir);
    };
    auto w = open(working);
    if (!w) return std::unexpected(std::move(w.error()));
    auto t = open(temp);
    if (!t) return std::unexpected(std::move(t.error()));
    return std::make_shared<Dirs>(Dirs{std::move(*w), std::move(*t), std::move(owned)});
  };
  struct Opened {
    BlobResult<void> one_volume;
    std::string tag;
  };
  // A fresh temporary-files directory of the store's own holds nothing stale.
  auto open_dirs = [clean = config.temp_dir.has_value()](const std::filesystem::path& w,
                                                           const std::filesystem::path& t) -> BlobResult<Opened> {
    // Call this only while holding the lock: the tag is the same for every store opened on this
    // directory, so without the lock the removal below could take the temporary files of a live
    // store.
    auto tag = temp_tag(w);
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (clean) remove_stale_temps(t, *tag);
    // The device check is stored as a value and not returned as this function's error, because
    // being on two devices does not prevent opening.
    return Opened{one_volume_blocking(w, t), std::move(*tag)};
  };
  // The directories, the lock's first attempt and, when it took the lock, the look at the
  // directories that needs it, in one trip to the blocking pool: each trip costs more than the
  // work, and most openings find the lock free. Each part is made inside the job, so what a
  // cancelled opening took goes with the job's unclaimed result.
  struct Prepared {
    BlobResult<std::shared_ptr<Dirs>> dirs;
    std::optional<std::expected<filelock::FirstAttempt, filelock::FileLockError>> first;
    std::optional<BlobResult<Opened>> opened;
  };
  auto prepare = [make_dirs = std::move(make_dirs), open_dirs, registry = config.registry]() mutable -> Prepared {
    Prepared p{make_dirs(), std::nullopt, std::nullopt};
    if (!p.dirs) return p;
    const Dirs& dirs = **p.dirs;
    // Tries the lock in the working directory itself, so the directory must exist by now.
    p.first.emplace(filelock::FirstAttempt::make(dirs.working.path(), kStoreLockFileName,
                                                 filelock::lock_parameters_from(registry)));
    if (*p.first && (*p.first)->held()) p.opened.emplace(open_dirs(dirs.working.path(), dirs.temp.path()));
    return p;
  };
  auto prepare_job = executor.spawn_blocking("FsBlobStore task", std::move(prepare));
  auto prepared = co_await prepare_job.join();
  if (!prepared) co_return std::unexpected(BlobStoreError::spawn(std::move(prepared.error())));
  if (!prepared->dirs) co_return std::unexpected(std::move(prepared->dirs.error()));
  std::shared_ptr<Dirs> made = std::move(*prepared->dirs);

  // `first` is filled whenever the directories succeeded, so it can be dereferenced only because
  // the check of `dirs` came earlier.
  if (!*prepared->first) co_return std::unexpected(BlobStoreError::file_lock(std::move(prepared->first->error())));
  // Carries on from the first attempt instead of starting over. `made` stays alive across the
  // wait, and if the lock is not obtained, dropping it deletes the directories the store made.
  auto lock = co_await filelock::FileLockHandle::acquire_after(executor, std::move(**prepared->first));
  if (!lock) co_return std::unexpected(BlobStoreError::file_lock(std::move(lock.error())));

  // A lock taken only on a retry: the look at the directories follows it.
  if (!prepared->opened) {
    // The paths are copied into the closure, so the job needs nothing from this coroutine's frame.
    auto look = [open_dirs, w = made->working.path(), t = made->temp.path()] { return open_dirs(w, t); };
    prepared->opened.emplace(co_await blocking(executor, "FsBlobStore task", std::move(look)));
  }
  BlobResult<Opened>& opened = *prepared->opened;
  if (!opened) co_return std::unexpected(std::move(opened.error()));

  // Moving the vector out leaves `made` with nothing to delete when it goes away at the end of
  // this function.
  auto owned = std::make_shared<std::vector<fs_detail::OwnedTempDir>>(std::move(made->owned));
  // Must be read before one_volume is moved into the returned pair below. A check that failed with
  // an I/O error counts as false too, so writes are then staged beside the blobs, which needs no
  // assumption about devices.
  const bool same_device = opened->one_volume.has_value();
  // The process umask still applies to these mode bits: with a umask of 022, 0666 creates files as
  // 0644, while 0600 stays 0600.
  FsBlobStore store(std::make_shared<const Inner>(Inner{std::move(made->working), std::move(made->temp), executor,
                                                        std::move(*lock), same_device, std::move(owned),
                                                        config.owner_only ? mode_t{0600} : mode_t{0666},
                                                        std::move(opened->tag)}));
  co_return std::pair<FsBlobStore, BlobResult<void>>(std::move(store), std::move(opened->one_volume));
}

const std::filesystem::path& FsBlobStore::working_dir() const { return inner_->working_dir.path(); }
const std::filesystem::path& FsBlobStore::temp_dir() const { return inner_->temp_dir.path(); }

// Only joins the paths; it does not touch the disk, so the result need not exist.
std::filesystem::path FsBlobStore::get_path(const std::filesystem::path& relative) const {
  return working_dir() / relative;
}

Task<BlobResult<std::optional<FileMetadata>>> FsBlobStore::file_metadata(std::filesystem::path path) const {
  auto absolute = join_working_dir(working_dir(), path);
  if (!absolute) co_return std::unexpected(std::move(absolute.error()));
  auto executor = utils::TaskExecutor::current();
  auto work = [p = std::move(*absolute)]() -> BlobResult<std::optional<FileMetadata>> { return stat_metadata(p); };
  co_return co_await blocking(executor, "FsBlobStore task", std::move(work));
}

// Blocks the calling thread for one stat, for callers that cannot await. The answer is the same as
// from file_metadata.
BlobResult<std::optional<FileMetadata>> FsBlobStore::file_metadata_sync(const std::filesystem::path& path) const {
  auto absolute = join_working_dir(working_dir(), path);
  if (!absolute) return std::unexpected(std::move(absolute.error()));
  return stat_metadata(*absolute);
}

// Errors come out as false, a refused path included, so false does not prove absence; use
// file_metadata where the difference matters. A directory counts as existing.
Task<bool> FsBlobStore::exist(std::filesystem::path path) const {
  auto meta = co_await file_metadata(std::move(path));
  co_return meta && meta->has_value();
}

// Absence and failure both give no value. For a directory the number is the size the system
// reports for the directory itself, not for its content.
Task<std::optional<std::uint64_t>> FsBlobStore::size(std::filesystem::path path) const {
  auto meta = co_await file_metadata(std::move(path));
  if (!meta || !meta->has_value()) co_return std::nullopt;
  co_return (*meta)->len;
}

Task<BlobResult<void>> FsBlobStore::create_dir_all(std::filesystem::path path) const {
  auto absolute = join_working_dir(working_dir(), path);
  if (!absolute) co_return std::unexpected(std::move(absolute.error()));
  auto executor = utils::TaskExecutor::current();
  auto work = [p = std::move(*absolute)]() -> BlobResult<void> {
    std::error_code ec;
    // A directory that already exists is no error, so repeated calls succeed.
    std::filesystem::create_directories(p, ec);
    if (ec) return std::unexpected(BlobStoreError::io(ec));
    return {};
  };
  co_return co_await blocking(executor, "FsBlobStore task", std::move(work));
}

Task<BlobResult<void>> FsBlobStore::remove(std::filesystem::path path) const {
  auto absolute = join_working_dir(working_dir(), path);
  if (!absolute) co_return std::unexpected(std::move(absolute.error()));
  auto executor = utils::TaskExecutor::current();
  auto work = [p = std::move(*absolute)]() -> BlobResult<void> {
    // A missing blob is an error here, with ENOENT as its code, and callers that don't mind
    // absence have to check for it.
    if (::unlink(p.c_str()) != 0) return std::unexpected(BlobStoreError::io(errno_error()));
    return {};
  };
  co_return co_await blocking(executor, "FsBlobStore task", std::move(work));
}

// Removes in order and stops at the first failure, all in one job. A path that cannot be joined
// ends the list but does not cancel what precedes it: for "a", a refused path and "c", "a" is
// unlinked, `removed` is 1, the result is the path's error and "c" is untouched. If unlinking "a"
// fails, that error is reported instead.
Task<BatchRemoval> FsBlobStore::remove_each(std::vector<std::filesystem::path> paths) const {
  std::vector<std::filesystem::path> absolute;
  absolute.reserve(paths.size());
  std::optional<BlobStoreError> bad_path;
  for (const auto& path : paths) {
    auto joined = join_working_dir(working_dir(), path);
    if (!joined) {
      bad_path.emplace(std::move(joined.error()));
      break;
    }
    absolute.push_back(std::move(*joined));
  }
  auto work = [absolute = std::move(absolute), bad_path = std::move(bad_path)]() mutable -> BatchRemoval {
    BatchRemoval out;
    for (const auto& p : absolute) {
      if (::unlink(p.c_str()) != 0) {
        out.result = std::unexpected(BlobStoreError::io(errno_error()));
        return out;
      }
      ++out.removed;
    }
    if (bad_path) out.result = std::unexpected(std::move(*bad_path));
    return out;
  };
  auto handle = utils::TaskExecutor::current().spawn_blocking("FsBlobStore remove each", std::move(work));
  auto joined = co_await handle.join();
  if (!joined) {
    BatchRemoval failed;
    failed.result = std::unexpected(BlobStoreError::spawn(std::move(joined.error())));
    co_return failed;
  }
  co_return std::move(*joined);
}

Task<std::vector<BlobResult<void>>> FsBlobStore::remove_dirs(std::vector<std::filesystem::path> paths) const {
  std::vector<BlobResult<std::filesystem::path>> absolute;
  absolute.reserve(paths.size());
  for (const auto& path : paths) absolute.push_back(join_working_dir(working_dir(), path));
  auto work = [absolute = std::move(absolute)]() mutable {
    std::vector<BlobResult<void>> out;
    out.reserve(absolute.size());
    // Unlike remove_each, the job goes on after a failure and records each outcome at its path's
    // position. rmdir takes empty directories only, so list children ahead of their parents when
    // both are to go.
    for (auto& p : absolute) {
      if (!p) {
        out.push_back(std::unexpected(std::move(p.error())));
      } else if (::rmdir(p->c_str()) != 0) {
        out.push_back(std::unexpected(BlobStoreError::io(errno_error())));
      } else {
        out.emplace_back();
      }
    }
    return out;
  };
  const std::size_t count = absolute.size();
  auto handle = utils::TaskExecutor::current().spawn_blocking("FsBlobStore remove dirs", std::move(work));
  auto joined = co_await handle.join();
  if (!joined) {
    const BlobStoreError failed = BlobStoreError::spawn(std::move(joined.error()));
    co_return std::vector<BlobResult<void>>(count, BlobResult<void>(std::unexpected(failed)));
  }
  co_return std::move(*joined);
}

// All or nothing: a refused path fails before any directory is read, and the first unreadable
// directory discards the lists already made. On success the list at position i belongs to dirs[i],
// and a directory without files has an empty list there.
Task<BlobResult<std::vector<std::vector<std::filesystem::path>>>> FsBlobStore::get_child_files_of_each(
    std::vector<std::filesystem::path> dirs) const {
  std::vector<std::filesystem::path> absolute;
  absolute.reserve(dirs.size());
  for (const auto& dir : dirs) {
    auto joined = join_working_dir(working_dir(), dir);
    if (!joined) co_return std::unexpected(std::move(joined.error()));
    absolute.push_back(std::move(*joined));
  }
  auto work = [absolute = std::move(absolute),
               dirs = std::move(dirs)]() -> BlobResult<std::vector<std::vector<std::filesystem::path>>> {
    std::vector<std::vector<std::filesystem::path>> out;
    out.reserve(dirs.size());
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      auto files = list_children(absolute[i], dirs[i], false);
      if (!files) return std::unexpected(std::move(files.error()));
      out.push_back(std::move(*files));
    }
    return out;
  };
  co_return co_await blocking(inner_->executor, "FsBlobStore get child files of each", std::move(work));
}

Task<BlobResult<void>> FsBlobStore::remove_dir(std::filesystem::path path) const {
  auto absolute = join_working_dir(working_dir(), path);
  if (!absolute) co_return std::unexpected(std::move(absolute.error()));
  auto executor = utils::TaskExecutor::current();
  auto work = [p = std::move(*absolute)]() -> BlobResult<void> {
    // Refuses a directory that still has entries; remove_dir_all is the one that takes the content
    // along.
    if (::rmdir(p.c_str()) != 0) return std::unexpected(BlobStoreError::io(errno_error()));
    return {};
  };
  co_return co_await blocking(executor, "FsBlobStore task", std::move(work));
}

Task<BlobResult<void>> FsBlobStore::remove_dir_all(std::filesystem::path path) const {
  auto absolute = join_working_dir(working_dir(), path);
  if (!absolute) co_return std::unexpected(std::move(absolute.error()));
  auto executor = utils::TaskExecutor::current();
  auto work = [p = std::move(*absolute)]() -> BlobResult<void> {
    // lstat looks at the entry itself, so the link case below can be seen at all. It also makes a
    // missing path an error, where remove_all alone would report success.
    struct stat st {};
    // A directory or a link: remove_all would also take a lone file.
    if (::lstat(p.c_str(), &st) != 0) return std::unexpected(BlobStoreError::io(errno_error()));
    if (S_ISLNK(st.st_mode)) {
      // The link goes, never what it points to.
      if (::unlink(p.c_str()) != 0) return std::unexpected(BlobStoreError::io(errno_error()));
      return {};
    }
    if (!S_ISDIR(st.st_mode)) {
      return std::unexpected(BlobStoreError::io(std::make_error_code(std::errc::not_a_directory)));
    }
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
    if (ec) return std::unexpected(BlobStoreError::io(ec));
    return {};
  };
  co_return co_await blocking(executor, "FsBlobStore task", std::move(work));
}

// Streams the reader into a staged file and then renames it onto the blob, returning the number of
// bytes copied. A failure of the reader or of a write returns before the commit, so a blob already
// at this path keeps its content.
Task<BlobResult<std::uint64_t>> FsBlobStore::write_all(std::filesystem::path path, BoxedAsyncReader reader,
                                                       bool sync_data) const {
  // Holds the store's state in this coroutine's frame, so the steps below do not depend on the
  // store object still being there.
  auto inner = inner_;
  auto stage_file = [inner, path]() -> BlobResult<std::shared_ptr<Staged>> {
    auto s = stage(*inner, path);
    if (!s) return std::unexpected(std::move(s.error()));
    return std::make_shared<Staged>(std::move(*s));
  };
  auto staged = co_await blocking(inner->executor, "FsBlobStore write all stream", std::move(stage_file));
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  // Dropped on every way out: an unrenamed staged file is deleted with it.
  std::shared_ptr<Staged> target = std::move(*staged);

  // The reader's 8 KiB chunks are gathered into batches of up to 256 KiB per blocking job: a hop
  // to the pool costs more than writing one chunk.
  constexpr std::size_t kBatch = 256 * 1024;
  std::vector<std::uint8_t> pending;
  // These two lambdas are coroutines, and their captures live in the closure objects, not in the
  // task. They must therefore stay named locals that outlive every await on them.
  auto write_pending = [&]() -> Task<BlobResult<void>> {
    if (pending.empty()) co_return BlobResult<void>{};
    // The exchange hands the buffer to the job and leaves `pending` empty for the next batch. Each
    // job is awaited before more is gathered, which keeps the batches in order, as write_fully
    // needs.
    auto work = [file = target->file, bytes = std::exchange(pending, {})]() -> BlobResult<void> {
      if (auto ok = write_fully(file->fd, bytes); !ok) return std::unexpected(BlobStoreError::io(ok.error()));
      return {};
    };
    co_return co_await blocking(inner->executor, "FsBlobStore write all stream", std::move(work));
  };
  auto sink = [&](std::span<const std::uint8_t> chunk) -> Task<BlobResult<void>> {
    pending.insert(pending.end(), chunk.begin(), chunk.end());
    // With 8 KiB chunks the 32nd brings the buffer to 262,144 bytes and triggers a write. After 31
    // chunks nothing is written yet.
    if (pending.size() < kBatch) co_return BlobResult<void>{};
    co_return co_await write_pending();
  };
  auto copied = co_await copy_stream(*reader, sink);
  if (!copied) co_return std::unexpected(std::move(copied.error()));
  // Writes the remainder that never reached a full batch; it has to be in the file before the
  // commit renames it. An empty stream has none, and the result is an empty blob.
  auto last = co_await write_pending();
  if (!last) co_return std::unexpected(std::move(last.error()));
  // The job shares ownership of the staged file, so a caller that gives up meanwhile cannot have
  // it closed or deleted in the middle of the commit.
  auto commit = [target, sync_data]() -> BlobResult<void> {
    return commit_staged(target->file, target->dest, sync_data);
  };
  auto committed = co_await blocking(inner->executor, "FsBlobStore write all stream", std::move(commit));
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  co_return *copied;
}

// The same stage, write and commit as write_all, but on the calling thread, so call it where
// blocking is allowed. If the write fails, dropping `staged` deletes the temporary file and the
// blob is unchanged.
BlobResult<void> FsBlobStore::write_all_owned_blocking(const std::filesystem::path& path,
                                                      std::span<const std::uint8_t> bytes, bool sync_data) const {
  auto staged = stage(*inner_, path);
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (auto ok = write_fully(staged->file->fd, bytes); !ok) return std::unexpected(BlobStoreError::io(ok.error()));
  return commit_staged(staged->file, staged->dest, sync_data);
}

Task<BlobResult<void>> FsBlobStore::write_all_owned(std::filesystem::path path, std::vector<std::uint8_t> bytes) const {
  auto executor = utils::TaskExecutor::current();
  // The copied store keeps Inner alive until the job ends. Passing false means nothing is flushed,
  // so a crash soon after may lose the new content.
  auto work = [store = *this, path = std::move(path), bytes = std::move(bytes)]() -> BlobResult<void> {
    return store.write_all_owned_blocking(path, bytes, false);
  };
  co_return co_await blocking(executor, "BlobStore replace mem with file", std::move(work));
}

Task<BlobResult<std::uint64_t>> FsBlobStore::write_all_at(std::filesystem::path path,
                                                          std::span<const std::uint8_t> input_buffer,
                                                          std::uint64_t offset, bool sync_data) const {
  // The job may outlive a caller that is abandoned meanwhile, so it writes from its own copy.
  BytePieces bytes(std::vector<std::uint8_t>(input_buffer.begin(), input_buffer.end()));
  co_return co_await write_pieces_at(std::move(path), std::move(bytes), offset, sync_data);
}

// Writes in place, without staging: a missing file is created, an existing one is not truncated,
// and a failure can leave part of the bytes written. The result is the whole file's length, not
// the count written: 10 bytes at offset 100 of an empty file return 110, and the gap before them
// reads as zeros. Empty input still creates the file.
Task<BlobResult<std::uint64_t>> FsBlobStore::write_pieces_at(std::filesystem::path path, BytePieces bytes,
                                                             std::uint64_t offset, bool sync_data) const {
  auto absolute = join_working_dir(working_dir(), path);
  if (!absolute) co_return std::unexpected(std::move(absolute.error()));
  auto work = [p = std::move(*absolute), bytes = std::move(bytes), offset, sync_data,
               mode = inner_->file_mode]() -> BlobResult<std::uint64_t> {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(BlobStoreError::io(errno_error()));
    // Closes the descriptor on every way out. The argument is built before the body runs, so an
    // errno read there is taken ahead of the close.
    const auto done = [&](BlobResult<std::uint64_t> r) {
      ::close(fd);
      return r;
    };
    if (!bytes.empty()) {
      if (auto ok = pwritev_fully(fd, bytes.pieces(), offset); !ok) {
        return done(std::unexpected(BlobStoreError::io(ok.error())));
      }
#ifdef __linux__
      // A large write (a received run of an attachment) starts its writeback now, without waiting
      // for it: the file's final sync then waits for the last runs only, not for a whole file that
      // the kernel had kept dirty in memory (a second per GiB).
      if (bytes.size() >= kEarlyWritebackBytes) {
        (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(bytes.size()), SYNC_FILE_RANGE_WRITE);
      }
#endif
    }
    // The early writeback above promises no durability; this fsync does. The directory is flushed
    // too, because the open may have just created the name.
    if (sync_data) {
      if (::fsync(fd) != 0) return done(std::unexpected(BlobStoreError::io(errno_error())));
      if (auto ok = fsync_dir_blocking(parent_of(p)); !ok) return done(std::unexpected(BlobStoreError::io(ok.error())));
    }
    auto len = file_len(fd);
    if (!len) return done(std::unexpected(BlobStoreError::io(len.error())));
    return done(*len);
  };
  co_return co_await blocking(inner_->executor, "FsBlobStore write all", std::move(work));
}

namespace {
// Fills `out` from `offset` of the file at `p`; running out of file first is UnexpectedEof.
BlobResult<void> pread_exact_blocking(const std::filesystem::path& p, std::uint64_t offset,
                                      std::span<std::uint8_t> out) {
  // Opened even when `out` is empty, so asking for zero bytes of a missing file is still an error.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(BlobStoreError::io(errno_error()));
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      const IoError err = errno_error();
      ::close(fd);
      return std::unexpected(BlobStoreError::io(err));
    }
    // The file ended early. With 10 bytes in the file, offset 6 and 8 wanted, the first read gives
    // 4 and the next gives 0, which ends here instead of returning a partly filled buffer.
    if (n == 0) {
      ::close(fd);
      return std::unexpected(BlobStoreError::io(
          IoError{hashio::make_error_code(hashio::IoErrc::kUnexpectedEof), "failed to fill whole buffer"}));
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}
}  // namespace

Task<BlobResult<std::vector<std::uint8_t>>> FsBlobStore::read_exact_at_vec(std::filesystem::path path,
                                                                           std::uint64_t offset,
                                                                           std::size_t len) const {
  auto absolute = join_working_dir(working_dir(), path);
  if (!absolute) co_return std::unexpected(std::move(absolute.error()));
  auto work = [p = std::move(*absolute), offset, len]() -> BlobResult<std::vector<std::uint8_t>> {
    // The buffer has its full length before the read, so `len` should come from a known size and
    // not from unchecked input.
    std::vector<std::uint8_t> out(len);
    if (auto ok = pread_exact_blocking(p, offset, out); !ok) return std::unexpected(std::move(ok.error()));
    return out;
  };
  co_return co_await blocking(inner_->executor, "FsBlobStore read exact", std::move(work));
}

// Like read_exact_at_vec, but the bytes land directly in the body of a buffer built with `room`,
// which spares a copy into such a buffer afterwards.
Task<BlobResult<base::HeadroomBytes>> FsBlobStore::read_exact_at_room(std::filesystem::path path, std::uint64_t offset,
                                                                     std::size_t len, std::size_t room) const {
  auto absolute = join_working_dir(working_dir(), path);
  if (!absolute) co_return std::unexpected(std::move(absolute.error()));
  auto work = [p = std::move(*absolute), offset, len, room]() -> BlobResult<base::HeadroomBytes> {
    base::HeadroomBytes out(room, len);
    if (auto ok = pread_exact_blocking(p, offset, out.body()); !ok) return std::unexpected(std::move(ok.error()));
    return out;
  };
  co_return co_await blocking(inner_->executor, "FsBlobStore read exact", std::move(work));
}

// Opens on the calling thread, without a job. The returned blob reads through its own descriptor,
// so it keeps seeing the content it was opened on even if the name is removed or renamed over
// later.
Task<BlobResult<FsBlob>> FsBlobStore::open_blob(std::filesystem::path path) const {
  auto absolute = join_working_dir(working_dir(), path);
  if (!absolute) co_return std::unexpected(std::move(absolute.error()));
  const int fd = ::open(absolute->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) co_return std::unexpected(BlobStoreError::io(errno_error()));
  co_return FsBlob(fd);
}

Task<BlobResult<std::vector<std::uint8_t>>> FsBlobStore::read_blob(std::filesystem::path path) const {
  auto absolute = join_working_dir(working_dir(), path);
  if (!absolute) co_return std::unexpected(std::move(absolute.error()));
  auto executor = utils::TaskExecutor::current();
  auto work = [p = std::move(*absolute)]() -> BlobResult<std::vector<std::uint8_t>> {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(BlobStoreError::io(errno_error()));
    // Owns the descriptor from here on, so each return below closes it.
    FsBlob blob(fd);
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> chunk(64 * 1024);
    // Reads until a read returns 0 instead of relying on a length taken beforehand. A file of
    // 100,000 bytes typically takes reads of 65,536 and 34,464 and a last one of 0.
    for (;;) {
      auto n = blob.read(chunk);
      if (!n) return std::unexpected(BlobStoreError::io(n.error()));
      if (*n == 0) return out;
      out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  };
  co_return co_await blocking(executor, "FsBlobStore task", std::move(work));
}

// The file is created in the temporary-files directory even when that lies on another device; only
// persisting it then fails. Its mode is 0600 whatever file_mode says, and the rename keeps it.
BlobResult<FsTempBlob> FsBlobStore::new_temp_blob_sync() const {
  auto file = create_temp_file(temp_dir(), inner_->temp_tag, 0600);
  if (!file) return std::unexpected(BlobStoreError::io(std::move(file.error())));
  return FsTempBlob(inner_, std::move(*file));
}

// Never suspends: the file is created on the calling thread when the task runs.
Task<BlobResult<FsTempBlob>> FsBlobStore::new_temp_blob() const { co_return new_temp_blob_sync(); }

Task<BlobResult<std::vector<std::filesystem::path>>> FsBlobStore::get_child_dirs(std::filesystem::path path) const {
  auto absolute = join_working_dir(working_dir(), path);
  if (!absolute) co_return std::unexpected(std::move(absolute.error()));
  // `path` is copied in beside the absolute path because the results are built on it.
  auto work = [a = std::move(*absolute), path]() { return list_children(a, path, true); };
  co_return co_await blocking(inner_->executor, "FsBlobStore get child dirs", std::move(work));
}

Task<BlobResult<std::vector<std::filesystem::path>>> FsBlobStore::get_child_files(std::filesystem::path path) const {
  auto absolute = join_working_dir(working_dir(), path);
  if (!absolute) co_return std::unexpected(std::move(absolute.error()));
  auto work = [a = std::move(*absolute), path]() { return list_children(a, path, false); };
  co_return co_await blocking(inner_->executor, "FsBlobStore get child files", std::move(work));
}

// Takes the directory as given, without joining it to the working directory, so it can flush
// directories outside the store. `external` changes only the kind of the error, ExternalIo instead
// of Io.
Task<BlobResult<void>> FsBlobStore::kron_fsync_dir(std::filesystem::path directory, bool external) const {
  auto executor = utils::TaskExecutor::current();
  auto work = [d = std::move(directory), external]() -> BlobResult<void> {
    auto ok = fsync_dir_blocking(d);
    if (ok) return {};
    return std::unexpected(external ? BlobStoreError::external_io(ok.error()) : BlobStoreError::io(ok.error()));
  };
  co_return co_await blocking(executor, "FsBlobStore task", std::move(work));
}

// Applies the check of create_on_one_volume to a store that is already open. It takes the store by
// value and hands it back only on success; on failure this copy is dropped.
Task<BlobResult<FsBlobStore>> FsBlobStore::deny_cross_volume_temp_blobs(FsBlobStore store) {
  auto executor = utils::TaskExecutor::current();
  auto work = [w = store.working_dir(), t = store.temp_dir()]() -> BlobResult<void> { return one_volume_blocking(w, t); };
  auto checked = co_await blocking(executor, "FsBlobStore task", std::move(work));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return std::move(store);
}

// Copies of the store share this one lock handle, so a shutdown through one of them concerns them
// all. Let writes finish first: the removal of stale temporary files at the next opening assumes
// that a store still writing under its tag holds the lock.
Task<shutdown::Residue> FsBlobStore::shutdown() const {
  // The directories and the executor have nothing to shut down; the lock comes last.
  co_return co_await inner_->lock.shutdown();
}

}  // namespace zelto::blob_storage
