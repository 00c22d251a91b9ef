#include "rotating_file/background_writer.h"

#include <pthread.h>

#include <exception>
#include <optional>
#include <vector>
#include <future>

#include "logging/panic.h"
#include "time/backend.h"

namespace zelto::rotating_file {

namespace detail {

// Closed (dropped) once the writer thread has flushed: that is the acknowledgement.
struct Ack {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  void close() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    cv.notify_all();
  }
};

using Cmd = std::variant<std::string, std::shared_ptr<Ack>>;

// A bounded queue with an explicit close: the owner closes it whoever else still holds it.
//
// Producers wake the writer only when it sleeps on an empty queue; the writer takes the whole
// queue at once, so what arrives while it writes costs no wake-up at all. Woken for a first line,
// it lingers a moment before taking the queue, so that the lines which follow within it (those of
// one statement, of one sync) join the same batch and wake nobody: lines come a few at a time,
// tens of microseconds apart, and a wake-up costs the producer's thread a system call. A flush
// request, a queue half full or the close end the lingering at once. The entries the writer
// holds in hand still count against the capacity until they are written, so the queue never
// holds more than it did when the writer took one entry at a time. Once it has written a batch, the
// writer waits as long again of its own accord before it parks, so that while lines keep coming it
// takes them at that pace and no producer pays for a wake-up; only a wait that saw no line parks
// it, and the next line wakes it.
struct Queue {
  Queue(std::size_t cap, std::chrono::microseconds linger_for) : capacity(cap), linger(linger_for) {}
  enum class Offer { Accepted, Full, Closed };

  // With `spare`, a line accepted leaves there an emptied buffer of a line already written, if
  // one is kept, for the producer's next line.
  Offer try_push(Cmd cmd, std::string* spare = nullptr) {
    bool wake = false;
    {
      std::lock_guard lock(mutex);
      if (closed) return Offer::Closed;
      if (items.size() + in_hand >= capacity) return Offer::Full;
      flush_queued = flush_queued || std::holds_alternative<std::shared_ptr<Ack>>(cmd);
      items.push_back(std::move(cmd));
      if (spare != nullptr && !spares.empty()) {
        *spare = std::move(spares.back());
        spares.pop_back();
      }
      wake = woken_locked();
    }
    if (wake) wake_writer.notify_one();
    return Offer::Accepted;
  }
  // Lines in order, each an entry of its own as if offered one by one, under one hold of the lock:
  // those that find the queue full are shed. `lines` is left with emptied buffers of lines already
  // written, one for each line taken while the writer keeps them. How many were taken, or none
  // when the queue is closed.
  std::optional<std::size_t> try_push_lines(std::vector<std::string>& lines) {
    bool wake = false;
    std::size_t taken = 0;
    {
      std::lock_guard lock(mutex);
      if (closed) return std::nullopt;
      std::size_t kept = 0;
      for (auto& line : lines) {
        if (items.size() + in_hand >= capacity) break;
        items.push_back(std::move(line));
        ++taken;
        if (!spares.empty()) {
          lines[kept++] = std::move(spares.back());
          spares.pop_back();
        }
      }
      lines.resize(kept);
      if (taken > 0) wake = woken_locked();
    }
    if (wake) wake_writer.notify_one();
    return taken;
  }
  // Under the lock, after an entry was queued: whether the writer is to be woken for it.
  bool woken_locked() {
    bool wake = std::exchange(writer_parked, false);
    if ((lingering || idling) && wanted_now()) {
      lingering = false;
      idling = false;
      wake = true;
    }
    return wake;
  }
  // Waits for room until `deadline`; false when it passed or the queue closed.
  bool wait_for_room(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    ++room_waiters;
    const bool room =
        not_full.wait_until(lock, deadline, [&] { return closed || items.size() + in_hand < capacity; }) && !closed;
    --room_waiters;
    return room;
  }
  // On the writer thread: every entry queued, in order, waiting while there is none; empty once
  // the queue is closed and drained. The previous batch is done.
  void take(std::vector<Cmd>& batch) {
    const bool wrote = !batch.empty();
    std::unique_lock lock(mutex);
    keep_spares(batch);
    // What is not kept is released without holding up the producers.
    lock.unlock();
    batch.clear();
    lock.lock();
    if (in_hand > 0 && room_waiters > 0) not_full.notify_all();
    in_hand = 0;
    // After a batch, lines that come within a linger join the next one without waking anybody.
    if (wrote && linger.count() > 0 && items.empty() && !closed) {
      idling = true;
      if (progress_waiters > 0) progress.notify_all();
      wake_writer.wait_for(lock, linger, [&] { return !idling || closed; });
      idling = false;
    }
    // Parked again after every wake-up: a spurious one must not leave it asleep unannounced.
    bool slept = false;
    while (items.empty() && !closed) {
      writer_parked = true;
      if (progress_waiters > 0) progress.notify_all();
      wake_writer.wait(lock);
      slept = true;
    }
    writer_parked = false;
    // What queued before this thread ran may already be wanted at once.
    if (slept && !closed && linger.count() > 0 && !wanted_now()) {
      lingering = true;
      wake_writer.wait_for(lock, linger, [&] { return !lingering || closed; });
      lingering = false;
    }
    flush_queued = false;
    batch.swap(items);
    in_hand = batch.size();
    ++batches;
    if (progress_waiters > 0) progress.notify_all();
  }
  // Under the lock: the written lines' buffers, emptied, for the lines producers format next, so
  // that a line costs its producer no allocation (and the writer no release of one) once the
  // spares fill. Only buffers of ordinary lines are kept, as many as a lingering batch holds.
  void keep_spares(std::vector<Cmd>& written) {
    for (auto& cmd : written) {
      if (spares.size() >= kSpares) return;
      auto* line = std::get_if<std::string>(&cmd);
      if (line == nullptr || line->capacity() > kSpareCapacity) continue;
      line->clear();
      spares.push_back(std::move(*line));
    }
  }
  // Under the lock: a flush waits for what is queued, or the queue is half full.
  bool wanted_now() const { return flush_queued || 2 * (items.size() + in_hand) >= capacity; }
  // Waits until `done` holds of the queue (under its lock, checked as the writer takes each
  // batch and as it parks), or `limit` passed.
  template <class Done>
  bool wait_for_progress(Done done, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    ++progress_waiters;
    const bool reached = progress.wait_for(lock, limit, [&] { return done(*this); });
    --progress_waiters;
    return reached;
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
      lingering = false;
      idling = false;
    }
    wake_writer.notify_all();
    not_full.notify_all();
  }

