/*
 * Turns closed log files into gzip files, one after another, on a worker thread that starts with
 * the first queued job. compress() handles a single file: it streams the input through
 * gzip_stream(), syncs the output and its directory, and then may remove the input and record the
 * output. Work feeds it from a queue and keeps a ticket for each job in a registry; run() takes
 * the jobs in order and passes each result to its ticket. mutex_ guards queue, registry and stop
 * flag, but is not held while a file is being compressed.
 */
#include "rotating_file/compression.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>

#include "logging/panic.h"
#include "rotating_file/io.h"

namespace zelto::rotating_file {

namespace {

using io::Fd;
using io::last_error;

std::string limit_name(LimitKind k) { return k == LimitKind::Size ? "file size" : "file age"; }

// Streams `in` through deflate into `out` as one gzip member; the bytes read. A failure of the
// input or the output while streaming is a write failure, one of finishing the stream a flush one.
struct GzipOutcome {
  // Picks the error kind in compress(): false becomes Write, true becomes Flush.
  bool finishing = false;
  std::error_code error;
};

std::expected<std::uint64_t, GzipOutcome> gzip_stream(int in, int out) {
  z_stream zs{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own format.
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(GzipOutcome{false, std::make_error_code(std::errc::not_enough_memory)});
  }
  // Without a header of its own, zlib would fill in the system it was built for. Fixing that field
  // and the time keeps them the same on every machine and run.
  gz_header header{};
  header.os = 255;
  header.time = 0;
  deflateSetHeader(&zs, &header);
  std::array<unsigned char, 64 * 1024> inbuf{};
  std::array<unsigned char, 64 * 1024> outbuf{};
  std::uint64_t copied = 0;
  // Runs deflate until it leaves room in the output buffer, which shows that it has taken all
  // input and has nothing more to give for now. If a call fills all 65536 bytes, avail_out is 0
  // and the loop goes round again; if it yields 100, avail_out is 65436 and the loop ends. inbuf
  // may be refilled only after that.
  auto drain = [&](int flush, bool finishing) -> std::expected<bool, GzipOutcome> {
    int rc = Z_OK;
    do {
      zs.next_out = outbuf.data();
      zs.avail_out = static_cast<uInt>(outbuf.size());
      rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) return std::unexpected(GzipOutcome{finishing, std::make_error_code(std::errc::io_error)});
      std::size_t have = outbuf.size() - zs.avail_out;
      if (auto w = io::write_all(out, std::string_view(reinterpret_cast<const char*>(outbuf.data()), have)); !w) return std::unexpected(GzipOutcome{finishing, w.error()});
    } while (zs.avail_out == 0);
    return rc == Z_STREAM_END;
  };
  for (;;) {
    ssize_t n = ::read(in, inbuf.data(), inbuf.size());
    // A signal that interrupts the read is no failure: nothing was consumed, so the read is simply
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = last_error();
      // zlib's state is heap memory that z_stream does not free by itself, so each way out after a
      // successful deflateInit2 has to pass deflateEnd. The error is taken first, since later
      // calls may change errno.
      deflateEnd(&zs);
      return std::unexpected(GzipOutcome{false, e});
    }
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
    zs.next_in = inbuf.data();
    zs.avail_in = static_cast<uInt>(n);
    auto d = drain(Z_NO_FLUSH, false);
    if (!d) {
      deflateEnd(&zs);
      return std::unexpected(d.error());
    }
  }
  // End of input: Z_FINISH pushes out what deflate still holds back, then the checksum and length
  // trailer. An empty input comes straight here and still gives a valid gzip member.
  auto d = drain(Z_FINISH, true);
  deflateEnd(&zs);
  if (!d) return std::unexpected(d.error());
  return copied;
}

}  // namespace

std::string RotationReason::text() const {
  return limit_reduced ? limit_name(limit) + " limit was reduced" : "hit " + limit_name(limit) + " limit";
}

