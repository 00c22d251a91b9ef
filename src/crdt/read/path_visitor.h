#pragma once
// Walks over the typed values of a document without materialising them.
//
// visit_paths: a depth-first, pre-order walk of a map value that reports register values,
// attachments, counters and removed keys to a DocumentVisitor, announcing every key it enters
// and leaves, so that the visitor can keep the current path (the keys from the visited root).
// Contents of add-wins sets are not visited.
//
// be_subvisited_by: one level of dispatch to a CrdtVisitor, which steers its own descent (it
// typically re-dispatches an entry's value).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/map/awrw_map.h"
#include "types/ids/attachment_handle.h"
#include "types/value/value.h"

namespace zelto::crdt {

// Every operation may do nothing. The default enter_key / leave_key keep current_path().
class DocumentVisitor {
 public:
  virtual ~DocumentVisitor() = default;

  // A plain value at the current path.
  virtual void on_value_leaf(const types::Value& value) {}
  // Under the current path, the (key, type) entry is a pure tombstone.
  virtual void on_tombstone(std::string_view key, CrdtType type) {}
  // A counter or settable counter at the current path: value_of(true) gives its number,
  // value_of(false) its typed view.
  virtual void on_pn_counter(const std::function<types::Value(bool untyped)>& value_of) {}
  virtual void enter_key(std::string_view key) { path_.emplace_back(key); }
  virtual void leave_key() {
    if (!path_.empty()) path_.pop_back();
  }
  // A register's value at the current path: take it as one leaf, walk into it with
  // visit_value, or ignore it (the default).
  virtual void on_register_value(const types::Value& value) {}
  virtual void on_attachment(const types::AttachmentHandle& handle) {}

  const std::vector<std::string>& current_path() const noexcept { return path_; }

 private:
  std::vector<std::string> path_;
};

// Visits a plain value: with `descend`, every member of an object in member order with the
// current path extended by its key (nested objects likewise); anything else, and everything
// when `descend` is clear, is one leaf (on_value_leaf) at the current path.
void visit_value(const types::Value& value, bool descend, DocumentVisitor& visitor);

// Map: entries in map order; a pure tombstone gives on_tombstone(key, kept type) and nothing
// else; any other entry gives enter_key, the walk of its value (if it still has one), leave_key.
// Register: on_register_value. Attachment: on_attachment. Counter and settable counter:
// on_pn_counter. Set: nothing.
void visit_paths(const EmbeddedCrdt& value, DocumentVisitor& visitor);
// The walk started at a map, over the entries that have a value.
void visit_paths(const AWRWMap& map, DocumentVisitor& visitor);

class CrdtVisitor {
 public:
  virtual ~CrdtVisitor() = default;
  virtual void visit_leaf_value(const types::Value& value) {}
  virtual void visit_pn_counter() {}
  virtual void visit_attachment_handle(const types::AttachmentHandle& handle) {}
  virtual void visit_awrwmap_key_value(std::string_view key, const AWRWMapEntry& entry) {}
};

// Map: visit_awrwmap_key_value for every entry in map order (pure tombstones included).
// Register: visit_leaf_value. Counter: visit_pn_counter. Attachment: visit_attachment_handle.
// Settable counter and set: nothing.
void be_subvisited_by(const EmbeddedCrdt& value, CrdtVisitor& visitor);

}  // namespace zelto::crdt
