/*
 * Turns error codes into text, appends archive bytes to a growing buffer, and does the bounds,
 * depth and work accounting for checking an archive. The writer does not stop at a failure: it
 * remembers the first error, and finish() returns that instead of the bytes. The validator reports
 * each failure at once through its return value, and every offset it follows draws on one budget
 * set from the buffer's size.
 */
#include "archive/core.h"

namespace zelto::archive {

std::string_view message(Error e) noexcept {
  switch (e) {
    case Error::kTruncated: return "archive is shorter than its root record";
    case Error::kOutOfBounds: return "archive offset or length points outside the buffer";
    case Error::kOverflow: return "archive count or length overflows";
    case Error::kTooDeep: return "archive is nested too deeply";
    case Error::kTooMuchWork: return "archive holds too many references for its size";
    case Error::kInvalidValue: return "archive holds an invalid value";
    case Error::kBufferTooLarge: return "archive buffer is too large";
    case Error::kArchiveTooLarge: return "archive would exceed its maximum size";
    case Error::kOffsetTooLarge: return "archive offset does not fit in 32 bits";
    case Error::kTooLong: return "value too long for its archived form";
    case Error::kUnsupported: return "value cannot be archived";
  }
  return "unknown archive error";
}

std::string_view name(Error e) noexcept {
  switch (e) {
    case Error::kTruncated: return "Truncated";
    case Error::kOutOfBounds: return "OutOfBounds";
    case Error::kOverflow: return "Overflow";
    case Error::kTooDeep: return "TooDeep";
    case Error::kTooMuchWork: return "TooMuchWork";
    case Error::kInvalidValue: return "InvalidValue";
    case Error::kBufferTooLarge: return "BufferTooLarge";
    case Error::kArchiveTooLarge: return "ArchiveTooLarge";
    case Error::kOffsetTooLarge: return "OffsetTooLarge";
    case Error::kTooLong: return "TooLong";
    case Error::kUnsupported: return "Unsupported";
  }
  return "Unknown";
}

// ---------------------------------------------------------------------------------------------

Writer::Writer(std::vector<std::uint8_t> buffer, std::uint64_t max_size)
    : buf_(std::move(buffer)), max_size_(max_size < kMaxSize ? max_size : kMaxSize) {
  // Drops the old contents but keeps the capacity, so a caller can recycle a buffer while
  // positions still start at 0.
  buf_.clear();
}

// Keeps the first error only, since later ones may merely follow from it.
void Writer::fail(Error e) noexcept {
  if (!failed_) {
    failed_ = true;
    error_ = e;
  }
}

// Compares against the room left instead of adding n to the size, which could wrap. With a maximum
// of 100 and 90 bytes written, 10 more fit and 11 fail.
bool Writer::reserve_room(std::size_t n) {
  if (n > max_size_ - buf_.size()) {
    fail(Error::kArchiveTooLarge);
    return false;
  }
  return true;
}

// Returns where the bytes start, or the current end if nothing was appended. After a failure that
// position is meaningless, but finish() will not hand out the buffer.
std::uint32_t Writer::append(Bytes bytes) {
  std::uint32_t at = pos();
  if (bytes.empty() || !reserve_room(bytes.size())) return at;
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  return at;
}

void Writer::put_zeros(std::size_t n) {
  if (!reserve_room(n)) return;
  buf_.resize(buf_.size() + n, 0);
}

void Writer::put_offset(std::uint32_t target, std::uint32_t base) {
  // Subtracts in 64 bits because two unsigned 32-bit positions can differ by more than an int32
  // holds. Target 40 with base 100 gives -60.
  std::int64_t off = static_cast<std::int64_t>(target) - static_cast<std::int64_t>(base);
  if (off < std::numeric_limits<std::int32_t>::min() || off > std::numeric_limits<std::int32_t>::max()) {
    fail(Error::kOffsetTooLarge);
    // A zero still goes out after the failure, so the field is written like any other.
    off = 0;
  }
  put(static_cast<std::int32_t>(off));
}

std::expected<std::vector<std::uint8_t>, Error> Writer::finish() && {
  if (failed_) return std::unexpected(error_);
  return std::move(buf_);
}

// ---------------------------------------------------------------------------------------------

Validator::Validator(Bytes buffer, Limits limits) : buf_(buffer), limits_(limits) {
  work_left_ = static_cast<std::uint64_t>(limits_.work_per_byte) * buf_.size() + limits_.work_base;
}

std::expected<void, Error> Validator::check_range(std::uint64_t pos, std::uint64_t len) const noexcept {
  const std::uint64_t n = buf_.size();
  // Testing pos first keeps n - pos from wrapping. An empty range at the very end, pos == n with
  // len 0, is accepted.
  if (pos > n || len > n - pos) return std::unexpected(Error::kOutOfBounds);
  return {};
}

std::expected<std::uint32_t, Error> Validator::follow(std::uint32_t offset_pos, std::uint32_t base,
                                                      std::uint64_t len) noexcept {
  auto off = load<std::int32_t>(offset_pos);
  if (!off) return std::unexpected(off.error());
  // Each reference costs a unit even when several share one target, which bounds the walk over
  // overlapping data.
  if (auto w = charge(1); !w) return std::unexpected(w.error());
  const std::int64_t target = static_cast<std::int64_t>(base) + *off;
  // Has to come before the unsigned cast, which would turn a negative target into a huge position.
  if (target < 0) return std::unexpected(Error::kOutOfBounds);
  if (auto r = check_range(static_cast<std::uint64_t>(target), len); !r) return std::unexpected(r.error());
  return static_cast<std::uint32_t>(target);
}

std::expected<std::uint32_t, Error> Validator::follow_array(std::uint32_t offset_pos, std::uint32_t base,
                                                            std::uint64_t count,
                                                            std::uint64_t elem_size) noexcept {
  // Counts and element sizes are at most 32 bits each, so their product fits 64 bits; a
  // product that no 32-bit position can hold is an overflow, anything else is range checked.
  constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  // For example, 3 elements of 2^31 bytes overflow, while 1000 of 12 bytes go on as a 12000-byte
  // range check.
  if (count > kMax32 || elem_size > kMax32 || count * elem_size > kMax32) return std::unexpected(Error::kOverflow);
  return follow(offset_pos, base, count * elem_size);
}

// A failed call leaves the depth unchanged, so only a successful one is paired with ascend().
std::expected<void, Error> Validator::descend() noexcept {
  if (depth_ >= limits_.max_depth) return std::unexpected(Error::kTooDeep);
  ++depth_;
  return {};
}

// Checks before subtracting, so the unsigned budget cannot wrap; a refused charge takes nothing.
std::expected<void, Error> Validator::charge(std::uint64_t units) noexcept {
  if (units > work_left_) return std::unexpected(Error::kTooMuchWork);
  work_left_ -= units;
  return {};
}

}  // namespace zelto::archive
