#pragma once
// What the link and garbage-collection tests share: attachment ids and documents that reference
// them, and a real document store (in memory) with helpers to write, remove and read its events.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend_in_memory/backend.h"
#include "configuration/service_names.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/test_instance.h"
#include "store/document.h"
#include "store/event.h"
#include "peer/attachments/model/model_test_support.h"
#include "types/ids/attachment_handle.h"
#include "types/ids/attachment_id.h"
#include "types/ids/document_id.h"
#include "types/value/value.h"

namespace zelto::peer::attachments::links::testing {

using Store = lume_peer_store::lume_peer_store::LumePeerStore;

// A BLAKE3-tagged id whose digest is 32 bytes of `n`.
inline types::AttachmentId att(std::uint8_t n) { return attachments::testing::filled_id(n); }
// Bytes a handle may hold that are no attachment id: handles may be empty (a placeholder), which
// documents and the store accept, but no attachment has that id.
inline std::vector<std::uint8_t> not_an_id() { return {}; }

inline types::DocumentId doc(std::string_view text) { return types::DocumentId::from_trusted_str(text); }

// A handle as a document field holds it; the id bytes are not checked.
inline types::Value handle_value(std::vector<std::uint8_t> id, std::uint64_t len) {
  return types::AttachmentHandle{std::move(id), len, std::nullopt}.to_typed_value();
}
inline types::Value handle_value(const types::AttachmentId& id, std::uint64_t len) {
  return handle_value(std::vector<std::uint8_t>(id.bytes().begin(), id.bytes().end()), len);
}

// A document whose fields "f0", "f1"... hold the given values (handles or anything else); one
// handle is nested one level deeper, so a walk at any depth is needed to find it.
inline store::document::Document document(std::string_view id, std::vector<types::Value> fields) {
  types::Value::Object object;
  object.insert_or_assign("plain", types::Value::u64(1));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i == 1) {
      types::Value::Object nested;
      nested.insert_or_assign("inner", std::move(fields[i]));
      object.insert_or_assign("f1", types::Value::object(std::move(nested)));
    } else {
      object.insert_or_assign("f" + std::to_string(i), std::move(fields[i]));
    }
  }
  return *store::document::Document::new_with(doc(id), crdt::ActorId::from_siteid64_epoch64(7, 1),
                                              types::Value::object(std::move(object)));
}

inline store::event::ModificationEvent written(std::uint64_t txn, std::string collection,
                                               store::document::Document d) {
  auto id = d.id();
  return {store::event::ModificationEvent::Kind::Update, txn, std::make_shared<const std::string>(std::move(collection)),
          std::move(id), std::make_shared<const store::document::Document>(std::move(d))};
}
inline store::event::ModificationEvent removed(std::uint64_t txn, std::string collection, std::string_view id) {
  return {store::event::ModificationEvent::Kind::Remove, txn, std::make_shared<const std::string>(std::move(collection)),
          doc(id), nullptr};
}

// A document store over the in-memory backend on the test instance's runtime.
struct StoreFixture {
  StoreFixture() {
    auto opened = inst.run(Store::open_with_backend(backend_in_memory::Backend::create(), 7, inst.registry(), {}));
    EXPECT_TRUE(opened.has_value());
    store.emplace(std::move(*opened));
  }

  // One write transaction inserting the documents into `collection`; its commit id.
  std::uint64_t write(std::string collection, std::vector<store::document::Document> docs) {
    return inst.run([](Store s, std::string c, std::vector<store::document::Document> ds) -> runtime::Task<std::uint64_t> {
      store_write_transaction_context::WriteTransactionContext ctx(
          store_write_transaction_context::TxnOriginator::user(), "test");
      auto txn = co_await s.write_transaction(std::move(ctx));
      EXPECT_TRUE(txn.has_value());
      auto coll = lume_peer_store::traits::collection(s, c);
      for (auto& d : ds) {
        auto stored = co_await coll->get_with_tombstone(*txn, d.id());
        if (stored && *stored) {
          auto merged = std::move(d);
          auto r = co_await coll->update(*txn, std::move(merged));
          EXPECT_TRUE(r.has_value()) << r.error().message();
        } else {
          auto r = co_await coll->insert(*txn, std::move(d));
          EXPECT_TRUE(r.has_value()) << r.error().message();
        }
      }
      const auto id = txn->id();
      auto committed = co_await std::move(*txn).commit();
      EXPECT_TRUE(committed.has_value());
      co_return id;
    }(*store, std::move(collection), std::move(docs)));
  }
  // Removes one document (a tombstone); the commit id.
  std::uint64_t remove(std::string collection, std::string_view id) {
    return inst.run([](Store s, std::string c, types::DocumentId d) -> runtime::Task<std::uint64_t> {
      store_write_transaction_context::WriteTransactionContext ctx(
          store_write_transaction_context::TxnOriginator::user(), "test");
      auto txn = co_await s.write_transaction(std::move(ctx));
      auto coll = lume_peer_store::traits::collection(s, c);
      auto r = co_await coll->remove(*txn, std::move(d));
      EXPECT_TRUE(r.has_value());
      const auto cid = txn->id();
      auto committed = co_await std::move(*txn).commit();
      EXPECT_TRUE(committed.has_value());
      co_return cid;
    }(*store, std::move(collection), doc(id)));
  }

  lume_peer_store::testing::Instance inst;
  std::optional<Store> store;
};

}  // namespace zelto::peer::attachments::links::testing
