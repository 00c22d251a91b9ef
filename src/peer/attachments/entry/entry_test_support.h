#pragma once
// For the entry and fetch tests: an attachment metadata store in memory, written and read
// directly (as another process or a writer without a handle would), beside the entry cache.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend_in_memory/backend.h"
#include "logging/panic.h"
#include "peer/attachments/entry/entry_cache.h"
#include "peer/attachments/metadata/attachment_metadata.h"
#include "peer/attachments/model/model_test_support.h"
#include "runtime/task.h"
#include "types/ids/document_id.h"

namespace zelto::peer::attachments::testing {

template <class T>
T must(MetaResult<T> r, const char* what) {
  if (!r) zelto::panic(std::string(what) + ": " + r.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// A record of `len` bytes holding [0, held).
inline Attachment record(std::uint64_t len, std::uint64_t held) {
  Attachment a(len);
  if (held > 0) (void)a.add_range(0, held);
  return a;
}

struct MetaStore {
  std::shared_ptr<AttachmentMetadata> meta;

  static runtime::Task<MetaStore> make() {
    auto opening = AttachmentMetadata::over(backend_in_memory::Backend::create());
    auto meta = co_await std::move(opening);
    co_return MetaStore{must(std::move(meta), "open the metadata")};
  }

  // Writes the record in a transaction of its own.
  runtime::Task<void> save(types::AttachmentId id, Attachment a) const {
    auto opening = meta->write_transaction();
    auto opened = co_await std::move(opening);
    auto txn = must(std::move(opened), "a write transaction");
    auto saving = meta->save_attachment(*txn, id, a);
    auto saved = co_await std::move(saving);
    must(std::move(saved), "save a record");
    auto committing = txn->commit();
    auto committed = co_await std::move(committing);
    if (!committed) zelto::panic("commit a record");
  }
  runtime::Task<void> save_record(types::AttachmentId id, std::uint64_t len, std::uint64_t held) const {
    auto a = record(len, held);
    auto saving = save(std::move(id), std::move(a));
    co_await std::move(saving);
  }
  // A stored record this system would never write (a range past its length).
  runtime::Task<void> save_corrupt(types::AttachmentId id) const {
    auto opening = meta->write_transaction();
    auto opened = co_await std::move(opening);
    auto txn = must(std::move(opened), "a write transaction");
    auto table = co_await txn->open_table(kAttachmentsMetaTable);
    if (!table || !*table) zelto::panic("open the metadata table");
    const store_backend::Metadata view(**table);
    const store_backend::Bytes bad = {0xa2, 0x63, 0x6c, 0x65, 0x6e, 0x0a, 0x6c, 0x76, 0x61, 0x6c, 0x69, 0x64,
                                      0x5f, 0x72, 0x61, 0x6e, 0x67, 0x65, 0x73, 0x81, 0x82, 0x08, 0x0a};
    const store_backend::Path path{store_backend::as_bytes("a"), id.bytes()};
    auto putting = view.put_raw(*txn, path, bad);
    auto put = co_await std::move(putting);
    if (!put) zelto::panic("write a corrupt record");
    auto committing = txn->commit();
    auto committed = co_await std::move(committing);
    if (!committed) zelto::panic("commit a corrupt record");
  }
  // A document of collection "cars" that references the attachment.
  runtime::Task<void> link(types::AttachmentId id, const char* document = "d1") const {
    auto opening = meta->write_transaction();
    auto opened = co_await std::move(opening);
    auto txn = must(std::move(opened), "a write transaction");
    auto doc = types::DocumentId::from_trusted_str(document);
    auto linking = meta->add_link(*txn, id, "cars", doc);
    auto linked = co_await std::move(linking);
    must(std::move(linked), "add a link");
    auto committing = txn->commit();
    auto committed = co_await std::move(committing);
    if (!committed) zelto::panic("commit a link");
  }
  // The whole fetch queue, host class first.
  runtime::Task<std::vector<QueueEntry>> queue() const {
    auto opening = meta->read_transaction();
    auto opened = co_await std::move(opening);
    auto txn = must(std::move(opened), "a read transaction");
    auto streaming = meta->queue_stream(*txn, std::nullopt, true);
    auto stream = co_await std::move(streaming);
    auto collecting = stream.collect();
    auto all = co_await std::move(collecting);
    co_return must(std::move(all), "read the queue");
  }
  runtime::Task<std::unique_ptr<store_backend::ReadTransaction>> read() const {
    auto opening = meta->read_transaction();
    auto opened = co_await std::move(opening);
    co_return must(std::move(opened), "a read transaction");
  }
};

}  // namespace zelto::peer::attachments::testing
