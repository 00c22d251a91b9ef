// The attachment functions of the C interface (older status style), over the application's
// attachment store. Each call borrows the instance's store for its duration, so a call racing the
// instance's close fails with the closed-instance message instead of reaching a component that
// is shutting down.
#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "ffi/errors/last_error.h"
#include "ffi/frame/blocking_bridge.h"
#include "ffi/instance/release_callback.h"
#include "ffi/instance/zelto_instance.h"
#include "logging/log.h"
#include "movel_ffi/char_p.h"
#include "movel_ffi/checks.h"
#include "movel_ffi/slice.h"
#include "peer/app/application.h"
#include "peer/attachments/attachments.h"
#include "peer/attachments/entry/entry.h"
#include "peer/attachments/entry/status.h"
#include "peer/attachments/model/error.h"
#include "zelto.h"

// The handle the host holds: a shared handle on a complete attachment's entry, which keeps its
// file from being collected while the host holds it.
struct AttachmentHandle {
  zelto::peer::attachments::AttachmentHandle handle;
};
namespace {

namespace mf = zelto::movel_ffi;
namespace zf = zelto::ffi;
namespace za = zelto::peer::attachments;

constexpr std::string_view kTarget = "zeltoffi::store::attachments";

constexpr std::int32_t kFailure = 1;
constexpr std::int32_t kFileNotFound = 2;
constexpr std::int32_t kPermissionDenied = 3;
constexpr std::int32_t kInvalidId = 2;
constexpr std::int32_t kNotFound = 3;
constexpr std::int32_t kTokenNeverIssued = 3;

constexpr std::int32_t kStatusFailure = -1;
constexpr std::int32_t kStatusInvalidId = -2;
constexpr std::int32_t kStatusNotFound = -3;
constexpr std::int32_t kStatusIncomplete = -4;

using SharedHandle = za::AttachmentHandle;

// The instance's attachment store while the instance is open, held open (with the instance's
// store) for the caller's operation; else the closed-instance message is left for the host.
struct OpenStore {
  zelto::shutdown::GuardSome<zelto::core::ZeltoCore::Store> keep_open;
  std::shared_ptr<const za::Attachments> attachments;
};

std::optional<OpenStore> open_store(const zf::Zelto& instance, std::string_view action, bool leave_message = true) {
  auto borrowed = instance.core().store(action);
  if (!borrowed) {
    if (leave_message) zf::set_thread_local_error_message(borrowed.error().message());
    return std::nullopt;
  }
  return OpenStore{std::move(*borrowed), instance.core().attachments()};
}

std::int32_t fail(std::int32_t status, const std::string& message) {
  zf::set_thread_local_error_message(message);
  return status;
}

std::expected<zelto::types::AttachmentId, std::string> parse_id(const std::uint8_t* id, std::size_t id_len) {
  if (!mf::check_non_null(id, "ptr", "movel_ffi::ptr::NonNullRef<u8>")) {
    return std::unexpected(std::string("Error in attachment ID conversion: no id given"));
  }
  auto parsed = zelto::types::AttachmentId::from_bytes(std::span<const std::uint8_t>(id, id_len));
  if (!parsed) return std::unexpected("Error in attachment ID conversion: " + parsed.error().message());
  return std::move(*parsed);
}

void fill(Attachment_t* out, SharedHandle handle) {
  out->id = mf::into_c(mf::ByteSlice::copy_of(handle.id().bytes()));
  out->len = handle.attachment().len();
  out->handle = new AttachmentHandle{std::move(handle)};
}

std::optional<zf::ReleaseSender> release_sender(const zf::Zelto& instance) {
  return std::optional<zf::ReleaseSender>(instance.release_sender());
}

// The C status of a failed creation from a file: a missing file and a refused permission are
// told apart by the I/O error underneath.
std::int32_t file_status(const za::AttachmentPeerError& error) {
  const auto* blob = error.get_if<za::AttachmentPeerError::BlobStoreError>();
  if (!blob) return kFailure;
  const auto* io = blob->error.io_error();
  if (!io) return kFailure;
  if (io->code == std::errc::no_such_file_or_directory) return kFileNotFound;
  if (io->code == std::errc::permission_denied || io->code == std::errc::operation_not_permitted) {
    return kPermissionDenied;
  }
  return kFailure;
}

zelto::runtime::Task<std::expected<SharedHandle, za::AttachmentPeerError>> create(
    std::shared_ptr<const za::Attachments> attachments, za::AttachmentSource source) {
  co_return co_await attachments->new_attachment_from_source(std::move(source));
}

zelto::runtime::Task<std::expected<void, std::string>> wait_links_recorded(const zf::Zelto& instance) {
  const auto& application = instance.core().application();
  if (!application) co_return std::expected<void, std::string>{};
  auto waiting = application->wait_attachments_observe();
  co_return co_await std::move(waiting);
}

}  // namespace

