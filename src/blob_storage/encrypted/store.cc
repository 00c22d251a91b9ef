/*
 * Keeps blobs as encrypted files under encrypted names and runs the file work as jobs on the
 * executor's blocking pool. Creation makes the directory, salt and key, then takes the store lock,
 * and after that empties the staging directory and builds the name registry. The result is one
 * shared constant Inner, which the jobs hold on to while they run. An operation checks the
 * caller's path, asks the registry for the on-disk name and works on that file, with the caller's
 * path authenticated in its blocks. Whole-blob writes and persisted temporary blobs are built in
 * staging and renamed into place, while positional writes change the target file itself.
 */
#include "blob_storage/encrypted/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "blob_storage/paths.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "utils/coop.h"
#include "utils/kron.h"

namespace zelto::blob_storage::encrypted {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTaskName = "encrypted blob store task";
// A positional read of at least twice this many bytes is decrypted in pieces on several blocking
// threads, at most this many at once.
constexpr std::size_t kParallelReadPiece = 256u << 10;
constexpr std::size_t kMaxParallelReads = 4;

// A positional write of at least this many bytes starts its writeback at once.
constexpr std::uint64_t kEarlyWritebackBytes = std::uint64_t{1} << 20;

// What one blocking job of a whole-blob write seals at most.
constexpr std::size_t kWriteBatchBytes = 256 * 1024;


IoError io_of(const std::error_code& ec) { return IoError{ec, ec.message()}; }

// Carries the same error code as no_such_file but a text of its own. Callers that test the code
// see no difference.
BlobStoreError not_found(std::string text) {
  return BlobStoreError::io(IoError{std::make_error_code(std::errc::no_such_file_or_directory), std::move(text)});
}

BlobStoreError no_such_file() { return BlobStoreError::io(std::make_error_code(std::errc::no_such_file_or_directory)); }

// Carries a file-layer result over to the store's result type, translating the error through
// to_blob_error. The void case has a branch of its own because there is no value to move.
template <class T>
BlobResult<T> lift(FileResult<T> r) {
  if (!r) return std::unexpected(to_blob_error(std::move(r.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// The name of a fresh file in the staging directory.
fs::path staging_file(const fs::path& staging_dir) { return staging_dir / (random_name() + ".partial"); }

// rename replaces an existing target in one step but works only within one file system, which
// holds here because staging lies under the working directory. With `sync_data` the parent
// directory is flushed as well, since the new name is an entry of that directory and not part of
// the file.
FileResult<void> rename_into_place(const fs::path& from, const fs::path& to, bool sync_data) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Taken before the unlink, which may overwrite errno.
    auto e = FileError::last_os_error();
    ::unlink(from.c_str());
    return std::unexpected(std::move(e));
  }
  if (sync_data) return flush_parent_directory(to);
  return {};
}

// The salt, read or (only when the file is absent) made: a new salt is written and flushed to a
// file of its own, then linked under its name, which never replaces a salt another store made in
// the meantime, and the directory is flushed before any key derived from it is used.
FileResult<std::array<std::uint8_t, kSaltLength>> read_salt(const fs::path& salt_path) {
  auto fd = open_file(salt_path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  std::array<std::uint8_t, kSaltLength> salt{};
  std::size_t got = 0;
  // read may return fewer bytes than asked, so the loop goes on until the salt is full. A file
  // shorter than kSaltLength ends in an EOF error and not in a salt padded with zeros, which would
  // give a different key.
  while (got < salt.size()) {
    const ssize_t n = ::read(fd->get(), salt.data() + got, salt.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(FileError::last_os_error());
    if (n == 0) return std::unexpected(FileError::unexpected_eof());
    got += static_cast<std::size_t>(n);
  }
  return salt;
}

// Two attempts are enough for a race: whoever loses the link in the first finds the other store's
// salt in the second. This runs before the store lock is taken, so it has to cope with another
// store starting in the same directory.
FileResult<std::array<std::uint8_t, kSaltLength>> read_or_create_salt(const fs::path& working_dir) {
  const fs::path salt_path = working_dir / kSaltFileName;
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat st {};
    if (::stat(salt_path.c_str(), &st) == 0) return read_salt(salt_path);
    // Nothing but a missing file leads to a new salt. After any other failure a salt may well
    // exist, and a fresh one would give a key that opens none of the existing files.
    if (errno != ENOENT) return std::unexpected(FileError::last_os_error());

    std::array<std::uint8_t, kSaltLength> salt{};
    secure_random(salt);
    const fs::path temp = working_dir / (std::string(kSaltFileName) + "." + random_name() + ".tmp");
    {
      // O_EXCL refuses a name that exists already, and the random part keeps two stores from
      // sharing a temporary file.
      auto fd = open_file(temp, O_WRONLY | O_CREAT | O_EXCL);
      if (!fd) return std::unexpected(fd.error());
      ssize_t n;
      do {
        n = ::write(fd->get(), salt.data(), salt.size());
      } while (n < 0 && errno == EINTR);
      // Three outcomes: a full write is flushed, a failed one reports errno, and a short one
      // becomes an error of its own. errno is read here, before the unlink below can change it.
      auto flushed = n == static_cast<ssize_t>(salt.size()) ? full_flush(fd->get())
                     : n < 0                                 ? FileResult<void>(std::unexpected(FileError::last_os_error()))
                                                             : FileResult<void>(std::unexpected(FileError::other("short write of the salt")));
      if (!flushed) {
        ::unlink(temp.c_str());
        return std::unexpected(flushed.error());
      }
    }
    // link fails with EEXIST when the name is taken, where rename would replace the salt that
    // another store may already have derived its key from.
    const int linked = ::link(temp.c_str(), salt_path.c_str());
    // Saved because the unlink that follows may change errno.
    const int link_errno = errno;
    ::unlink(temp.c_str());
    if (linked != 0 && link_errno != EEXIST) return std::unexpected(FileError::os_error(link_errno));
    // Runs for the loser of the race too, so the winner's directory entry is flushed before the
    // next attempt reads that salt.
    if (auto r = flush_parent_directory(salt_path); !r) return std::unexpected(r.error());
    if (linked == 0) return salt;
    // Another store made the salt first: read that one.
  }
  // Reached when both attempts found the name absent at stat and present at link, as when the salt
  // file keeps appearing and vanishing.
  return std::unexpected(FileError::other("the salt file could not be made"));
}

// Empties the staging directory of what a crash left there; the store's lock is held.
FileResult<void> prepare_staging(const fs::path& staging) {
  std::error_code ec;
  // An existing directory is no error here, so the first start and later ones take the same path.
  fs::create_directory(staging, ec);
  if (ec) return std::unexpected(FileError::io(ec, ec.message()));
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    // An entry that cannot be removed does not stop the start. New staging files get random names,
    // so a leftover is not in their way; an error in walking the directory itself is still
    // reported.
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
  if (ec) return std::unexpected(FileError::io(ec, ec.message()));
  return {};
}

// Looks at the text of the path and not at the disk: true when no component names anything, as in
// "", "." or "./.", all of which mean the working directory. "a" and ".." give false.
bool is_existing_directory(const fs::path& p) {
  for (const auto& c : p)
    if (c != "." && !c.empty()) return false;
  return true;
}

}  // namespace

// Tries a passphrase without creating anything and without taking the store lock. It derives the
// key from the stored salt, as create does, and asks whether the name registry opens under it.
FileResult<PassphraseVerdict> check_passphrase(const fs::path& working_dir, std::string_view passphrase) {
  const fs::path salt_path = working_dir / kSaltFileName;
  struct stat st {};
  if (::stat(salt_path.c_str(), &st) != 0) {
    // ENOTDIR means that a part of the path is a plain file, so no store can be there either.
    // Other failures are returned, since they say nothing about whether a store exists.
    if (errno == ENOENT || errno == ENOTDIR) return PassphraseVerdict::NoStore;
    return std::unexpected(FileError::last_os_error());
  }
  auto salt = read_salt(salt_path);
  if (!salt) return std::unexpected(salt.error());
  auto key = derive_store_key(*salt, passphrase);
  if (!key) return std::unexpected(key.error());
  auto opens = registry_opens_under(working_dir, Cipher(*key));
  if (!opens) return std::unexpected(opens.error());
  switch (*opens) {
    case RegistryOpening::Unsealed: return PassphraseVerdict::Unsealed;
    case RegistryOpening::Opens: return PassphraseVerdict::Opens;
    case RegistryOpening::Refused: return PassphraseVerdict::Refused;
  }
  // The switch has no default and returns for each named kind, so this is reached just by a value
  // outside the enumeration.
  zelto::panic("a registry opening of no known kind");
}

// I/O errors keep their code and message, so callers can still test for conditions such as a
// missing file. Format and crypto errors travel boxed in an EncryptedDynError, from which
// encrypted_error gets them back.
BlobStoreError to_blob_error(FileError error) {
  if (const auto* io = error.io()) return BlobStoreError::io(IoError{io->code, io->message});
  return BlobStoreError::other(std::make_shared<EncryptedDynError>(*error.encrypted()));
}

// The reverse of to_blob_error for the boxed kind. It gives null for I/O errors and for boxed
// errors of another type. The pointer refers into `error` and is valid as long as that object
// lives.
const EncryptedBlobStoreError* encrypted_error(const BlobStoreError& error) {
  const auto* other = error.get_if<BlobStoreError::Other>();
  if (other == nullptr) return nullptr;
  const auto* dyn = dynamic_cast<const EncryptedDynError*>(other->error.get());
  return dyn ? &dyn->error() : nullptr;
}

// ---------------------------------------------------------------- OwnedTempDir

FileResult<OwnedTempDir> OwnedTempDir::create(const fs::path& parent) {
  // An empty parent stands for the system's directory for temporary files. A given parent must
  // exist already, because mkdtemp makes just the last component.
  fs::path base = parent;
  if (base.empty()) {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(FileError::io(ec, ec.message()));
  }
  // mkdtemp replaces the six X characters in place, so it needs a writable string, and `pattern`
  // holds the real name afterwards. The directory is made with access for its owner alone.
  std::string pattern = (base / "zelto-blob-XXXXXX").native();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(FileError::last_os_error());
  return OwnedTempDir(fs::path(pattern));
}

// The directory held so far moves into `old`, whose destructor removes it from disk at the end of
// the block. Emptying `o.path_` leaves one owner, as two would both delete the same tree.
// Self-assignment is skipped because it would delete the directory being kept.
OwnedTempDir& OwnedTempDir::operator=(OwnedTempDir&& o) noexcept {
  if (this != &o) {
    OwnedTempDir old(std::move(*this));
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

OwnedTempDir::~OwnedTempDir() {
  // An empty path marks an object that owns nothing, such as one that has been moved from.
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// ---------------------------------------------------------------- EncryptedBlob

std::expected<std::size_t, IoError> EncryptedBlob::read(std::span<std::uint8_t> buf) {
  // Synchronous by the reader interface; on a runtime worker the worker's other tasks move away
  // while the file is read.
  auto n = utils::coop_try_block_in_place(logging::Span(logging::Level::Trace, "read"),
                                          [&] { return file_->read(buf, position_); });
  if (!n)
    return std::unexpected(
        IoError{std::make_error_code(std::errc::io_error), "Failed to read from encrypted blob: " + n.error().message()});
  // The position moves only after a successful read, so a failed one can be repeated from the same
  // offset. At the end of the blob the count is 0 and the position stays.
  position_ += *n;
  return *n;
}

// ---------------------------------------------------------------- EncryptedTempBlob

struct EncryptedTempBlob::State {
  OwnedTempDir directory;  // declared first: released after the file is closed
  std::optional<EncryptedFile> file;
  std::shared_ptr<const EncryptedFileNameStore> names;
  fs::path staging_dir;
  utils::TaskExecutor executor;
  std::uint64_t position = 0;
  // The mode for the file that persist_to_path creates; the process umask narrows it further.
  unsigned file_mode = 0666;
};

// Deleting needs the complete type, and State is completed in this source. Holders of the pointer
// elsewhere go through this deleter.
void EncryptedTempBlob::StateDeleter::operator()(State* s) const { delete s; }

EncryptedTempBlob::EncryptedTempBlob(std::unique_ptr<State> state) : state_(state.release()) {}

const fs::path& EncryptedTempBlob::directory() const noexcept { return state_->directory.path(); }

BlobResult<EncryptedTempBlob> EncryptedTempBlob::create(Parts parts) {
  auto dir = OwnedTempDir::create(parts.temp_parent);
  if (!dir) return std::unexpected(to_blob_error(std::move(dir.error())));
  // The final path is not known yet, so the blocks are bound to a random path text.
  // persist_to_path therefore has to seal them again and cannot simply move the file.
  const std::string associated_path = random_name();
  const fs::path file_path = dir->path() / random_name();
  auto file = EncryptedFile::create(associated_path, file_path, std::move(parts.cipher), parts.block_size);
  // On this return `dir` goes out of scope and takes the new directory with it.
  if (!file) return std::unexpected(to_blob_error(std::move(file.error())));
  auto state = std::unique_ptr<State>(new State{std::move(*dir), std::move(*file), std::move(parts.names),
                                                std::move(parts.staging_dir), std::move(parts.executor), 0,
                                                parts.file_mode});
  return EncryptedTempBlob(std::move(state));
}

std::expected<std::size_t, IoError> EncryptedTempBlob::write(std::span<const std::uint8_t> bytes) {
  // Synchronous by the writer interface; on a runtime worker the worker's other tasks move away
  // while the file is written.
  auto n = utils::coop_try_block_in_place(logging::Span(logging::Level::Trace, "write"),
                                          [&] { return state_->file->write_all_at(bytes, state_->position); });
  // The cause stays inside: the writer interface speaks only I/O errors.
  if (!n) return std::unexpected(IoError{std::make_error_code(std::errc::io_error), "Internal encryption failure"});
  // Successive writes append, each starting where the last successful one ended. A failed write
  // leaves the position as it was.
  state_->position += *n;
  return static_cast<std::size_t>(*n);
}

Task<BlobResult<std::uint64_t>> EncryptedTempBlob::persist_to_path(fs::path path, bool sync_data) && {
  // Consumes the blob: whatever the outcome, the temporary directory is removed along with this
  // state. A refused target path below therefore loses the content as well.
  auto state = std::move(state_);
  auto target = join_working_dir(state->names->working_directory(), path);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Copied out first, because `state` itself moves into the job that this executor starts.
  auto executor = state->executor;
  auto handle = executor.spawn_blocking(
      "EncrpytedTempBlob encrypt filename",
      [state = std::shared_ptr<State>(state.release(), StateDeleter{}), path = std::move(path),
       sync_data]() mutable -> BlobResult<std::uint64_t> {
        // The work sits in a lambda of its own so that each early return still passes the release
        // of the state below it.
        auto result = [&]() -> BlobResult<std::uint64_t> {
          auto on_disk = state->names->encrypt_filename(path);
          if (!on_disk) return std::unexpected(to_blob_error(std::move(on_disk.error())));
          const fs::path staged = staging_file(state->staging_dir);
          // Moved into a local that ends with the inner lambda, so the file is closed before its
          // directory is removed.
          EncryptedFile file = std::move(*state->file);
          state->file.reset();
          // Opens the blocks under the random path text and seals them under the real one in a
          // staging file. The target keeps its old content until the rename.
          auto size = std::move(file).copy_file(staged, path.native(), sync_data, state->file_mode);
          if (!size) {
            ::unlink(staged.c_str());
            return std::unexpected(to_blob_error(std::move(size.error())));
          }
          // rename_into_place removes the staging file itself when the rename fails, so no unlink
          // is needed here.
          if (auto r = rename_into_place(staged, *on_disk, sync_data); !r)
            return std::unexpected(to_blob_error(std::move(r.error())));
          return *size;
        }();
        // The temporary directory goes before the caller learns the outcome.
        state.reset();
        return result;
      });
  auto joined = co_await handle.join();
  if (!joined) co_return std::unexpected(BlobStoreError::spawn(std::move(joined.error())));
  co_return std::move(*joined);
}

// ---------------------------------------------------------------- EncryptedBlobStore

namespace {

// Flattens two layers of failure into one result: a job that could not be joined becomes a Spawn
// error, and anything else is the job's own outcome.
template <class R>
Task<R> join_job(utils::KronTaskHandle<R> handle) {
  auto joined = co_await handle.join();
  if (!joined) co_return std::unexpected(BlobStoreError::spawn(std::move(joined.error())));
  co_return std::move(*joined);
}

// Runs `work` (which returns a BlobResult) on the blocking pool of `executor`; a job that cannot be
// joined is Spawn. What the job holds is released before its outcome is published, so a caller
// that drops the store after an operation finds it gone. Callers build the job in a statement of
// its own and await the task in the next: g++ 12 copies the temporaries of a full-expression
// holding co_await into the coroutine frame byte-wise, which leaves a short string in a closure
// pointing at its old place.
template <class F>
auto inner_blocking(const utils::TaskExecutor& executor, F work, std::string_view name = kTaskName)
    -> Task<std::invoke_result_t<F&>> {
  // The optional lets the closure destroy the work, captures included, once `out` exists. The
  // spawn happens in this call and not when the returned task is awaited, which read_exact_into
  // relies on to run its pieces side by side.
  return join_job(executor.spawn_blocking(name, [job = std::optional<F>(std::move(work))]() mutable {
    auto out = (*job)();
    job.reset();
    return out;
  }));
}

}  // namespace

// What the operations share. It is built once and then held through pointers to const, so jobs on
// several threads read it without a lock of their own. A job that captures the pointer keeps the
// store lock held until it has finished, even if the store object is gone by then.
struct EncryptedBlobStore::Inner {
  Cipher cipher;
  fs::path working_dir;
  std::uint32_t block_size;
  std::shared_ptr<const EncryptedFileNameStore> names;
  filelock::FileLockHandle lock;
  utils::TaskExecutor executor;
  fs::path staging_dir;
  // Empty when no place was configured; OwnedTempDir::create then picks the system's directory.
  fs::path temp_parent;
  unsigned file_mode;
  // Declared last, so the directory goes after everything that uses it.
  std::optional<OwnedTempDir> owned_working_dir;

  // Starts `work` on this store's executor. The work must capture a shared pointer to Inner itself
  // if it uses Inner, since nothing here keeps the object alive for it.
  template <class F>
  auto blocking(std::string_view name, F work) const -> Task<std::invoke_result_t<F&>> {
    return inner_blocking(executor, std::move(work), name);
  }
};

Task<BlobResult<EncryptedBlobStore>> EncryptedBlobStore::create(BlobStoreConfig config) {
  // No storage choice at all and a choice of another kind both end as null and are reported as a
  // missing passphrase.
  const auto* encrypted = config.storage_choice
                              ? std::get_if<DynStorageChoice::Encrypted>(&config.storage_choice->choice)
                              : nullptr;
  if (encrypted == nullptr)
    co_return std::unexpected(to_blob_error(EncryptedBlobStoreError(EncryptedBlobStoreError::Kind::NoValidPassphraseSet)));
  // An absent directory asks for a temporary one, whereas a present but empty one is refused as a
  // mistake in the configuration.
  if (config.working_dir && config.working_dir->empty()) co_return std::unexpected(BlobStoreError::empty_working_dir());
  // The passphrase travels only in its wiping type and is gone once the key is made.
  auto passphrase = std::make_shared<Passphrase>(encrypted->passphrase);
  // Drops the configuration's own copy. `encrypted` points into it and dangles from here on, so
  // the passphrase has to be copied out beforehand.
  config.storage_choice.reset();

  auto executor = utils::TaskExecutor::current();
  // Carries the first job's results across the wait for the lock. If a later step fails,
  // destroying it also removes a temporary working directory made here.
  struct Prepared {
    fs::path working_dir;
    std::optional<OwnedTempDir> owned_working_dir;
    std::optional<Cipher> cipher;
    std::uint32_t block_size = 0;
  };
  // The directory, the salt and the key on the blocking pool.
  auto prepare = inner_blocking(
      executor, [working = config.working_dir, passphrase, registry = config.registry]() mutable -> BlobResult<Prepared> {
        Prepared out;
        if (working) {
          out.working_dir = *working;
        } else {
          auto dir = OwnedTempDir::create();
          if (!dir) return std::unexpected(to_blob_error(std::move(dir.error())));
          out.working_dir = dir->path();
          out.owned_working_dir.emplace(std::move(*dir));
        }
        std::error_code ec;
        // A relative path is resolved once, so that a later change of the process's current
        // directory does not move the store.
        out.working_dir = fs::absolute(out.working_dir, ec);
        if (!ec) fs::create_directories(out.working_dir, ec);
        if (ec) return std::unexpected(BlobStoreError::io(io_of(ec)));
        if (!fs::is_directory(out.working_dir, ec))
          return std::unexpected(BlobStoreError::io(ec ? ec : std::make_error_code(std::errc::not_a_directory)));

        // The directory has to exist by now, and the lock is not held yet, so another store may be
        // doing the same at this moment. read_or_create_salt is written for that.
        auto salt = read_or_create_salt(out.working_dir);
        if (!salt) return std::unexpected(to_blob_error(std::move(salt.error())));
        auto key = derive_store_key(*salt, passphrase->expose());
        // Released before the result is looked at, so the passphrase goes on failure too.
        passphrase.reset();
        if (!key) return std::unexpected(to_blob_error(std::move(key.error())));
        out.cipher.emplace(*key);

        const auto params = registry.get<configuration::ParameterStore>();
        const std::uint64_t block_size = params->get<std::uint64_t>(kBlockSizeParameter);
        // The file header stores the block size in 32 bits, and a block of zero bytes could hold
        // nothing. Checking the range before the cast keeps 2^32 + 16, for example, from turning
        // into 16.
        if (block_size == 0 || block_size > UINT32_MAX)
          return std::unexpected(to_blob_error(EncryptedBlobStoreError(EncryptedBlobStoreError::Kind::BadConfig)));
        out.block_size = static_cast<std::uint32_t>(block_size);
        return out;
      });
  // The job holds its own reference, so dropping this one makes the reset inside the job the last.
  passphrase.reset();
  auto prepared = co_await std::move(prepare);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  // The lock's pauses wait on the clock, its attempts run on the blocking pool.
  const std::string lock_name(kStoreLockFileName);
  // The lock file lies in the working directory, so this has to come after the job that creates
  // it.
  auto acquire = filelock::FileLockHandle::acquire(executor, config.registry, prepared->working_dir, lock_name);
  auto lock = co_await std::move(acquire);
  if (!lock) co_return std::unexpected(BlobStoreError::file_lock(std::move(lock.error())));

  auto finish = inner_blocking(
      executor, [prepared = std::make_shared<Prepared>(std::move(*prepared)), lock = std::move(*lock),
                 temp_dir = config.temp_dir, executor,
                 file_mode = config.owner_only ? 0600u : 0666u]() mutable -> BlobResult<std::shared_ptr<const Inner>> {
        const fs::path staging = prepared->working_dir / kStagingDirName;
        // Done only now that the lock is held: emptied earlier, the directory could still contain
        // the half-written files of a store that is running.
        if (auto r = prepare_staging(staging); !r) return std::unexpected(to_blob_error(std::move(r.error())));
        // Temporary blobs make directories of their own, under the configured place or the
        // system's temporary-files directory.
        fs::path temp_parent;
        if (temp_dir) {
          std::error_code ec;
          temp_parent = fs::absolute(*temp_dir, ec);
          if (!ec) fs::create_directories(temp_parent, ec);
          if (ec) return std::unexpected(BlobStoreError::io(io_of(ec)));
        }
        Cipher cipher = std::move(*prepared->cipher);
        // Built while `cipher` still holds the key; the next statement moves the cipher into
        // Inner.
        auto names = std::make_shared<const EncryptedFileNameStore>(prepared->working_dir, cipher);
        return std::make_shared<const Inner>(Inner{std::move(cipher), prepared->working_dir, prepared->block_size,
                                                   std::move(names), std::move(lock), executor, staging, temp_parent,
                                                   file_mode, std::move(prepared->owned_working_dir)});
      });
  auto inner = co_await std::move(finish);
  if (!inner) co_return std::unexpected(std::move(inner.error()));
  co_return EncryptedBlobStore(std::move(*inner));
}

const fs::path& EncryptedBlobStore::working_dir() const noexcept { return inner_->working_dir; }
std::uint32_t EncryptedBlobStore::block_size() const noexcept { return inner_->block_size; }

// A yes-or-no answer with no room for errors: a refused path, a registry failure and a job that
// cannot be joined all read as false.
Task<bool> EncryptedBlobStore::exist_in_span(fs::path path) const {
  if (!join_working_dir(inner_->working_dir, path)) co_return false;
  auto inner = inner_;
  auto job = inner->blocking(kTaskName, [inner, path = std::move(path)]() -> BlobResult<bool> {
    // A file or, as in every back end, a directory.
    auto on_disk = inner->names->find_filename(path);
    if (!on_disk) return false;
    // The registry answered but knows no file of this name, so the path is tried as a directory.
    if (!*on_disk) {
      auto dir = inner->names->encrypt_directory(path);
      if (!dir) return false;
      on_disk->emplace(std::move(*dir));
    }
    struct stat st {};
    // A name from the registry does not prove that something is on disk, so the disk has the last
    // word.
    return ::stat((*on_disk)->c_str(), &st) == 0;
  });
  auto r = co_await std::move(job);
  co_return r.value_or(false);
}

// Nothing is decrypted here: the size is worked out from the open file without the cipher. Any
// failure, from a refused path to a damaged header, gives nullopt.
Task<std::optional<std::uint64_t>> EncryptedBlobStore::size_in_span(fs::path path) const {
  if (!join_working_dir(inner_->working_dir, path)) co_return std::nullopt;
  auto inner = inner_;
  auto job = inner->blocking(kTaskName, [inner, path = std::move(path)]() -> BlobResult<std::optional<std::uint64_t>> {
    auto on_disk = inner->names->find_filename(path);
    // Two layers: the outer one is a registry failure, the inner one a name the registry does not
    // know.
    if (!on_disk || !*on_disk) return std::nullopt;
    auto fd = open_file(**on_disk, O_RDONLY);
    if (!fd) return std::nullopt;
    auto size = file_plain_text_size(fd->get());
    if (!size) return std::nullopt;
    return *size;
  });
  auto r = co_await std::move(job);
  if (!r) co_return std::nullopt;
  co_return *r;
}

Task<BlobResult<EncryptedBlob>> EncryptedBlobStore::open_blob_in_span(fs::path path) const {
  if (auto j = join_working_dir(inner_->working_dir, path); !j) co_return std::unexpected(std::move(j.error()));
  auto inner = inner_;
  auto job = inner->blocking(kTaskName, [inner, path = std::move(path)]() -> BlobResult<EncryptedBlob> {
    auto on_disk = inner->names->find_filename(path);
    if (!on_disk) return std::unexpected(to_blob_error(std::move(on_disk.error())));
    // A name that the registry lacks is reported with the code of a missing file, so callers need
    // one test for both cases.
    if (!*on_disk) return std::unexpected(no_such_file());
    // The caller's path goes in as authenticated data next to the on-disk name. A file moved over
    // another blob's name therefore fails when its blocks are read.
    auto file = EncryptedFile::open_read_only(path.native(), **on_disk, inner->cipher, 0);
    if (!file) return std::unexpected(to_blob_error(std::move(file.error())));
    return EncryptedBlob(std::move(*file));
  });
  co_return co_await std::move(job);
}

Task<BlobResult<std::vector<std::uint8_t>>> EncryptedBlobStore::read_blob_in_span(fs::path path) const {
  if (auto j = join_working_dir(inner_->working_dir, path); !j) co_return std::unexpected(std::move(j.error()));
  auto inner = inner_;
  auto job = inner->blocking(kTaskName, [inner, path = std::move(path)]() -> BlobResult<std::vector<std::uint8_t>> {
    auto on_disk = inner->names->find_filename(path);
    if (!on_disk) return std::unexpected(to_blob_error(std::move(on_disk.error())));
    if (!*on_disk) return std::unexpected(no_such_file());
    auto file = EncryptedFile::open_read_only(path.native(), **on_disk, inner->cipher, 0);
    if (!file) return std::unexpected(to_blob_error(std::move(file.error())));
    // Consumes the file and holds the whole plaintext in memory. For large blobs open_blob reads
    // bit by bit instead.
    return lift(std::move(*file).read_all());
  });
  co_return co_await std::move(job);
}

// Fills all of `dst` or fails. `keep` owns the memory behind `dst` and is captured by each job,
// since a job already running may outlast a caller that gave up waiting.
Task<BlobResult<void>> EncryptedBlobStore::read_exact_into(fs::path path, std::uint64_t offset, std::span<std::uint8_t> dst,
                                                           std::shared_ptr<void> keep) const {
  const std::size_t len = dst.size();
  if (auto j = join_working_dir(inner_->working_dir, path); !j) co_return std::unexpected(std::move(j.error()));
  auto inner = inner_;
  // A sender reads every chunk it serves through here, and one thread opens blocks more slowly
  // than a link carries them: a large read is cut at block boundaries into pieces that open the
  // file on their own and are decrypted on several blocking threads at once.
  const std::uint64_t b = inner->block_size;
  // One piece per full 256 KiB, at least one and at most four: 300 KiB gives one, 512 KiB two, 1
  // MiB or more four. A length of 0 still gives one piece, which checks that the blob exists.
  const std::size_t count = std::clamp<std::size_t>(len / kParallelReadPiece, 1, kMaxParallelReads);
  std::vector<std::uint64_t> bounds{offset};
  for (std::size_t i = 1; i < count; ++i) {
    const std::uint64_t at = offset + len / count * i;
    // Rounds up to a block start, so neighbouring pieces do not both decrypt the block between
    // them. With offset 100, length 524288 and b = 4064 there are two pieces: the middle 262244
    // becomes 65 * 4064 = 264160. This merely saves work, as pieces ask for plaintext offsets and
    // also read right in a file with another block size.
    const std::uint64_t aligned = std::min<std::uint64_t>((at + b - 1) / b * b, offset + len);
    // With large blocks several cuts can round to the same place; dropping repeats keeps the
    // bounds rising.
    if (aligned > bounds.back()) bounds.push_back(aligned);
  }
  bounds.push_back(offset + len);
  std::vector<Task<BlobResult<void>>> pieces;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    const std::uint64_t from = bounds[i];
    const std::size_t n = static_cast<std::size_t>(bounds[i + 1] - from);
    const std::size_t at = static_cast<std::size_t>(from - offset);
    // `path` is copied and not moved, because each pass of the loop needs it.
    auto job = inner->blocking(kTaskName, [inner, path, from, n, at, dst, keep, later = i > 0]() -> BlobResult<void> {
      // A name the registry cannot give, or whose file is gone, is not found, as a blob that
      // does not exist.
      auto on_disk = inner->names->find_filename(path);
      if (!on_disk || !*on_disk) return std::unexpected(not_found("File not found"));
      struct stat st {};
      if (::stat((*on_disk)->c_str(), &st) != 0) return std::unexpected(not_found("File not found"));
      // An empty piece ends here, after the existence check and before the file is opened, so its
      // offset is not checked against the size.
      if (n == 0) return {};
      // Opens at `from`, which fails when that lies beyond the end. Reading 1 MiB from a 300 KiB
      // blob makes the piece at about 512 KiB fail this way, and the caller should then see a read
      // that ran short. In the first piece the same error means that the caller's own offset was
      // wrong, so it is kept.
      auto file = EncryptedFile::open_read_only(path.native(), **on_disk, inner->cipher, from);
      // A piece past the end means the file ran out inside the read.
      if (!file && later && file.error().is(EncryptedBlobStoreError::Kind::InvalidOffset))
        return std::unexpected(to_blob_error(FileError(EncryptedBlobStoreError::Kind::FailedToFillBuffer)));
      if (!file) return std::unexpected(to_blob_error(std::move(file.error())));
      // The pieces cover separate parts of `dst`, so the threads need no lock between them.
      if (auto r = file->read_exact_at(dst.subspan(at, n), from); !r)
        return std::unexpected(to_blob_error(std::move(r.error())));
      return {};
    });
    // The job is already started at this point; awaiting it later just collects its result.
    pieces.push_back(std::move(job));
  }
  // Every piece is awaited, since each writes into the one buffer; the first failure in file
  // order is the read's.
  std::optional<BlobStoreError> failed;
  for (auto& piece : pieces) {
    auto r = co_await std::move(piece);
    if (!r && !failed) failed.emplace(std::move(r.error()));
  }
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return BlobResult<void>{};
}

Task<BlobResult<std::vector<std::uint8_t>>> EncryptedBlobStore::read_exact_at_vec_in_span(fs::path path,
                                                                                          std::uint64_t offset,
                                                                                          std::size_t len) const {
  // One vector plays two parts: `dst` points into it, and the shared pointer goes along as `keep`.
  auto out = std::make_shared<std::vector<std::uint8_t>>(len, 0);
  std::span<std::uint8_t> dst(*out);
  auto reading = read_exact_into(std::move(path), offset, dst, out);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // Moving the vector out is sound here because read_exact_into returns only after all its pieces
  // have finished writing.
  co_return std::move(*out);
}

Task<BlobResult<base::HeadroomBytes>> EncryptedBlobStore::read_exact_at_room(fs::path path, std::uint64_t offset,
                                                                            std::size_t len, std::size_t room) const {
  // Works as in read_exact_at_vec_in_span, with the jobs writing into body() and the object itself
  // passed as `keep`.
  auto out = std::make_shared<base::HeadroomBytes>(room, len);
  auto reading = read_exact_into(std::move(path), offset, out->body(), out);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return std::move(*out);
}

Task<BlobResult<std::uint64_t>> EncryptedBlobStore::write_all_in_span(fs::path path, BoxedAsyncReader source,
                                                                      bool sync_data) const {
  if (auto j = join_working_dir(inner_->working_dir, path); !j) co_return std::unexpected(std::move(j.error()));
  auto inner = inner_;
  struct Staged {
    fs::path target;
    fs::path staged;
    std::optional<EncryptedFile> file;
  };
  // The new content goes to a staging file; the old content stays until the rename.
  auto stage_job = inner->blocking(kTaskName, [inner, path = fs::path(path)]() -> BlobResult<Staged> {
    auto on_disk = inner->names->encrypt_filename(path);
    if (!on_disk) return std::unexpected(to_blob_error(std::move(on_disk.error())));
    fs::path staged = staging_file(inner->staging_dir);
    // Sealed under the final path from the start, though the file lies in staging. The rename at
    // the end then needs no second pass over the data, unlike a temporary blob.
    auto file = EncryptedFile::create(path.native(), staged, inner->cipher, inner->block_size, inner->file_mode);
    if (!file) return std::unexpected(to_blob_error(std::move(file.error())));
    return Staged{std::move(*on_disk), std::move(staged), std::move(*file)};
  });
  auto created = co_await std::move(stage_job);
  if (!created) co_return std::unexpected(std::move(created.error()));
  Staged staged = std::move(*created);
  // Removes the staging file on every failure below.
  struct Discard {
    const fs::path* path;
    ~Discard() {
      if (path) ::unlink(path->c_str());
    }
  } discard{&staged.staged};

  // Whole blocks are gathered from the source into one bounded buffer per blocking job: a hop to
  // the pool per block would cost more than sealing the block.
  const std::size_t b = staged.file->header().block_size;
  // At least one block, even if a block is larger than the batch. With 4064-byte blocks, 262144 /
  // 4064 gives 64 blocks, a buffer of 260096 bytes.
  const std::size_t blocks_per_job = std::max<std::size_t>(1, kWriteBatchBytes / b);
  std::vector<std::uint8_t> buffer(b * blocks_per_job, 0);
  std::uint64_t total = 0;
  bool source_ended = false;
  while (!source_ended) {
    std::size_t filled = 0;
    // The buffer is filled completely unless the source ends. Each write but the last is therefore
    // a whole number of blocks, and the next one starts at a block boundary.
    while (filled < buffer.size()) {
      auto got = co_await source->read(std::span(buffer.data() + filled, std::min(b, buffer.size() - filled)));
      if (!got) {
        // An interrupted read took nothing from the source and is tried again; other errors end
        // the write, and the old blob stays as it was.
        if (got.error().code == std::errc::interrupted) continue;
        co_return std::unexpected(BlobStoreError::io(std::move(got.error())));
      }
      if (*got == 0) {
        source_ended = true;
        break;
      }
      filled += *got;
    }
    // Happens for an empty source, which leaves a file with just its header, and for a source
    // whose length is an exact multiple of the buffer.
    if (filled == 0) break;
    const std::optional<std::size_t> n = filled;
    // The write's own result is nested inside, so a failed write still returns through the normal
    // path and its error can be told from that of a failed job.
    struct Chunk {
      EncryptedFile file;
      std::vector<std::uint8_t> buffer;
      FileResult<std::uint64_t> written;
    };
    // The open file and the buffer travel into the task and back.
    auto chunk_job = inner->blocking(
        kTaskName, [file = std::move(*staged.file), buffer = std::move(buffer), n = *n, total]() mutable -> BlobResult<Chunk> {
          auto written = file.write_all_at(std::span(buffer.data(), n), total);
          return Chunk{std::move(file), std::move(buffer), std::move(written)};
        });
    auto chunk = co_await std::move(chunk_job);
    // Its content was moved into the job, so the optional is cleared here and filled again once
    // the chunk has come back intact.
    staged.file.reset();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!chunk->written) co_return std::unexpected(to_blob_error(std::move(chunk->written.error())));
    staged.file.emplace(std::move(chunk->file));
    // Taking the buffer back avoids a new allocation for each batch.
    buffer = std::move(chunk->buffer);
    total += *n;
  }
  auto finish_job = inner->blocking(
      kTaskName, [file = std::move(*staged.file), from = staged.staged, to = staged.target, sync_data]() -> BlobResult<void> {
        // The content is flushed before the rename. In the other order a crash could leave the
        // target name on a file whose blocks had not reached the disk.
        if (sync_data) {
          if (auto r = file.fsync(); !r) return std::unexpected(to_blob_error(std::move(r.error())));
        }
        return lift(rename_into_place(from, to, sync_data));
      });
  auto done = co_await std::move(finish_job);
  // Disarmed because the staging name is gone after a successful rename. The failure branch
  // removes the file itself, and an unlink of a name already gone does nothing.
  discard.path = nullptr;
  if (!done) {
    ::unlink(staged.staged.c_str());
    co_return std::unexpected(std::move(done.error()));
  }
  // Counts the plaintext bytes taken from the source, not the larger size on disk.
  co_return total;
}

Task<BlobResult<std::uint64_t>> EncryptedBlobStore::write_all_at_in_span(fs::path path,
                                                                         std::span<const std::uint8_t> input_buffer,
                                                                         std::uint64_t position, bool sync_data) const {
  // The job may outlive a caller that is abandoned meanwhile, so it encrypts from its own copy.
  BytePieces bytes(std::vector<std::uint8_t>(input_buffer.begin(), input_buffer.end()));
  co_return co_await write_pieces_at(std::move(path), std::move(bytes), position, sync_data);
}

// Changes the target file in place, without staging, so bytes outside the written range stay. The
// pieces are laid end to end: sizes 10 and 20 at position 100 go to 100 and 110.
Task<BlobResult<std::uint64_t>> EncryptedBlobStore::write_pieces_at(fs::path path, BytePieces bytes,
                                                                    std::uint64_t position, bool sync_data) const {
  if (auto j = join_working_dir(inner_->working_dir, path); !j) co_return std::unexpected(std::move(j.error()));
  auto inner = inner_;
  auto job = inner->blocking(
      kTaskName, [inner, path = std::move(path), bytes = std::move(bytes), position, sync_data]() -> BlobResult<std::uint64_t> {
        auto on_disk = inner->names->encrypt_filename(path);
        if (!on_disk) return std::unexpected(to_blob_error(std::move(on_disk.error())));
        // Writing nothing still makes the blob exist: an absent or zero-length file gets a header,
        // and an existing one is left alone. `position` plays no part, so no gap is filled up to
        // it.
        if (bytes.empty()) {
          auto fd = open_file(*on_disk, O_RDWR | O_CREAT, inner->file_mode);
          if (!fd) return std::unexpected(to_blob_error(std::move(fd.error())));
          auto length = file_length(fd->get());
          if (!length) return std::unexpected(to_blob_error(std::move(length.error())));
          // A length of 0 means that the file was just created or has no header yet. Otherwise the
          // header is read, which also refuses a file that is not in this format.
          FileResult<HeaderContents> header = *length == 0 ? HeaderContents::write_header(fd->get(), inner->block_size)
                                                           : HeaderContents::read_header(fd->get());
          if (!header) return std::unexpected(to_blob_error(std::move(header.error())));
          if (sync_data) {
            if (auto r = EncryptedPath(*on_disk).fsync(true); !r) return std::unexpected(to_blob_error(std::move(r.error())));
          }
          return lift(file_plain_text_size(fd->get(), *header));
        }
        // When `position` lies past the end, the gap reads as zeros afterwards. A blob of 100
        // bytes written at 200 holds zeros from 100 to 199.
        auto file = EncryptedFile::open_or_create_at(path.native(), *on_disk, inner->cipher, inner->block_size, position,
                                                     inner->file_mode);
        if (!file) return std::unexpected(to_blob_error(std::move(file.error())));
        std::uint64_t at = position;
        // One open file takes all the pieces in turn, so a block shared by two neighbouring pieces
        // is continued through the same cursor.
        for (auto piece : bytes.pieces()) {
          if (auto r = file->write_all_at(piece, at); !r) return std::unexpected(to_blob_error(std::move(r.error())));
          at += piece.size();
        }
        // A large write (a received run of an attachment) starts its writeback now: the file's
        // final sync then waits for the last runs only, not for a whole file the kernel had kept
        // dirty in memory (a second or more per GiB).
        if (at - position >= kEarlyWritebackBytes) file->start_writeback(position, at - position);
        if (sync_data) {
          if (auto r = file->fsync(); !r) return std::unexpected(to_blob_error(std::move(r.error())));
        }
        // Returns the size of the whole blob after the write, not the number of bytes written as
        // write_all does. Writing 10 bytes at the start of a 1000-byte blob gives 1000.
        return lift(file->plain_text_size());
      });
  co_return co_await std::move(job);
}

Task<BlobResult<EncryptedTempBlob>> EncryptedBlobStore::new_temp_blob_in_span() const {
  auto inner = inner_;
  auto job = inner->blocking(kTaskName, [inner]() -> BlobResult<EncryptedTempBlob> {
    // Hands over what persist_to_path needs later: the names, the staging directory, the executor
    // and the file mode. An empty `temp_parent` passes through and selects the system's directory.
    return EncryptedTempBlob::create(EncryptedTempBlob::Parts{inner->cipher, inner->block_size, inner->names,
                                                              inner->temp_parent, inner->staging_dir, inner->executor,
                                                              inner->file_mode});
  });
  co_return co_await std::move(job);
}

Task<BlobResult<void>> EncryptedBlobStore::create_dir_all_in_span(fs::path path) const {
  if (auto j = join_working_dir(inner_->working_dir, path); !j) co_return std::unexpected(std::move(j.error()));
  // A path without a named component means the working directory, which was made when the store
  // was created, so the registry is not asked.
  if (is_existing_directory(path)) co_return BlobResult<void>{};  // it exists already
  auto inner = inner_;
  auto job = inner->blocking(kTaskName, [inner, path = std::move(path)]() -> BlobResult<void> {
    // The registry comes first because it supplies the on-disk name. Directories that exist
    // already are no error in the call below it.
    auto on_disk = inner->names->create_directory(path);
    if (!on_disk) return std::unexpected(to_blob_error(std::move(on_disk.error())));
    std::error_code ec;
    fs::create_directories(*on_disk, ec);
    if (ec) return std::unexpected(BlobStoreError::io(io_of(ec)));
    return {};
  });
  co_return co_await std::move(job);
}

Task<BlobResult<std::vector<fs::path>>> EncryptedBlobStore::list(fs::path path, bool directories) const {
  if (auto j = join_working_dir(inner_->working_dir, path); !j) co_return std::unexpected(std::move(j.error()));
  auto inner = inner_;
  auto job = inner->blocking(
      directories ? "EncryptedBlobStore get child dirs" : "EncryptedBlobStore get child files",
      [inner, path = std::move(path), directories]() -> BlobResult<std::vector<fs::path>> {
        auto on_disk = inner->names->encrypt_directory(path);
        if (!on_disk) return std::unexpected(to_blob_error(std::move(on_disk.error())));
        // The registry is asked for names relative to the working directory, so the on-disk path
        // is cut down to that form. For the root this gives ".".
        const fs::path relative = on_disk->lexically_relative(inner->working_dir);
        std::error_code ec;
        // Fails for a directory that is not on disk, so listing a missing directory is an I/O
        // error and not an empty list.
        fs::directory_iterator it(*on_disk, ec);
        if (ec) return std::unexpected(BlobStoreError::io(io_of(ec)));
        std::vector<fs::path> encrypted;
        for (fs::directory_iterator end; it != end; it.increment(ec)) {
          if (ec) break;
          std::error_code type_ec;
          // Does not follow links, so a symbolic link counts as neither a file nor a directory and
          // is left out.
          const auto status = it->symlink_status(type_ec);
          // The entry may have vanished since the directory was read; it is skipped and the
          // listing goes on.
          if (type_ec) continue;
          const bool keep = directories ? fs::is_directory(status) : fs::is_regular_file(status);
          if (!keep) continue;
          // The staging directory is the store's own, not a directory of the caller's.
          if (relative == "." && it->path().filename() == kStagingDirName) continue;
          // In the root the bare name is used, since "." / name would give "./name", a different
          // path text.
          encrypted.push_back(relative == "." ? it->path().filename() : relative / it->path().filename());
        }
        // All names go to the registry in one call. When the files of the root are listed, the
        // salt file passes the filters above as well and is among them.
        auto plain = inner->names->decrypt_all(encrypted);
        if (!plain) return std::unexpected(to_blob_error(std::move(plain.error())));
        return std::vector<fs::path>(plain->begin(), plain->end());
      });
  co_return co_await std::move(job);
}

Task<BlobResult<std::vector<fs::path>>> EncryptedBlobStore::get_child_dirs_in_span(fs::path path) const {
  return list(std::move(path), true);
}

Task<BlobResult<std::vector<fs::path>>> EncryptedBlobStore::get_child_files_in_span(fs::path path) const {
  return list(std::move(path), false);
}

Task<BlobResult<void>> EncryptedBlobStore::remove_in_span(fs::path path) const {
  if (auto j = join_working_dir(inner_->working_dir, path); !j) co_return std::unexpected(std::move(j.error()));
  auto inner = inner_;
  auto job = inner->blocking(kTaskName, [inner, path = std::move(path)]() -> BlobResult<void> {
    auto on_disk = inner->names->find_filename(path);
    if (!on_disk) return std::unexpected(to_blob_error(std::move(on_disk.error())));
    if (!*on_disk) return std::unexpected(no_such_file());
    // The file goes before its name. If the process stops between the two steps, the registry is
    // left with a name without a file, which exist_in_span reports as absent.
    if (::unlink((*on_disk)->c_str()) != 0) return std::unexpected(BlobStoreError::io(IoError::last()));
    return lift(inner->names->remove_filename(path));
  });
  co_return co_await std::move(job);
}

Task<BlobResult<void>> EncryptedBlobStore::remove_dir_in_span(fs::path path) const {
  if (auto j = join_working_dir(inner_->working_dir, path); !j) co_return std::unexpected(std::move(j.error()));
  auto inner = inner_;
  auto job = inner->blocking(kTaskName, [inner, path = std::move(path)]() -> BlobResult<void> {
    auto on_disk = inner->names->encrypt_directory(path);
    if (!on_disk) return std::unexpected(to_blob_error(std::move(on_disk.error())));
    // rmdir refuses a directory that still has entries, and the return then leaves the registry as
    // it was. The name is forgotten only once the directory is really gone.
    if (::rmdir(on_disk->c_str()) != 0) return std::unexpected(BlobStoreError::io(IoError::last()));
    auto forgotten = inner->names->delete_directory(path);
    if (!forgotten) return std::unexpected(to_blob_error(std::move(forgotten.error())));
    return {};
  });
  co_return co_await std::move(job);
}

Task<BlobResult<void>> EncryptedBlobStore::remove_dir_all_in_span(fs::path path) const {
  if (auto j = join_working_dir(inner_->working_dir, path); !j) co_return std::unexpected(std::move(j.error()));
  auto inner = inner_;
  auto job = inner->blocking(kTaskName, [inner, path = std::move(path)]() -> BlobResult<void> {
    // The names go first here, and this call also supplies the on-disk directory to remove. After
    // a failed remove_all the registry has already dropped the directory.
    auto on_disk = inner->names->delete_directory(path);
    if (!on_disk) return std::unexpected(to_blob_error(std::move(on_disk.error())));
    std::error_code ec;
    // A directory that is not on disk is no error: remove_all then just removes nothing.
    fs::remove_all(*on_disk, ec);
    if (ec) return std::unexpected(BlobStoreError::io(io_of(ec)));
    return {};
  });
  co_return co_await std::move(job);
}

// ---------------------------------------------------------------- spanned operations

// The operation's trace span. Blob paths stay out of it, as do the bytes written: the store
// keeps both from the disk, and log files are on disk.
template <class... F>
logging::Span operation_span(std::string_view name, const EncryptedBlobStore::Inner& inner, F&&... fields) {
  return logging::Span(logging::Level::Trace, name, logging::field("self", inner.working_dir.native()),
                       std::forward<F>(fields)...);
}

// Like the wrappers after it, this adds just the trace span; the checks and the work are in the
// body of the matching name. Calls that go straight to read_exact_into, read_exact_at_room or
// write_pieces_at carry no such span.
Task<bool> EncryptedBlobStore::exist(fs::path path) const {
  return utils::detail::in_span(operation_span("exist", *inner_), exist_in_span(std::move(path)));
}

Task<std::optional<std::uint64_t>> EncryptedBlobStore::size(fs::path path) const {
  return utils::detail::in_span(operation_span("size", *inner_), size_in_span(std::move(path)));
}

Task<BlobResult<EncryptedBlob>> EncryptedBlobStore::open_blob(fs::path path) const {
  return utils::detail::in_span(operation_span("open_blob", *inner_), open_blob_in_span(std::move(path)));
}

Task<BlobResult<std::vector<std::uint8_t>>> EncryptedBlobStore::read_blob(fs::path path) const {
  return utils::detail::in_span(operation_span("read_blob", *inner_), read_blob_in_span(std::move(path)));
}

Task<BlobResult<std::vector<std::uint8_t>>> EncryptedBlobStore::read_exact_at_vec(fs::path path, std::uint64_t offset,
                                                                                  std::size_t len) const {
  return utils::detail::in_span(operation_span("read_exact_at_vec", *inner_, logging::field("offset", offset),
                                               logging::field("len", static_cast<std::uint64_t>(len))),
                                read_exact_at_vec_in_span(std::move(path), offset, len));
}

Task<BlobResult<std::uint64_t>> EncryptedBlobStore::write_all(fs::path path, BoxedAsyncReader source,
                                                              bool sync_data) const {
  return utils::detail::in_span(operation_span("write_all", *inner_, logging::field("sync_data", sync_data)),
                                write_all_in_span(std::move(path), std::move(source), sync_data));
}

// `input_buffer` is borrowed, so it has to stay valid until the body has made its own copy.
Task<BlobResult<std::uint64_t>> EncryptedBlobStore::write_all_at(fs::path path,
                                                                 std::span<const std::uint8_t> input_buffer,
                                                                 std::uint64_t position, bool sync_data) const {
  return utils::detail::in_span(operation_span("write_all_at", *inner_, logging::field("position", position),
                                               logging::field("sync_data", sync_data)),
                                write_all_at_in_span(std::move(path), input_buffer, position, sync_data));
}

Task<BlobResult<EncryptedTempBlob>> EncryptedBlobStore::new_temp_blob() const {
  return utils::detail::in_span(operation_span("new_temp_blob", *inner_), new_temp_blob_in_span());
}

Task<BlobResult<void>> EncryptedBlobStore::create_dir_all(fs::path path) const {
  return utils::detail::in_span(operation_span("create_dir_all", *inner_), create_dir_all_in_span(std::move(path)));
}

Task<BlobResult<std::vector<fs::path>>> EncryptedBlobStore::get_child_dirs(fs::path path) const {
  return utils::detail::in_span(operation_span("get_child_dirs", *inner_), get_child_dirs_in_span(std::move(path)));
}

Task<BlobResult<std::vector<fs::path>>> EncryptedBlobStore::get_child_files(fs::path path) const {
  return utils::detail::in_span(operation_span("get_child_files", *inner_), get_child_files_in_span(std::move(path)));
}

Task<BlobResult<void>> EncryptedBlobStore::remove(fs::path path) const {
  return utils::detail::in_span(operation_span("remove", *inner_), remove_in_span(std::move(path)));
}

Task<BlobResult<void>> EncryptedBlobStore::remove_dir(fs::path path) const {
  return utils::detail::in_span(operation_span("remove_dir", *inner_), remove_dir_in_span(std::move(path)));
}

Task<BlobResult<void>> EncryptedBlobStore::remove_dir_all(fs::path path) const {
  return utils::detail::in_span(operation_span("remove_dir_all", *inner_), remove_dir_all_in_span(std::move(path)));
}

// Acts on the one lock handle in the shared Inner, so it concerns everything that still holds this
// Inner, running jobs included.
Task<shutdown::Residue> EncryptedBlobStore::shutdown() const { co_return co_await inner_->lock.shutdown(); }

}  // namespace zelto::blob_storage::encrypted
