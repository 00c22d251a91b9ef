#pragma once
// The attachment store of the application: the local content-addressed files under
// "zelto_attachments" that the host's attachment calls read and write, beside the attachment blob
// store that attachment transfer between peers will keep its files in.
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "blob_storage/dynamic/dynamic_blob_store.h"
#include "peer/attachments/attachment_store.h"
#include "runtime/task.h"
#include "shutdown/residue.h"
#include "shutdown/until_shutdown.h"

namespace zelto::peer::attachments {

class Attachments {
 public:
  // Over the application's attachments directory and its attachment blob store.
  Attachments(std::filesystem::path directory, blob_storage::DynamicBlobStore blob_store)
      : local_(std::move(directory)), blob_store_(std::move(blob_store)) {}

  const AttachmentStore& local() const noexcept { return local_; }
  // The blob store until the application is shut down; afterwards the until-shutdown error naming
  // `action`.
  std::expected<shutdown::GuardSome<blob_storage::DynamicBlobStore>, shutdown::UntilShutdownError> blob_store(
      std::string_view action) const {
    return blob_store_.try_borrow_to(action);
  }

  // The local files need nothing; the blob store shuts its back end down and is let go, so that
  // what it holds in the directory (an encrypted store's lock) goes with the instance's close.
  [[nodiscard]] runtime::Task<shutdown::Residue> shutdown() const { return shut_down(this); }

 private:
  static runtime::Task<shutdown::Residue> shut_down(const Attachments* self) {
    std::vector<shutdown::Residue> parts;
    if (auto store = self->blob_store_.try_borrow_to("shut the attachment blob store down")) {
      parts.push_back(co_await (*store)->shutdown());
    }
    parts.push_back(co_await self->blob_store_.shutdown());
    co_return shutdown::make_composite(std::move(parts));
  }

  AttachmentStore local_;
  shutdown::UntilShutdown<blob_storage::DynamicBlobStore> blob_store_;
};

}  // namespace zelto::peer::attachments