extern "C" {

ZELTO_EXPORT int32_t zelto_new_attachment_from_bytes(Zelto_t const* zelto, uint8_t const* bytes, size_t len,
                                                     Attachment_t* attachment) {
  bool ok = mf::check_non_null(zelto, "zelto", "Zelto_t const *");
  // Empty content may come as a NULL pointer: reported, then read as no bytes. A NULL pointer
  // with a length has nothing to read.
  ok &= mf::check_non_null(bytes, "ptr", "movel_ffi::ptr::NonNullRef<u8>") || len == 0;
  ok &= mf::check_non_null(attachment, "attachment", "Attachment_t *");
  if (!ok) return fail(kFailure, "invalid argument: a required pointer is NULL");
  auto open = open_store(*zelto->instance, "create an attachment");
  if (!open) return kFailure;
  za::AttachmentSource source = za::BytesSource{std::span<const std::uint8_t>(bytes, len)};
  auto created = zf::block_on_outside_kron_(zelto->instance->runtime_handle(), create(open->attachments, std::move(source)));
  if (!created) return fail(kFailure, created.error().message());
  fill(attachment, std::move(*created));
  return 0;
}

ZELTO_EXPORT int32_t zelto_new_attachment_from_file(Zelto_t const* zelto, char_p_ref_t path,
                                                    AttachmentFileOperation_t file_operation, Attachment_t* attachment) {
  bool ok = mf::check_non_null(zelto, "zelto", "Zelto_t const *");
  ok &= mf::check_non_null(path, "ptr", "movel_ffi::ptr::NonNullRef<u8>");
  ok &= mf::check_non_null(attachment, "attachment", "Attachment_t *");
  if (!ok) return fail(kFailure, "invalid argument: a required pointer is NULL");
  // Hosts written against this interface pass 1 to keep their file and anything else, the
  // default 0 among them, to hand the file over to the store.
  const za::FileOperation operation =
      file_operation == ATTACHMENT_FILE_OPERATION_COPY ? za::FileOperation::Copy : za::FileOperation::Move;
  auto open = open_store(*zelto->instance, "create an attachment");
  if (!open) return kFailure;
  za::AttachmentSource source = za::FileSource{std::filesystem::path(path), operation};
  auto created = zf::block_on_outside_kron_(zelto->instance->runtime_handle(), create(open->attachments, std::move(source)));
  if (!created) return fail(file_status(created.error()), created.error().message());
  fill(attachment, std::move(*created));
  return 0;
}

ZELTO_EXPORT CancelTokenResult_t zelto_resolve_attachment(
    Zelto_t const* zelto, uint8_t const* id, size_t id_len, void* context, void (*retain)(void* context),
    void (*release)(void* context), void (*on_complete)(void* context, AttachmentHandle_t* handle),
    void (*on_progress)(void* context, uint64_t downloaded, uint64_t total), void (*on_deleted)(void* context)) {
  CancelTokenResult_t result{kFailure, 0};
  bool ok = mf::check_non_null(zelto, "zelto", "Zelto_t const *");
  ok &= mf::check_fn(on_complete, "on_complete");
  ok &= mf::check_fn(on_progress, "on_progress");
  ok &= mf::check_fn(on_deleted, "on_deleted");
  auto parsed = parse_id(id, id_len);
  if (!parsed) {
    result.status = fail(kInvalidId, parsed.error());
    return result;
  }
  if (!ok) {
    result.status = fail(kFailure, "invalid argument: a required pointer is NULL");
    return result;
  }
  const zf::Zelto& instance = *zelto->instance;
  auto open = open_store(instance, "resolve an attachment");
  if (!open) return result;
  auto known = zf::block_on_outside_kron_(instance.runtime_handle(), open->attachments->get_attachment_status(*parsed));
  if (!known) {
    result.status = fail(kFailure, known.error().message());
    return result;
  }
  if (!*known) {
    // A host that reads a document which arrived a moment ago may ask before the document's
    // links are recorded, which is what makes its attachment known and wanted: once the links
    // of everything committed so far are in, the id is asked about again.
    auto observed = zf::block_on_outside_kron_(instance.runtime_handle(), wait_links_recorded(instance));
    if (!observed) {
      result.status = fail(kFailure, "waiting for links maintainer to catch up: " + observed.error());
      return result;
    }
    known = zf::block_on_outside_kron_(instance.runtime_handle(), open->attachments->get_attachment_status(*parsed));
    if (!known) {
      result.status = fail(kFailure, known.error().message());
      return result;
    }
  }
  if (!*known) {
    // Nothing references an id the store has no record of, so nothing would ever fetch it.
    result.status = fail(kNotFound, "Attachment not found");
    return result;
  }
  // Every event goes to the host's attachment callback thread with a reference of its own; the
  // registration's reference is given back when the store drops the callback.
  auto registration = std::make_shared<zf::RetainedContext>(release_sender(instance), context, retain, release);
  auto pool = instance.attachment_pool();
  auto releases = release_sender(instance);
  za::ResolveCallback callback = [registration, pool, releases, context, retain, release, on_complete, on_progress,
                                  on_deleted](za::AttachmentStatus status) {
    auto event = std::make_shared<zf::RetainedContext>(releases, context, retain, release);
    // g++ 12 at -O3 warns (-Wuse-after-free) that `handle`, destroyed at the end of the branch below,
    // uses its id's buffer after the task's copy freed it: the task took the buffer over and left
    // `handle` without one, so nothing is freed twice (c_attachment_test takes this path under
    // AddressSanitizer). The silence runs to the branch's closing brace, where `handle` ends.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif
    // A pool that no longer takes work drops the event, and with it the event's reference.
    if (auto* completed = std::get_if<za::AttachmentStatus::Completed>(&status.value)) {
      SharedHandle handle = std::move(completed->handle);
      auto sent = pool->sender().send([event, handle = std::move(handle), on_complete]() mutable {
        on_complete(event->context(), new AttachmentHandle{std::move(handle)});
      });
      if (!sent) ZLOG_ERROR(kTarget, "Failed to dispatch attachment complete callback: " + sent.error());
    } else if (auto* progress = std::get_if<za::AttachmentStatus::Progress>(&status.value)) {
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
      const std::uint64_t downloaded = progress->held;
      const std::uint64_t total = progress->len;
      auto sent = pool->sender().send(
          [event, on_progress, downloaded, total]() { on_progress(event->context(), downloaded, total); });
      if (!sent) ZLOG_ERROR(kTarget, "Failed to dispatch attachment progress callback: " + sent.error());
    } else {
      auto sent = pool->sender().send([event, on_deleted]() { on_deleted(event->context()); });
      if (!sent) ZLOG_ERROR(kTarget, "Failed to dispatch attachment deleted callback: " + sent.error());
    }
  };
  auto token = zf::block_on_outside_kron_(instance.runtime_handle(),
                                          open->attachments->resolve_attachment(*parsed, std::move(callback)));
  if (!token) {
    result.status = fail(kFailure, token.error().message());
    return result;
  }
  result.status = 0;
  result.cancel_token = token->value_or(0);
  return result;
}

ZELTO_EXPORT int32_t zelto_cancel_resolve_attachment(Zelto_t const* zelto, uint8_t const* id, size_t id_len,
                                                     uint64_t cancel_token) {
  auto parsed = parse_id(id, id_len);
  if (!parsed) return fail(kInvalidId, parsed.error());
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) {
    return fail(kFailure, "invalid argument: a required pointer is NULL");
  }
  auto open = open_store(*zelto->instance, "cancel an attachment resolve");
  if (!open) return kFailure;
  auto cancelled = open->attachments->cancel_resolve(*parsed, cancel_token);
  if (!cancelled) {
    const bool never_issued = cancelled.error().kind() == za::AttachmentPeerError::Kind::TokenNeverIssued;
    return fail(never_issued ? kTokenNeverIssued : kFailure, cancelled.error().message());
  }
  return 0;
}

