/*
 * Puts one generic collection over three caches of request bookkeeping. RequestCollection does the
 * common work, turning ids into UUIDs, skipping those that name none and gathering results, while
 * each Kind talks to its own cache. Scans differ from the other calls: they hand a Producer to a
 * detached task, which walks the cache and sends rows until a send is refused. The wanted database
 * goes along with each call, and a Kind either tests entries against it here or passes it to the
 * cache.
 */
#include "zql/datasource/requests.h"

#include <utility>

#include "types/ids/uuid.h"
#include "logging/panic.h"

namespace zelto::zql::datasource {

namespace {

// Gives the digit's value in either case, such as 15 for 'f' and 'F', or -1 for other characters,
// which parse_uuid() takes as its sign to reject the text.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UUID in a text, as a string id names it; nothing for other ids.
std::optional<Uuid> uuid_of(const types::Value& id) {
  const std::string* text = id.if_string();
  if (text == nullptr) return std::nullopt;
  return parse_uuid(*text);
}

// A null database matches any entry; otherwise the names must be equal byte for byte.
bool matches(const DatabaseId& wanted, std::string_view database_id) { return !wanted || *wanted == database_id; }

// An owned copy, for the cache calls that are awaited and may outlast a view.
std::optional<std::string> wanted_text(const DatabaseId& wanted) {
  if (!wanted) return std::nullopt;
  return *wanted;
}

// The view points into the string that `wanted` owns, so it is for calls that finish without
// suspending.
std::optional<std::string_view> wanted_view(const DatabaseId& wanted) {
  if (!wanted) return std::nullopt;
  return std::string_view(*wanted);
}

// A history document belongs to the database when its "database_id" is that text.
bool history_matches(const DatabaseId& wanted, const types::Value& document) {
  // With no database wanted, even a document without a "database_id" passes; with one wanted, a
  // document that is no object, or whose id is absent or not a string, does not.
  if (!wanted) return true;
  const auto* object = document.if_object();
  if (object == nullptr) return false;
  auto found = object->find("database_id");
  if (found == object->end()) return false;
  const std::string* text = found->second.if_string();
  return text != nullptr && *text == *wanted;
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
  // The prefix is matched in lower case only and is 9 characters long. Braces are taken off only
  // around the hyphenated form (36 + 2 = 38), so 32 digits in braces are rejected, as are braces
  // after the prefix.
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  std::string digits;
  if (text.size() == 32) {
    digits = std::string(text);
  } else if (text.size() == 36) {
    // Hyphens must stand at exactly these four places, which leaves 36 - 4 = 32 digits. A hyphen
    // anywhere else is copied into `digits` and fails later in hex_digit().
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash) {
        if (text[i] != '-') return std::nullopt;
      } else {
        digits += text[i];
      }
    }
  } else {
    return std::nullopt;
  }
  Uuid uuid{};
  // `digits` holds exactly 32 characters here, so the highest index, 2 * 15 + 1 = 31, is in range.
  // The pair "4e" gives 4 * 16 + 14 = 78.
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const int hi = hex_digit(digits[2 * i]);
    const int lo = hex_digit(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    uuid[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return uuid;
}

std::string uuid_text(const Uuid& uuid) {
  return types::uuid_text(uuid);
}


namespace {

// Carries one scan into its detached task. It owns its own references to the cache and the
// database id, because the task may still run after the collection object is gone.
template <class Kind>
class Producer final : public ScanProducer {
 public:
  Producer(typename Kind::CachePtr cache, DatabaseId database_id)
      : cache_(std::move(cache)), database_id_(std::move(database_id)) {}

  runtime::Task<void> produce(DocumentSender& sender) override {
    co_await Kind::produce(cache_, database_id_, sender);
  }

 private:
  typename Kind::CachePtr cache_;
  DatabaseId database_id_;
};

}  // namespace

template <class Kind>
RequestCollection<Kind>::RequestCollection(CachePtr cache, DatabaseId database_id)
    : cache_(std::move(cache)), database_id_(std::move(database_id)) {
  // Checked once here, so the other methods and the Kinds dereference the cache without a test.
  if (!cache_) zelto::panic(Kind::kNoCache);
}

template <class Kind>
runtime::Task<std::expected<access::ScanReceiverPtr, errors::Error>> RequestCollection<Kind>::collection_scan(
    const access::ScanDescriptor&) {
  // Both pointers are copied, not moved: the same object may be scanned again.
  co_return start_scan(std::make_unique<Producer<Kind>>(cache_, database_id_));
}

template <class Kind>
runtime::Task<std::expected<std::vector<value::ScanItem>, errors::Error>> RequestCollection<Kind>::get_by_id(
    std::vector<types::Value> ids) {
  std::vector<types::Value> rows;
  // Rows follow the order of the ids, and an id given twice gives its row twice. An id that is no
  // UUID text, or that names another database's entry, is passed over without an error.
  for (const auto& id : ids) {
    auto uuid = uuid_of(id);
    if (!uuid) continue;
    auto row = co_await Kind::find(cache_, *uuid, database_id_);
    if (row) rows.push_back(std::move(*row));
  }
  co_return scan_items(std::move(rows));
}

template <class Kind>
runtime::Task<std::expected<std::uint64_t, errors::Error>> RequestCollection<Kind>::collection_count(
    const std::optional<zql_shared::ScalarExpr>&) {
  // The filter plays no part; the result covers all entries of the database.
  co_return co_await Kind::count(cache_, database_id_);
}

template <class Kind>
runtime::Task<std::expected<access::RemoveOutcome, errors::Error>> RequestCollection<Kind>::remove(
    std::vector<types::DocumentId> ids, zql_shared::ast::RemoveMode) {
  access::RemoveOutcome outcome;
  // Removals run one after another, so a repeated id meets the effect of the first. The id is
  // reported as the caller spelled it, and is moved only after its value has been read.
  for (auto& id : ids) {
    auto uuid = Kind::removal_uuid(id.to_value());
    if (!uuid) continue;
    const bool removed = co_await Kind::remove(cache_, *uuid, database_id_);
    if (removed) outcome.ids.push_back(std::move(id));
  }
  co_return outcome;
}

// The member bodies are visible only in this source file, so a further Kind needs its own
// instantiation here to link.
template class RequestCollection<active_requests::Kind>;
template class RequestCollection<request_history::Kind>;
template class RequestCollection<statements::Kind>;

}  // namespace zelto::zql::datasource

namespace zelto::zql::datasource::active_requests {

runtime::Task<void> Kind::produce(const CachePtr& cache, const DatabaseId& database, DocumentSender& sender) {
  auto it = co_await cache->begin_async();
  for (;;) {
    auto entry = co_await it.next();
    if (!entry) co_return;
    std::shared_ptr<request::Request> request = std::move(entry->second);
    // Entry and request are let go before the send, which may wait for room, so that a slow
    // consumer does not keep a finished request alive.
    entry.reset();
    if (!matches(database, request->database_id())) continue;
    types::Value row = request->to_value_object();
    request.reset();
    const bool sent = co_await send_document(sender, std::move(row));
    if (!sent) co_return;
  }
}

runtime::Task<std::optional<types::Value>> Kind::find(const CachePtr& cache, Uuid uuid, const DatabaseId& database) {
  auto found = co_await cache->get(uuid);
  // Another database's request gives the same answer as one that does not exist.
  if (found && matches(database, (*found)->database_id())) co_return (*found)->to_value_object();
  co_return std::nullopt;
}

runtime::Task<std::uint64_t> Kind::count(const CachePtr& cache, const DatabaseId& database) {
  auto wanted = wanted_text(database);
  co_return co_await cache->count(std::move(wanted));
}

std::optional<Uuid> Kind::removal_uuid(const types::Value& id) { return uuid_of(id); }

runtime::Task<bool> Kind::remove(const CachePtr& cache, Uuid uuid, const DatabaseId& database) {
  auto wanted = wanted_text(database);
  co_return co_await cache->cancel_request(uuid, std::move(wanted));
}

}  // namespace zelto::zql::datasource::active_requests

namespace zelto::zql::datasource::request_history {

runtime::Task<void> Kind::produce(const CachePtr& cache, const DatabaseId& database, DocumentSender& sender) {
  auto it = co_await cache->begin_async();
  for (;;) {
    auto entry = co_await it.next();
    if (!entry) co_return;
    std::shared_ptr<const types::Value> document = std::move(entry->second);
    entry.reset();
    // A null document is skipped before it can be dereferenced.
    if (!document || !history_matches(database, *document)) continue;
    // The history's document is shared and const, so the row sent is a copy.
    types::Value row = *document;
    document.reset();
    const bool sent = co_await send_document(sender, std::move(row));
    if (!sent) co_return;
  }
}

runtime::Task<std::optional<types::Value>> Kind::find(const CachePtr& cache, Uuid uuid, const DatabaseId& database) {
  // The history is keyed by text. Rendering the parsed UUID again turns an upper-case or braced id
  // into the one spelling used as the key.
  auto found = co_await cache->get(uuid_text(uuid));
  if (found && history_matches(database, *found)) co_return *found;
  co_return std::nullopt;
}

runtime::Task<std::uint64_t> Kind::count(const CachePtr& cache, const DatabaseId& database) {
  if (!database) co_return co_await cache->count(std::nullopt);
  // Counted here rather than by the history, so that an entry without a database id is simply
  // not of this database.
  std::uint64_t n = 0;
  auto it = co_await cache->begin_async();
  while (auto entry = co_await it.next()) {
    // The same two tests as in produce(), so count and scan agree on what belongs to the database.
    if (entry->second && history_matches(database, *entry->second)) ++n;
  }
  co_return n;
}

std::optional<Uuid> Kind::removal_uuid(const types::Value& id) { return uuid_of(id); }

runtime::Task<bool> Kind::remove(const CachePtr& cache, Uuid uuid, const DatabaseId& database) {
  co_return co_await cache->remove(uuid_text(uuid), wanted_text(database));
}

}  // namespace zelto::zql::datasource::request_history

namespace zelto::zql::datasource::statements {

using engine::caches::statement::SharedStatement;

runtime::Task<void> Kind::produce(const CachePtr& cache, const DatabaseId& database, DocumentSender& sender) {
  // The walk itself never waits; the sends do, so they come after it.
  std::vector<std::shared_ptr<SharedStatement>> found;
  // Collecting shared pointers makes a snapshot: a statement dropped from the cache during the
  // sends is still alive and still listed.
  cache->for_each([&](const std::shared_ptr<SharedStatement>& statement) {
    if (matches(database, statement->database_id())) found.push_back(statement);
  });
  for (auto& statement : found) {
    types::Value row = statement->to_value_object();
    // Gives up each statement as soon as its row is built, rather than holding the whole snapshot
    // until the last send.
    statement.reset();
    const bool sent = co_await send_document(sender, std::move(row));
    if (!sent) co_return;
  }
}

runtime::Task<std::optional<types::Value>> Kind::find(const CachePtr& cache, Uuid uuid, const DatabaseId& database) {
  auto found = cache->get(uuid);
  if (found && matches(database, found->database_id())) co_return found->to_value_object();
  co_return std::nullopt;
}

runtime::Task<std::uint64_t> Kind::count(const CachePtr& cache, const DatabaseId& database) {
  co_return cache->count(wanted_view(database));
}

// A statement's "_id" is "server:uuid" when the engine has a server id.
std::optional<Uuid> Kind::removal_uuid(const types::Value& id) {
  // The whole text is tried first, because "urn:uuid:..." has colons of its own. After that the
  // last colon decides, so a server id containing colons still works: "a:b:<uuid>" leaves just the
  // UUID.
  if (auto whole = uuid_of(id)) return whole;
  const std::string* text = id.if_string();
  if (text == nullptr) return std::nullopt;
  const auto colon = text->rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return parse_uuid(std::string_view(*text).substr(colon + 1));
}

runtime::Task<bool> Kind::remove(const CachePtr& cache, Uuid uuid, const DatabaseId& database) {
  co_return cache->remove(uuid, wanted_view(database));
}

}  // namespace zelto::zql::datasource::statements