  static constexpr std::size_t kSpares = 128;
  static constexpr std::size_t kSpareCapacity = 4096;
  const std::size_t capacity;
  const std::chrono::microseconds linger;
  std::mutex mutex;
  std::condition_variable wake_writer;
  std::condition_variable not_full;
  std::condition_variable progress;  // for those who wait to see the writer take or finish work
  std::vector<Cmd> items;
  std::vector<std::string> spares;
  std::size_t in_hand = 0;  // taken by the writer, not yet written
  std::size_t room_waiters = 0;
  std::size_t progress_waiters = 0;
  bool writer_parked = false;  // waits in take for a first entry
  bool lingering = false;      // woken, waits a moment for the entries that follow the first
  bool idling = false;         // waits a moment after a batch, not parked: entries wake nobody
  bool flush_queued = false;   // a flush request waits among the queued entries
  bool closed = false;
  std::uint64_t batches = 0;
};

}  // namespace detail

namespace {

std::error_code broken_pipe() { return std::make_error_code(std::errc::broken_pipe); }

void write_entry(SharedFile& shared, const std::string& bytes) {
  std::expected<std::size_t, std::error_code> written;
  {
    std::lock_guard lock(shared.mutex);
    written = shared.file->write(bytes);
  }
  if (!written) {
    ZLOG_ERROR(kRotatingFileTarget, "background log writer failed to write", logging::display("error", written.error().message()));
  }
}

void flush_entry(SharedFile& shared, detail::Ack& ack) {
  std::expected<void, std::error_code> flushed;
  {
    std::lock_guard lock(shared.mutex);
    flushed = shared.file->flush();
  }
  if (!flushed) {
    ZLOG_ERROR(kRotatingFileTarget, "background log writer failed to flush", logging::display("error", flushed.error().message()));
  }
  ack.close();
}

void writer_loop(detail::Queue& queue, SharedFile& shared) {
  using logging::display;
  std::vector<detail::Cmd> batch;
  for (queue.take(batch); !batch.empty(); queue.take(batch)) {
    for (auto& cmd : batch) {
      if (auto* bytes = std::get_if<std::string>(&cmd)) {
        write_entry(shared, *bytes);
      } else {
        flush_entry(shared, *std::get<std::shared_ptr<detail::Ack>>(cmd));
      }
    }
  }
  std::expected<void, std::error_code> flushed;
  {
    std::lock_guard lock(shared.mutex);
    flushed = shared.file->flush();
  }
  if (!flushed) {
    ZLOG_ERROR(kRotatingFileTarget, "background log writer failed final flush", display("error", flushed.error().message()));
  }
}

}  // namespace

std::unique_ptr<BackgroundWriter> BackgroundWriter::spawn(std::unique_ptr<RotatingFile> file) {
  return spawn_with_capacity(std::move(file), kCapacity);
}