ZELTO_EXPORT AttachmentHandleResult_t zelto_get_attachment_status(Zelto_t const* zelto, uint8_t const* id,
                                                                  size_t id_len) {
  AttachmentHandleResult_t result{kStatusFailure, nullptr};
  auto parsed = parse_id(id, id_len);
  if (!parsed) {
    result.status = kStatusInvalidId;
    return result;
  }
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) return result;
  auto open = open_store(*zelto->instance, "get an attachment status", false);
  if (!open) return result;
  auto status =
      zf::block_on_outside_kron_(zelto->instance->runtime_handle(), open->attachments->get_attachment_status(*parsed));
  if (!status) return result;
  if (!*status) {
    result.status = kStatusNotFound;
    return result;
  }
  auto* completed = std::get_if<za::AttachmentStatus::Completed>(&(*status)->value);
  if (!completed) {
    result.status = kStatusIncomplete;
    return result;
  }
  result.status = 0;
  result.handle = new AttachmentHandle{std::move(completed->handle)};
  return result;
}

ZELTO_EXPORT AttachmentDataResult_t zelto_get_complete_attachment_data(Zelto_t const* zelto,
                                                                       AttachmentHandle_t const* handle) {
  AttachmentDataResult_t result{static_cast<std::int8_t>(kStatusFailure), mf::into_c(mf::ByteSlice())};
  bool ok = mf::check_non_null(zelto, "zelto", "Zelto_t const *");
  ok &= mf::check_non_null(handle, "handle", "AttachmentHandle_t const *");
  if (!ok) {
    (void)fail(kStatusFailure, "invalid argument: a required pointer is NULL");
    return result;
  }
  auto open = open_store(*zelto->instance, "get attachment data");
  if (!open) return result;
  auto data = zf::block_on_outside_kron_(zelto->instance->runtime_handle(),
                                         open->attachments->read_complete_attachment(handle->handle));
  if (!data) {
    (void)fail(kStatusFailure, data.error().message());
    return result;
  }
  result.status = 0;
  result.data = mf::into_c(mf::ByteSlice::copy_of(std::span<const std::uint8_t>(*data)));
  return result;
}

ZELTO_EXPORT char_p_boxed_t zelto_get_complete_attachment_path(Zelto_t const* zelto, AttachmentHandle_t const* handle) {
  bool ok = mf::check_non_null(zelto, "zelto", "Zelto_t const *");
  ok &= mf::check_non_null(handle, "handle", "AttachmentHandle_t const *");
  if (!ok) return nullptr;
  const auto path = zelto->instance->core().attachments()->attachment_file_path(handle->handle.id());
  return mf::CharPBoxed::from_text(path.string()).release();
}

ZELTO_EXPORT void zelto_free_attachment_handle(AttachmentHandle_t* handle) { delete handle; }

}  // extern "C"
