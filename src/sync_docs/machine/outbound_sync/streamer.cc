/*
 * Serves one outbound file as a series of chunks and turns what goes wrong into session errors.
 * The factories query the file's size once, and that number stays the reference: next_chunk
 * compares the file with it before a read and moves the offset only when the read succeeded.
 * Stream failures travel as an OutboundStreamError until one of the two free functions at the end
 * maps them, and which one applies depends on whether the failure came up during sending or on the
 * remote's first progress.
 */
#include "sync_docs/machine/outbound_sync/streamer.h"

#include <algorithm>

#include <fmt/format.h>

#include "logging/panic.h"
#include "sync_docs/cause/dyn.h"

namespace zelto::sync_docs::machine::outbound_sync {

std::string OutboundStreamError::message() const {
  struct V {
    std::string operator()(const InvalidOffset& e) const {
      return fmt::format("offset for outbound data exceeds total size: offset = {}, total size = {}", e.offset,
                         e.total_size);
    }
    std::string operator()(const UnexpectedSize& e) const {
      return fmt::format("size of outbound data changed after begining to send: expected = {}, actual = {}",
                         e.expected, e.actual);
    }
    std::string operator()(const ReadFailed& e) const { return "failed to read outbound data: " + e.error.message(); }
    std::string operator()(const UnexpectedDeletion&) const {
      return "cannot read outbound data; the update file was deleted";
    }
  };
  return std::visit(V{}, get());
}

std::string_view OutboundStreamError::variant_name() const noexcept {
  // Indexed by the variant's active alternative, so the names must stay in the order of
  // OutboundStreamErrorKinds::Variant. A kind added there without a name here would read past the
  // array.
  static constexpr std::string_view kNames[] = {"InvalidOffset", "UnexpectedSize", "ReadFailed", "UnexpectedDeletion"};
  return kNames[get().index()];
}

OutboundStreamer::OutboundStreamer(storage::UpdateFile file, std::uint64_t total_size, std::uint64_t offset)
    : file_(std::move(file)), total_size_(total_size), offset_(offset) {
  // An offset equal to the size is allowed and gives a streamer that is already finished.
  // create_with_offset checks the same bound first and returns an error, so this panic is reached
  // only by constructing directly with a bad offset.
  if (offset_ > total_size_) zelto::panic("an outbound streamer was placed past the end of its file");
}

runtime::Task<std::expected<OutboundStreamer, std::pair<OutboundStreamError, storage::UpdateFile>>>
OutboundStreamer::create(storage::UpdateFile file) {
  co_return co_await create_with_offset(std::move(file), 0);
}

runtime::Task<std::expected<OutboundStreamer, std::pair<OutboundStreamError, storage::UpdateFile>>>
OutboundStreamer::create_with_offset(storage::UpdateFile file, std::uint64_t offset) {
  using Fail = std::pair<OutboundStreamError, storage::UpdateFile>;
  const std::optional<std::uint64_t> size = co_await file.size();
  if (!size) co_return std::unexpected(Fail{OutboundStreamError::UnexpectedDeletion{}, std::move(file)});
  // The failure carries the file back, since the caller moved it in and would otherwise lose it.
  // With a size of 10, offset 10 passes and offset 11 fails as InvalidOffset{11, 10}.
  if (offset > *size) co_return std::unexpected(Fail{OutboundStreamError::InvalidOffset{offset, *size}, std::move(file)});
  co_return OutboundStreamer(std::move(file), *size, offset);
}

runtime::Task<std::expected<OutboundChunk, OutboundStreamError>> OutboundStreamer::next_chunk(std::size_t max_chunk) {
  // Comes before the size query, so a file deleted or resized after its last chunk was read causes
  // no error here.
  if (total_size_ == 0 || offset_ >= total_size_) co_return OutboundChunk{offset_, {}, false};
  // At total 10, offset 8 and max_chunk 4 this gives 2. The minimum is taken in 64 bits and never
  // exceeds max_chunk, which is why the later cast to size_t loses nothing. A max_chunk of 0 would
  // return an empty chunk with `more` still true, so a caller that loops on `more` must pass a
  // positive one.
  const std::uint64_t len = std::min<std::uint64_t>(total_size_ - offset_, max_chunk);
  const std::optional<std::uint64_t> size = co_await file_.size();
  if (!size) co_return std::unexpected(OutboundStreamError(OutboundStreamError::UnexpectedDeletion{}));
  if (*size != total_size_) co_return std::unexpected(OutboundStreamError(OutboundStreamError::UnexpectedSize{total_size_, *size}));
  auto bytes = co_await file_.store().read_exact_at_vec(file_.path(), offset_, static_cast<std::size_t>(len));
  if (!bytes) co_return std::unexpected(OutboundStreamError(OutboundStreamError::ReadFailed{std::move(bytes.error())}));
  // The file can still shrink between the size query and the read. The size reported is where the
  // data ended: offset 8 with 1 byte read gives an actual size of 9.
  if (bytes->size() != len) {
    co_return std::unexpected(OutboundStreamError(OutboundStreamError::UnexpectedSize{total_size_, offset_ + bytes->size()}));
  }
  const std::uint64_t at = offset_;
  // Advanced only past this point, so each error return above leaves the offset where it was.
  offset_ += len;
  // For 10 bytes in chunks of 4 the offsets are 0, 4 and 8, and `more` is true, true, false. The
  // last chunk that holds data already says that nothing follows.
  co_return OutboundChunk{at, std::move(*bytes), offset_ < total_size_};
}

error::Error stream_error_while_sending(OutboundStreamError e) {
  if (auto* r = e.get_if<OutboundStreamError::ReadFailed>()) return error::Error::from(r->error);
  return error::Error::unexpected_failure(error::dyn_error(e.message()));
}

// The index is used only for an offset past the end, where the discontinuity names the file along
// with both numbers. The visitor's reference to `e` is to the by-value parameter, which outlives
// the visit.
error::Error handle_failed_stream_on_received_progress(OutboundStreamError e, std::uint64_t index) {
  struct V {
    std::uint64_t index;
    const OutboundStreamError& e;
    error::Error operator()(const OutboundStreamError::InvalidOffset& o) const {
      return error::ResetRequired(
          error::SessionDiscontinuity(error::SessionDiscontinuity::UnexpectedProgressOffset{index, o.offset, o.total_size}));
    }
    error::Error operator()(const OutboundStreamError::UnexpectedSize&) const { return verification(); }
    error::Error operator()(const OutboundStreamError::UnexpectedDeletion&) const { return verification(); }
    error::Error operator()(const OutboundStreamError::ReadFailed& r) const { return error::Error::from(r.error); }
    error::Error verification() const {
      return error::ResetRequired::data_verification_failure(error::dyn_error(e.message()));
    }
  };
  return std::visit(V{index, e}, e.get());
}

}  // namespace zelto::sync_docs::machine::outbound_sync
