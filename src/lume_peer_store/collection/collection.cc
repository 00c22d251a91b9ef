/*
 * Builds collection handles from validated names and turns raw backend rows into documents. A row
 * passes through two stages: its key bytes become a document id, then its value is decoded as a
 * TLV envelope, read as a CRDT document and migrated to the requested version. The plain decoders
 * return the failure to their caller, while the row-level ones report it and return an empty
 * optional. Streams build on that convention: an empty conversion drops the row, whereas a backend
 * error reaches the reader as an item.
 */
#include "lume_peer_store/collection/collection.h"

#include <utility>

#include "lume_peer_store/collection/collection_access.h"
#include "lume_peer_store/collection/collection_rows.h"
#include "lume_peer_store/tables/undecodable_row.h"
#include "tlv/envelope.h"
#include "validator/validator.h"

namespace zelto::lume_peer_store::collection {

Collection::Collection(Store store, std::shared_ptr<const std::string> name,
                       service_registry::ServiceRegistry services)
    : store_(std::move(store)), name_(std::move(name)), services_(std::move(services)) {}

namespace detail {

// Wraps the id parser's message as a CRDT error and quotes the key as text, since a key that
// failed to parse has no document id to name.
store::document::Error damaged_key_error(std::span<const std::uint8_t> key, const types::DocumentIdViewError& error) {
  return store::document::Error::crdt_error(crdt::Error::invalid_cbor_message(
      "stored key is not a valid document id (" + damaged_key_text(key) + "): " + error.message));
}

std::optional<types::DocumentId> row_id(std::string_view message, std::string_view collection,
                                        const store_backend::Row& row) {
  return row_id(message, collection, row.key, row.value);
}

// The value plays no part in parsing the id; it is passed along only for the report. An empty
// result means the row has already been reported, so callers just skip it.
std::optional<types::DocumentId> row_id(std::string_view message, std::string_view collection,
                                        store_backend::ByteView key, store_backend::ByteView value) {
  auto id = types::DocumentId::from_untrusted_tlv(key);
  if (id) return std::move(*id);
  report_undecodable_row(message, collection, damaged_key_text(key), value, damaged_key_error(key, id.error()).message());
  return std::nullopt;
}

namespace {

// The stored value's CRDT document decoded to the target version, handed to `make`, which builds
// the result in place (each move of the document is a copy of its holder; a failure names `id`,
// which `make` may then take).
template <class Id, class Make>
auto decode_with(Id&& id, std::span<const std::uint8_t> value, crdt::CRDTVersion target, Make&& make)
    -> decltype(make(std::declval<crdt::document::Document>())) {
  auto envelope = tlv::decode_lenient(value);
  if (!envelope) {
    // Forwarding `id` here cannot clash with the later uses: each failure branch returns at once,
    // so at most one of them, or `make`, consumes it.
    return std::unexpected(store::document::Error::serialization_error(
        std::forward<Id>(id), crdt::Error::deserialization_error(envelope.error())));
  }
  auto crdt = crdt::document::Document::from_tlv(std::move(*envelope));
  if (!crdt) return std::unexpected(store::document::Error::serialization_error(std::forward<Id>(id), std::move(crdt.error())));
  // Migration changes the document in place, so it must succeed before `make` receives it. Its
  // error is the one failure here that carries no id.
  if (auto migrated = crdt->migrate(target); !migrated) {
    return std::unexpected(store::document::Error::crdt_error(std::move(migrated.error())));
  }
  return make(std::move(*crdt));
}

}  // namespace

std::expected<Document, store::document::Error> decode_direct(types::DocumentId id,
                                                              std::span<const std::uint8_t> value,
                                                              crdt::CRDTVersion target) {
  // The lambda captures `id` by reference and moves from it only after decoding has succeeded.
  // `std::move(id)` in the call is just a cast, so the value is still intact when the lambda runs.
  return decode_with(std::move(id), value, target, [&](crdt::document::Document&& crdt) {
    return std::expected<Document, store::document::Error>(std::in_place, std::move(id), std::move(crdt));
  });
}

std::expected<crdt::document::Document, store::document::Error> decode_crdt_direct(
    const types::DocumentId& id, std::span<const std::uint8_t> value, crdt::CRDTVersion target) {
  // `id` is passed as a const lvalue, so it is copied only if an error has to name it.
  return decode_with(id, value, target, [](crdt::document::Document&& crdt) {
    return std::expected<crdt::document::Document, store::document::Error>(std::in_place, std::move(crdt));
  });
}

std::optional<Document> decode_row_direct(std::string_view message, std::string_view collection,
                                          const store_backend::Row& row, crdt::CRDTVersion target) {
  return decode_row_direct(message, collection, row.key, row.value, target);
}

// Both stages report their own failure, so a bad row is reported once: a bad key stops in row_id,
// and a bad value is reported below under the parsed id.
std::optional<Document> decode_row_direct(std::string_view message, std::string_view collection,
                                          store_backend::ByteView key, store_backend::ByteView value,
                                          crdt::CRDTVersion target) {
  auto id = row_id(message, collection, key, value);
  if (!id) return std::nullopt;
  // The id's text only for the report of a failure: a scan decodes every row.
  auto document = decode_direct(*id, value, target);
  if (document) return std::move(*document);
  report_undecodable_row(message, collection, id->to_string(), value, document.error().log_text());
  return std::nullopt;
}

// Tombstones are not filtered here; a row that decodes to one becomes an item like any other. An
// empty result means an undecodable row, not an error item.
std::optional<Item> direct_item(std::string_view message, std::string_view collection, const store_backend::Row& row,
                                crdt::CRDTVersion target) {
  std::optional<Item> item;
  if (auto document = decode_row_direct(message, collection, row, target)) item.emplace(std::move(*document));
  return item;
}

namespace {

class RowSource final : public DocumentStream::Source {
 public:
  RowSource(store_backend::RowStream rows, std::function<std::optional<Item>(store_backend::Row&)> convert)
      : rows_(std::move(rows)), convert_(std::move(convert)) {}

