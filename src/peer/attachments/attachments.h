#pragma once
// The attachment store of the application: the local content-addressed files under
// "zelto_attachments" that the host's attachment calls read and write, beside the attachment blob
// store that attachment transfer between peers will keep its files in.
#include <filesystem>
#include <memory>
#include <utility>

#include "blob_storage/dynamic/dynamic_blob_store.h"
#include "peer/attachments/attachment_store.h"
#include "runtime/task.h"
#include "shutdown/residue.h"

namespace zelto::peer::attachments {

class Attachments {
 public:
  // Over the application's attachments directory and its attachment blob store.
  Attachments(std::filesystem::path directory, blob_storage::DynamicBlobStore blob_store)
      : local_(std::move(directory)), blob_store_(std::move(blob_store)) {}

  const AttachmentStore& local() const noexcept { return local_; }
  const blob_storage::DynamicBlobStore& blob_store() const noexcept { return blob_store_; }

  // The local files need nothing; the blob store shuts its back end down.
  [[nodiscard]] runtime::Task<shutdown::Residue> shutdown() const { return blob_store_.shutdown(); }

 private:
  AttachmentStore local_;
  blob_storage::DynamicBlobStore blob_store_;
};

}  // namespace zelto::peer::attachments