std::string CompressionReason::text() const {
  switch (kind) {
    case Kind::Rotation: return "rotation (" + rotation.text() + ")";
    case Kind::Found: return "found";
    case Kind::Export: return "export";
  }
  return {};
}

std::filesystem::path compressed_path(const std::filesystem::path& input) {
  auto out = input;
  // Only the last extension is replaced, so the dots inside a timestamped name survive:
  // x.000001.log becomes x.000001.log.gz.
  out.replace_extension("log.gz");
  return out;
}

std::expected<void, CompressError> compress(const CompressJob& job) {
  using logging::field;
  const auto& input = job.input;
  const auto output = compressed_path(input);
  ZLOG_DEBUG(kRotatingFileTarget, "compressing log file", field("input", input.native()), field("destination", output.native()),
             logging::display("reason", job.reason.text()));
  Fd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) {
    auto e = last_error();
    ZLOG_WARN(kRotatingFileTarget, "failed to open log file for compression", field("path", input.native()),
              logging::display("error", e.message()));
    return std::unexpected(CompressError{CompressError::Kind::OpenInput, input, e});
  }
  // Logs may hold anything a component wrote: only the owner reads them.
  Fd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.fd < 0) {
    auto e = last_error();
    ZLOG_ERROR(kRotatingFileTarget, "failed to open output file for compressed logs", field("path", output.native()),
               logging::display("error", e.message()));
    return std::unexpected(CompressError{CompressError::Kind::OpenOutput, output, e});
  }
  // O_TRUNC above has emptied any earlier output of the same name, so the stream starts at byte 0
  // and a repeated job replaces the old result.
  auto streamed = gzip_stream(in.fd, out.fd);
  if (!streamed) {
    const auto& o = streamed.error();
    if (o.finishing) {
      ZLOG_ERROR(kRotatingFileTarget, "failed to flush compressed log output file", field("path", output.native()),
                 logging::display("error", o.error.message()));
      return std::unexpected(CompressError{CompressError::Kind::Flush, output, o.error});
    }
    ZLOG_ERROR(kRotatingFileTarget, "failed to write compressed log output", field("path", output.native()),
               logging::display("error", o.error.message()));
    return std::unexpected(CompressError{CompressError::Kind::Write, output, o.error});
  }
  // The order from here on matters. The data is synced first, then the directory entry that names
  // it, and only then may the input go; unlinking earlier could lose both copies in a power
  // failure.
  if (::fsync(out.fd) != 0) {
    auto e = last_error();
    ZLOG_ERROR(kRotatingFileTarget, "failed to fsync compressed log output file", field("path", output.native()),
               logging::display("error", e.message()));
    return std::unexpected(CompressError{CompressError::Kind::SyncFile, output, e});
  }
  // The input has to carry a directory: a bare a.log has an empty parent path, which leaves
  // nothing to open for the sync, and ends in a panic.
  if (!input.has_parent_path()) zelto::panic("invalid file path");
  const auto dir = input.parent_path();
  {
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd < 0 || ::fsync(d.fd) != 0) {
      auto e = last_error();
      ZLOG_ERROR(kRotatingFileTarget, "failed to sync parent directory of compressed log file", field("path", dir.native()),
                 logging::display("error", e.message()));
      return std::unexpected(CompressError{CompressError::Kind::SyncDirectory, dir, e});
    }
  }
  ZLOG_DEBUG(kRotatingFileTarget, "finished compressing log file", field("destination", output.native()),
             field("copied", *streamed));
  if (job.remove_input) {
    if (::unlink(input.c_str()) != 0) {
      auto e = last_error();
      ZLOG_ERROR(kRotatingFileTarget, "failed to remove uncompressed log file", field("path", input.native()),
                 logging::display("error", e.message()));
      return std::unexpected(CompressError{CompressError::Kind::RemoveInput, input, e});
    }
    ZLOG_DEBUG(kRotatingFileTarget, "removed uncompressed log file", field("path", input.native()));
  } else {
    ZLOG_DEBUG(kRotatingFileTarget, "skipping removal of uncompressed log file", field("path", input.native()));
  }
  // The lock() keeps the state alive during the insert even if its owner lets go meanwhile. A path
  // gets in only after its file is complete and synced, and a repeated path changes nothing
  // because the container is a set.
  if (auto state = job.state.lock()) {
    ZLOG_TRACE(kRotatingFileTarget, "recording that log file was compressed", field("in_path", input.native()),
               field("out_path", output.native()));
    std::lock_guard lock(state->mutex);
    state->paths.insert(output);
  } else {
    ZLOG_TRACE(kRotatingFileTarget, "unable to notify that file was compressed, state was dropped");
  }
  return {};
}