  runtime::Task<std::optional<Item>> next() override {
    // Loops so that dropped rows never look like the end of the stream. If the first row converts
    // to nothing and the second to a document, the first call returns the second row's document.
    while (auto row = co_await rows_.next()) {
      // A backend failure bypasses `convert_`, which therefore only ever sees rows that were read
      // successfully.
      if (!*row) co_return Item(std::unexpect, store::error::Error(std::move(row->error())));
      if (auto item = convert_(**row)) co_return item;
    }
    co_return std::nullopt;
  }

 private:
  store_backend::RowStream rows_;
  std::function<std::optional<Item>(store_backend::Row&)> convert_;
};

}  // namespace

// `convert` gets a mutable row and may move its bytes out, because the row is not used again
// afterwards. The stream owns both arguments, so anything `convert` captures by reference must
// outlive the stream.
DocumentStream map_rows(store_backend::RowStream rows, std::function<std::optional<Item>(store_backend::Row&)> convert) {
  return DocumentStream(std::make_unique<RowSource>(std::move(rows), std::move(convert)));
}

// Unlike the row decoders, a failure is both reported and returned, leaving the caller to choose
// between skipping the row and failing the read.
std::expected<bool, store::document::Error> is_tombstone(std::string_view message, std::string_view collection,
                                                         const Document& document,
                                                         std::span<const std::uint8_t> value) {
  auto tombstone = document.is_tombstone();
  if (tombstone) return *tombstone;
  auto error = store::document::Error::crdt_error(std::move(tombstone.error()));
  // The report takes its text from `error` before the next line moves it into the result.
  report_undecodable_row(message, collection, document.id().to_string(), value, error.log_text());
  return std::unexpected(std::move(error));
}

}  // namespace detail
}  // namespace zelto::lume_peer_store::collection

namespace zelto::lume_peer_store::traits {

std::expected<Collection, store::error::Error> collection(const collection::Store& store,
                                                          std::shared_ptr<const std::string> name) {
  // `name` must not be null, as it is dereferenced before anything else. The other overloads all
  // end up here, so the name is validated once whichever form the caller passes.
  if (auto valid = validator::Validator::validate(*name); !valid) {
    return std::unexpected(store::error::Error::invalid_collection_name(store::error::dyn_error(valid.error().message())));
  }
  return Collection(store, std::move(name), store.registry());
}

std::expected<Collection, store::error::Error> collection(const collection::Store& store, std::string name) {
  return collection(store, std::make_shared<const std::string>(std::move(name)));
}

std::expected<Collection, store::error::Error> collection(const collection::Store& store, std::string_view name) {
  // Copies the characters, so the handle does not depend on the lifetime of the caller's buffer.
  return collection(store, std::string(name));
}

}  // namespace zelto::lume_peer_store::traits
