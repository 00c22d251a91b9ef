// The attachment functions of the C interface (older status style).
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "ffi/last_error.h"
#include "ffi/release_callback.h"
#include "ffi/zelto_instance.h"
#include "logging/log.h"
#include "movel_ffi/char_p.h"
#include "movel_ffi/checks.h"
#include "movel_ffi/slice.h"
#include "peer/attachments/attachment_store.h"
#include "zelto.h"

// The handle the host holds: one complete attachment.
struct AttachmentHandle {
  zelto::peer::attachments::StoredAttachment stored;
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

std::filesystem::path store_directory(const zf::Zelto& instance) { return instance.core().attachments().root(); }

// The instance's attachment store while the instance is open, held open (with the instance's
// store) for the caller's operation; else the closed-instance message is left for the host.
struct OpenStore {
  zelto::shutdown::GuardSome<zelto::core::ZeltoCore::Store> keep_open;
  const za::AttachmentStore& store;
};

std::optional<OpenStore> open_store(const zf::Zelto& instance, std::string_view action) {
  auto borrowed = instance.core().store(action);
  if (!borrowed) {
    zf::set_thread_local_error_message(borrowed.error().message());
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

void fill(Attachment_t* out, za::StoredAttachment stored) {
  out->id = mf::into_c(mf::ByteSlice::copy_of(stored.id.bytes()));
  out->len = stored.len;
  out->handle = new AttachmentHandle{std::move(stored)};
}

std::optional<zf::ReleaseSender> release_sender(const zf::Zelto& instance) {
  return std::optional<zf::ReleaseSender>(instance.release_sender());
}

}  // namespace

extern "C" {

ZELTO_EXPORT int32_t zelto_new_attachment_from_bytes(Zelto_t const* zelto, uint8_t const* bytes, size_t len,
                                                     Attachment_t* attachment) {
  bool ok = mf::check_non_null(zelto, "zelto", "Zelto_t const *");
  ok &= mf::check_non_null(bytes, "ptr", "movel_ffi::ptr::NonNullRef<u8>");
  ok &= mf::check_non_null(attachment, "attachment", "Attachment_t *");
  if (!ok) return fail(kFailure, "invalid argument: a required pointer is NULL");
  auto open = open_store(*zelto->instance, "create an attachment");
  if (!open) return kFailure;
  ZLOG_DEBUG(kTarget, "Attempting to create new attachment based on bytes (length: " + std::to_string(len) + ")");
  auto stored = open->store.create_from_bytes(std::span<const std::uint8_t>(bytes, len));
  if (!stored) return fail(kFailure, stored.error().message);
  fill(attachment, std::move(*stored));
  return 0;
}

ZELTO_EXPORT int32_t zelto_new_attachment_from_file(Zelto_t const* zelto, char_p_ref_t path,
                                                    AttachmentFileOperation_t file_operation, Attachment_t* attachment) {
  bool ok = mf::check_non_null(zelto, "zelto", "Zelto_t const *");
  ok &= mf::check_non_null(path, "ptr", "movel_ffi::ptr::NonNullRef<u8>");
  ok &= mf::check_non_null(attachment, "attachment", "Attachment_t *");
  if (!ok) return fail(kFailure, "invalid argument: a required pointer is NULL");
  za::FileOperation operation = za::FileOperation::Copy;
  switch (file_operation) {
    case ATTACHMENT_FILE_OPERATION_DEFAULT:
    case ATTACHMENT_FILE_OPERATION_COPY: operation = za::FileOperation::Copy; break;
    // The host's file leaves its place only when the host asks for it by name.
    case ATTACHMENT_FILE_OPERATION_MOVE: operation = za::FileOperation::Move; break;
    default:
      mf::report_invalid_value("file_operation", "FileOperation", file_operation);
      return fail(kFailure, "invalid argument: unknown file operation " + std::to_string(file_operation));
  }
  auto open = open_store(*zelto->instance, "create an attachment");
  if (!open) return kFailure;
  ZLOG_DEBUG(kTarget, "Attempting to create new attachment based on file at path: " + std::string(path));
  auto stored = open->store.create_from_file(std::filesystem::path(path), operation);
  if (!stored) {
    std::int32_t status = kFailure;
    if (stored.error().io) {
      if (*stored.error().io == std::errc::no_such_file_or_directory) status = kFileNotFound;
      if (*stored.error().io == std::errc::permission_denied ||
          *stored.error().io == std::errc::operation_not_permitted) {
        status = kPermissionDenied;
      }
    }
    return fail(status, stored.error().message);
  }
  ZLOG_DEBUG(kTarget, std::string(operation == za::FileOperation::Move ? "Attachment file moved from "
                                                                       : "Attachment file copied from ") +
                          path + " to " + za::AttachmentStore::internal_path(stored->id).string());
  fill(attachment, std::move(*stored));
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
  ZLOG_DEBUG(kTarget, "Resolve attachment id " + parsed->to_string());
  // The resolve's own reference, given back once its answer is in.
  zf::RetainedContext resolve_reference(release_sender(instance), context, retain, release);
  auto found = open->store.find(*parsed);
  if (!found) {
    result.status = fail(kFailure, found.error().message);
    return result;
  }
  if (!*found) {
    // Nothing fetches attachments from peers here: an attachment the store does not hold now
    // will not appear by waiting.
    ZLOG_DEBUG(kTarget, "Resolve attachment id " + parsed->to_string() + " - no handle");
    result.status = fail(kNotFound, "Attachment not found");
    return result;
  }
  ZLOG_DEBUG(kTarget, "Resolve attachment id " + parsed->to_string() + " - completed fast path");
  zf::RetainedContext event_reference(release_sender(instance), context, retain, release);
  za::StoredAttachment stored = std::move(**found);
  instance.attachment_pool()->sender().send(
      [event = std::move(event_reference), stored = std::move(stored), on_complete]() mutable {
        on_complete(event.context(), new AttachmentHandle{std::move(stored)});
      });
  result.status = 0;
  result.cancel_token = 0;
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
  // Every resolve answers at once here, so no token is ever issued and 0 names nothing pending.
  if (cancel_token != 0) {
    return fail(kTokenNeverIssued, "Token `" + std::to_string(cancel_token) + "` was never issued");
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
  auto borrowed = zelto->instance->core().store("get an attachment status");
  if (!borrowed) return result;
  const za::AttachmentStore& store = zelto->instance->core().attachments();
  auto found = store.find(*parsed);
  if (!found) return result;
  if (!*found) {
    result.status = kStatusNotFound;
    return result;
  }
  result.status = 0;
  result.handle = new AttachmentHandle{std::move(**found)};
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
  auto data = open->store.read(handle->stored);
  if (!data) {
    (void)fail(kStatusFailure, data.error().message);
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
  const auto path = store_directory(*zelto->instance) / za::AttachmentStore::internal_path(handle->stored.id);
  return mf::CharPBoxed::from_text(path.string()).release();
}

ZELTO_EXPORT void zelto_free_attachment_handle(AttachmentHandle_t* handle) { delete handle; }

}  // extern "C"
