#include "sync_docs/machine/inbound_sync/streamer.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "types/overloaded.h"

namespace zelto::sync_docs::machine::inbound_sync {
namespace {
using types::Overloaded;
constexpr std::string_view kTarget = "zelto_sync_docs::machine::inbound_sync::streamer";

std::string blob_error_debug(const blob_storage::BlobStoreError& e) {
  return fmt::format("{}(\"{}\")", e.variant_name(), e.message());
}
}  // namespace

std::string InboundStreamError::message() const {
  return std::visit(
      Overloaded{
          [](const GapFound& v) {
            return fmt::format("gap in inbound data: expected offset = {}, received offset = {}", v.expected_offset,
                               v.received_offset);
          },
          [](const BacktrackingChunk& v) {
            return fmt::format(
                "received inbound data ending before the current expected offset: expected offset = {}, received "
                "range: {}..{}",
                v.expected_offset, v.received_offset, v.received_range_end);
          },
          [](const UnexpectedSize& v) {
            return fmt::format("size after appending inbound data did not match expectation: expected = {}, actual = {}",
                               v.expected, v.actual);
          },
          [](const UnexpectedDeletion&) { return std::string("cannot append inbound data; target path was deleted"); },
          [](const AppendFailed& v) { return "failed to append inbound data: " + v.error.message(); },
      },
      get());
}

std::string InboundStreamError::debug() const {
  return std::visit(
      Overloaded{
          [](const GapFound& v) {
            return fmt::format("GapFound {{ expected_offset: {}, received_offset: {} }}", v.expected_offset,
                               v.received_offset);
          },
          [](const BacktrackingChunk& v) {
            return fmt::format("BacktrackingChunk {{ expected_offset: {}, received_offset: {}, received_range_end: {} }}",
                               v.expected_offset, v.received_offset, v.received_range_end);
          },
          [](const UnexpectedSize& v) {
            return fmt::format("UnexpectedSize {{ expected: {}, actual: {} }}", v.expected, v.actual);
          },
          [](const UnexpectedDeletion&) { return std::string("UnexpectedDeletion"); },
          [](const AppendFailed& v) { return "AppendFailed(" + blob_error_debug(v.error) + ")"; },
      },
      get());
}

std::optional<std::string> InboundStreamError::source() const {
  if (const auto* a = get_if<AppendFailed>()) return a->error.message();
  return std::nullopt;
}

runtime::Task<std::expected<InboundStreamer, InboundStreamError>> InboundStreamer::open(storage::UpdateFile file,
                                                                                        std::uint64_t expected,
                                                                                        std::uint64_t total_size) {
  const std::uint64_t actual = (co_await file.size()).value_or(0);
  if (actual > expected) co_return std::unexpected(InboundStreamError(InboundStreamError::UnexpectedSize{expected, actual}));
  // A file larger than it claims to be could never complete; the offsets below rely on it.
  if (actual > total_size) {
    co_return std::unexpected(InboundStreamError(InboundStreamError::UnexpectedSize{total_size, actual}));
  }
  ZLOG_TRACE(kTarget, "inbound stream opened", logging::field("expected", expected), logging::field("actual", actual),
             logging::field("path", file.path().string()));
  co_return InboundStreamer(std::move(file), actual, total_size);
}

runtime::Task<std::expected<StreamProgress, InboundStreamError>> InboundStreamer::receive(
    std::uint64_t offset, std::span<const std::uint8_t> data) {
  const std::uint64_t expected = offset_;
  if (offset > expected) co_return std::unexpected(InboundStreamError(InboundStreamError::GapFound{expected, offset}));
  // offset <= expected, so the end is formed only when it cannot wrap: a chunk whose end would
  // pass 2^64 certainly does not end before `expected`.
  const std::uint64_t len = data.size();
  const bool ends_before = len < expected - offset;
  if (ends_before) {
    co_return std::unexpected(InboundStreamError(InboundStreamError::BacktrackingChunk{expected, offset, offset + len}));
  }
  const std::uint64_t skip = expected - offset;
  const std::span<const std::uint8_t> rest = data.subspan(static_cast<std::size_t>(skip));
  // The first chunk creates the file; any later one must find it still there.
  if (offset != 0 && !(co_await file_.store().exist(file_.path()))) {
    co_return std::unexpected(InboundStreamError(InboundStreamError::UnexpectedDeletion{}));
  }
  if (rest.size() > total_size_ - expected) {
    // The payload was checked against its declared total, and that total against the file's:
    // this cannot happen, and the bytes are not written past the end.
    co_return std::unexpected(
        InboundStreamError(InboundStreamError::UnexpectedSize{total_size_, expected + rest.size()}));
  }
  if (!rest.empty() || offset == 0) {
    auto written = co_await file_.write_at(rest, expected, false);
    if (!written) co_return std::unexpected(InboundStreamError(InboundStreamError::AppendFailed{std::move(written.error())}));
    const std::uint64_t want = expected + rest.size();
    if (*written != want) {
      if (auto removed = co_await file_.store().remove(file_.path()); !removed) {
        ZLOG_WARN(kTarget, "Failed to delete blob when failing inbound stream: " + blob_error_debug(removed.error()));
      }
      co_return std::unexpected(InboundStreamError(InboundStreamError::UnexpectedSize{want, *written}));
    }
    offset_ = want;
  }
  co_return offset_ == total_size_ ? StreamProgress::Complete : StreamProgress::Partial;
}

}  // namespace zelto::sync_docs::machine::inbound_sync