std::unique_ptr<BackgroundWriter> BackgroundWriter::spawn_with_capacity(std::unique_ptr<RotatingFile> file,
                                                                       std::size_t capacity,
                                                                       std::chrono::microseconds linger) {
  std::unique_ptr<BackgroundWriter> w(new BackgroundWriter);
  w->sender_ = std::make_shared<detail::Queue>(capacity, linger);
  w->shared_ = std::make_shared<SharedFile>(std::move(file));
  auto control = time::current_control();
  std::promise<void> started;
  auto ready = started.get_future();
  try {
    w->thread_ = std::thread([queue = w->sender_, shared = w->shared_, control = std::move(control),
                              started = std::move(started)]() mutable {
      pthread_setname_np(pthread_self(), "zelto-log-writer");
      // The file set's clock on this thread follows the clock of the thread that made the writer.
      time::set_current_control(std::move(control));
      started.set_value();
      try {
        writer_loop(*queue, *shared);
      } catch (const std::exception& e) {
        zelto::panic(std::string("zelto-log-writer thread panicked: ") + e.what());
      }
    });
  } catch (const std::exception&) {
    zelto::panic("the OS can always spawn the one log-writer thread at logger init");
  }
  try {
    ready.get();
  } catch (const std::exception&) {
    zelto::panic("background writer failed during startup");
  }
  w->writer_thread_id_ = w->thread_.get_id();
  return w;
}

BackgroundWriter::~BackgroundWriter() {
  if (auto queue = std::exchange(sender_, nullptr)) queue->close();
  if (thread_.joinable()) thread_.join();
}

std::expected<std::size_t, WriterError> BackgroundWriter::write(std::string bytes) {
  return offer(std::move(bytes), nullptr);
}

std::expected<std::size_t, WriterError> BackgroundWriter::pass(std::string& line) {
  std::string spare;
  auto written = offer(std::move(line), &spare);
  line = std::move(spare);
  line.clear();
  return written;
}

std::expected<std::size_t, WriterError> BackgroundWriter::pass_lines(std::vector<std::string>& lines) {
  if (!sender_) return std::unexpected(WriterError{broken_pipe(), "log writer stopped"});
  std::size_t length = 0;
  for (const auto& line : lines) length += line.size();
  const std::size_t count = lines.size();
  const auto taken = sender_->try_push_lines(lines);
  if (!taken) {
    lines.clear();
    return std::unexpected(WriterError{broken_pipe(), "log writer thread is gone"});
  }
  if (*taken < count) {
    // What found the queue full is shed as each line would have been.
    shed_.fetch_add(count - *taken, std::memory_order_relaxed);
  } else {
    report_shed();
  }
  return length;
}

void BackgroundWriter::report_shed() {
  // Read before it is taken: nearly every line finds nothing shed, and the exchange would take the
  // counter's cache line from the other producers each time.
  const std::uint64_t n = shed_.load(std::memory_order_relaxed) == 0 ? 0 : shed_.exchange(0, std::memory_order_relaxed);
  if (n > 0) {
    std::string notice =
        "[zelto-log-writer] " + std::to_string(n) + " log line(s) shed while the on-disk log queue was full\n";
    if (sender_->try_push(std::move(notice)) != detail::Queue::Offer::Accepted) {
      shed_.fetch_add(n, std::memory_order_relaxed);
    }
  }
}

std::expected<std::size_t, WriterError> BackgroundWriter::offer(std::string bytes, std::string* spare) {
  if (!sender_) return std::unexpected(WriterError{broken_pipe(), "log writer stopped"});
  const std::size_t length = bytes.size();
  switch (sender_->try_push(std::move(bytes), spare)) {
    case detail::Queue::Offer::Accepted:
      report_shed();
      return length;
    case detail::Queue::Offer::Full:
      shed_.fetch_add(1, std::memory_order_relaxed);
      return length;
    case detail::Queue::Offer::Closed: break;
  }
  return std::unexpected(WriterError{broken_pipe(), "log writer thread is gone"});
}

std::uint64_t BackgroundWriter::batches() const {
  if (!sender_) return 0;
  std::lock_guard lock(sender_->mutex);
  return sender_->batches;
}

bool BackgroundWriter::wait_for_batch_after(std::uint64_t seen, std::chrono::milliseconds limit) const {
  if (!sender_) return false;
  return sender_->wait_for_progress([seen](const detail::Queue& q) { return q.batches > seen; }, limit);
}

bool BackgroundWriter::wait_until_written(std::chrono::milliseconds limit) const {
  if (!sender_) return false;
  return sender_->wait_for_progress(
      [](const detail::Queue& q) { return (q.writer_parked || q.idling) && q.items.empty() && q.in_hand == 0; },
      limit);
}

FlushHandle BackgroundWriter::flush_handle() const { return FlushHandle(sender_, shared_, writer_thread_id_); }

void FlushHandle::flush(std::chrono::milliseconds limit) const {
  if (!queue_) return;
  if (std::this_thread::get_id() == writer_thread_id_) {
    // Never wait on the queue this thread drains (a panic on the writer thread lands here).
    std::unique_lock lock(shared_->mutex, std::try_to_lock);
    if (lock.owns_lock()) (void)shared_->file->flush();
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto ack = std::make_shared<detail::Ack>();
  for (;;) {
    switch (queue_->try_push(ack)) {
      case detail::Queue::Offer::Accepted: {
        std::unique_lock lock(ack->mutex);
        ack->cv.wait_until(lock, deadline, [&] { return ack->done; });
        return;
      }
      case detail::Queue::Offer::Closed: return;
      case detail::Queue::Offer::Full:
        if (!queue_->wait_for_room(deadline)) return;
        break;
    }
  }
}

}  // namespace zelto::rotating_file