std::optional<CompressError> Ticket::wait() {
  std::unique_lock lock(mutex_);
  // The predicate covers a job that ended before anyone waited: done_ is already true and the call
  // returns at once. The result is copied out, so a second wait() sees it too.
  cv_.wait(lock, [&] { return done_; });
  return result_;
}

void Ticket::complete(std::optional<CompressError> result) {
  {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
    done_ = true;
  }
  cv_.notify_all();
}

Work::~Work() { finish(); }

// Registers and queues under one lock, so the worker cannot finish a job before it is in the
// registry. The thread is created on first use; it blocks on mutex_ until this call returns.
WorkId Work::enqueue_compression(CompressJob job) {
  std::lock_guard lock(mutex_);
  const WorkId id = next_id_++;
  auto ticket = std::make_shared<Ticket>();
  registered_.emplace(id, ticket);
  queue_.push_back(Queued{id, std::move(job), logging::Span::current(), std::move(ticket)});
  if (!worker_.joinable()) {
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::exception&) {
      zelto::panic("failed to spawn thread");
    }
  }
  cv_.notify_one();
  return id;
}

std::vector<std::shared_ptr<Ticket>> Work::drain_handles() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Ticket>> out;
  out.reserve(registered_.size());
  // The map is ordered by id and ids only grow, so the tickets come out in enqueueing order. The
  // worker holds its own reference to each, so clearing the registry does not disturb queued or
  // running jobs.
  for (auto& [id, ticket] : registered_) out.push_back(std::move(ticket));
  registered_.clear();
  return out;
}

std::size_t Work::registered() const {
  std::lock_guard lock(mutex_);
  return registered_.size();
}

void Work::finish() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  // A thread cannot join itself, hence the id check. After a join the worker is no longer
  // joinable, so the destructor may call this again after an explicit finish().
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void Work::run() {
  // Linux allows 15 characters for a thread name; this one has 14.
  pthread_setname_np(pthread_self(), "zelto-log-gzip");
  for (;;) {
    Queued item;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Stopping alone does not end the loop: with stopping_ set and three jobs queued, all three
      // still run, and the thread returns once the queue is empty.
      if (queue_.empty()) return;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    std::optional<CompressError> failure;
    {
      // Log lines of the job appear under the span that was current when it was queued, not under
      // the worker's own.
      auto entered = item.span.enter();
      ZLOG_TRACE(kRotatingFileTarget, "starting compression task", logging::field("work_id", item.id));
      try {
        auto r = compress(item.job);
        if (!r) failure = std::move(r.error());
      } catch (const std::exception& e) {
        zelto::panic(std::string("thread panicked: ") + e.what());
      }
      ZLOG_TRACE(kRotatingFileTarget, "compression task finished", logging::field("work_id", item.id));
    }
    {
      // A failed job stays registered until it is drained: a job that failed before the drain
      // looked would otherwise be reported to nobody (an export then passed over its failure).
      std::lock_guard lock(mutex_);
      if (!failure) registered_.erase(item.id);
    }
    // Comes after the registry update, so whoever wakes from wait() no longer finds a successful
    // job registered. If the job was drained earlier, the erase found nothing and this is how its
    // result arrives.
    item.ticket->complete(std::move(failure));
  }
}

}  // namespace zelto::rotating_file
