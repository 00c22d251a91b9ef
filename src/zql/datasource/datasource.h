// The registry of the engine's datasources and what every engine-served system collection shares:
// the scan task that streams a collection's documents from a task of its own.
//
// A system collection's scan returns at once with the receiving end of an exchange; a detached
// task builds the documents and sends them one at a time, stops at the first send the consumer
// does not take (stopped, closed or reset), and always ends the stream when it ends. No error
// ever travels through the exchange: a system collection has nothing that can fail part-way.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.h"
#include "types/value/value.h"
#include "zql/access/collection_access.h"
#include "zql/access/collection_descriptor.h"

namespace zelto::zql::datasource {

// "default", then "system".
std::vector<std::string> datasources();

// Whether a live observer reading the system collection of that name (without the "system:"
// prefix) needs a periodic re-run besides the commit notifications. Names compare byte for byte;
// a name no datasource serves needs one.
bool requires_timer(std::string_view name);

using DocumentSender = exchange::Sender<value::ScanItem, errors::Error>;

// Sends one document as a value-object scan item; false when the consumer did not take it, after
// which the producer sends nothing more.
runtime::Task<bool> send_document(DocumentSender& sender, types::Value document);

// A producer of one scan: sends its documents into the sender it is given and returns when done
// or when a send was not taken.
class ScanProducer {
 public:
  virtual ~ScanProducer() = default;
  virtual runtime::Task<void> produce(DocumentSender& sender) = 0;
};

// Runs the producer on a detached task named `task_name` (a text that lives for the whole run;
// "query_virtual_collection_scan" unless a collection names its own), in a debug span of that
// name below the current one, and returns the receiving end of its exchange (256 slots) at once.
// The stream is ended when the producer returns or its task is torn down. Runs on a runtime thread.
inline constexpr std::string_view kVirtualScanTask = "query_virtual_collection_scan";
access::ScanReceiverPtr start_scan(std::unique_ptr<ScanProducer> producer, std::string_view task_name = kVirtualScanTask);

// What every engine-served system collection answers alike: EXPLAIN shows Null and there are
// no indexes. Writes keep the interface's refusal; removals are offered only where a Part of the
// request bookkeeping gives them a meaning.
class SystemCollection : public access::CollectionAccess {
 public:
  runtime::Task<types::Value> explain(const access::ScanDescriptor& scan) override;
  std::unique_ptr<access::Indexer> indexer() override { return nullptr; }
};

// A descriptor of a system collection: no filter is pushed into its scan.
class SystemDescriptor : public access::CollectionDescriptor {
 public:
  explicit SystemDescriptor(bool coalesce_remote) : coalesce_remote_(coalesce_remote) {}
  bool push_filters() const override { return false; }
  bool coalesce_remote() const override { return coalesce_remote_; }

 private:
  bool coalesce_remote_;
};

// The rows of a lookup by id, as value-object scan items.
std::vector<value::ScanItem> scan_items(std::vector<types::Value> documents);

}  // namespace zelto::zql::datasource
