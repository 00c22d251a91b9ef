#include "zql/datasource/requests.h"

#include <utility>

#include "logging/panic.h"

namespace zelto::zql::datasource {

namespace {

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

bool matches(const DatabaseId& wanted, std::string_view database_id) { return !wanted || *wanted == database_id; }

std::optional<std::string> wanted_text(const DatabaseId& wanted) {
  if (!wanted) return std::nullopt;
  return *wanted;
}

std::optional<std::string_view> wanted_view(const DatabaseId& wanted) {
  if (!wanted) return std::nullopt;
  return std::string_view(*wanted);
}

// A history document belongs to the database when its "database_id" is that text.
bool history_matches(const DatabaseId& wanted, const types::Value& document) {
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
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  std::string digits;
  if (text.size() == 32) {
    digits = std::string(text);
  } else if (text.size() == 36) {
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
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const int hi = hex_digit(digits[2 * i]);
    const int lo = hex_digit(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    uuid[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return uuid;
}

std::string uuid_text(const Uuid& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[uuid[i] >> 4];
    out += kHex[uuid[i] & 0xf];
  }
  return out;
}

}  // namespace zelto::zql::datasource

namespace zelto::zql::datasource::active_requests {

namespace {

class Producer final : public ScanProducer {
 public:
  Producer(std::shared_ptr<const Cache> cache, DatabaseId database_id)
      : cache_(std::move(cache)), database_id_(std::move(database_id)) {}

  runtime::Task<void> produce(DocumentSender& sender) override {
    auto it = co_await cache_->begin_async();
    for (;;) {
      auto entry = co_await it.next();
      if (!entry) co_return;
      std::shared_ptr<engine::Request> request = std::move(entry->second);
      entry.reset();
      if (!matches(database_id_, request->database_id())) continue;
      types::Value row = request->to_value_object();
      request.reset();
      const bool sent = co_await send_document(sender, std::move(row));
      if (!sent) co_return;
    }
  }

 private:
  std::shared_ptr<const Cache> cache_;
  DatabaseId database_id_;
};

}  // namespace

ActiveRequests::ActiveRequests(std::shared_ptr<const Cache> cache, DatabaseId database_id)
    : cache_(std::move(cache)), database_id_(std::move(database_id)) {
  if (!cache_) zelto::panic("the active requests collection is built over the engine's active requests");
}

runtime::Task<std::expected<engine::ScanReceiverPtr, errors::Error>> ActiveRequests::collection_scan(
    const plan::ScanDescriptor&) {
  co_return start_scan(std::make_unique<Producer>(cache_, database_id_));
}

runtime::Task<std::expected<std::vector<value::ScanItem>, errors::Error>> ActiveRequests::get_by_id(
    std::vector<types::Value> ids) {
  std::vector<types::Value> rows;
  for (const auto& id : ids) {
    auto uuid = uuid_of(id);
    if (!uuid) continue;
    auto found = co_await cache_->get(*uuid);
    if (found && matches(database_id_, (*found)->database_id())) rows.push_back((*found)->to_value_object());
  }
  co_return scan_items(std::move(rows));
}

runtime::Task<std::expected<std::uint64_t, errors::Error>> ActiveRequests::collection_count(
    const std::optional<zql_shared::ScalarExpr>&) {
  auto wanted = wanted_text(database_id_);
  co_return co_await cache_->count(std::move(wanted));
}

runtime::Task<std::expected<engine::RemoveOutcome, errors::Error>> ActiveRequests::remove(
    std::vector<types::DocumentId> ids, zql_shared::ast::RemoveMode) {
  engine::RemoveOutcome outcome;
  for (auto& id : ids) {
    auto uuid = uuid_of(id.to_value());
    if (!uuid) continue;
    auto wanted = wanted_text(database_id_);
    const bool stopped = co_await cache_->cancel_request(*uuid, std::move(wanted));
    if (stopped) outcome.ids.push_back(std::move(id));
  }
  co_return outcome;
}

}  // namespace zelto::zql::datasource::active_requests

namespace zelto::zql::datasource::request_history {

namespace {

class Producer final : public ScanProducer {
 public:
  Producer(std::shared_ptr<Cache> cache, DatabaseId database_id)
      : cache_(std::move(cache)), database_id_(std::move(database_id)) {}

  runtime::Task<void> produce(DocumentSender& sender) override {
    auto entries = cache_->entries();
    for (auto& [key, document] : entries) {
      if (!document || !history_matches(database_id_, *document)) continue;
      types::Value row = *document;
      document.reset();
      const bool sent = co_await send_document(sender, std::move(row));
      if (!sent) co_return;
    }
  }

 private:
  std::shared_ptr<Cache> cache_;
  DatabaseId database_id_;
};

}  // namespace

RequestHistory::RequestHistory(std::shared_ptr<Cache> cache, DatabaseId database_id)
    : cache_(std::move(cache)), database_id_(std::move(database_id)) {
  if (!cache_) zelto::panic("the request history collection is built over the engine's request history");
}

runtime::Task<std::expected<engine::ScanReceiverPtr, errors::Error>> RequestHistory::collection_scan(
    const plan::ScanDescriptor&) {
  co_return start_scan(std::make_unique<Producer>(cache_, database_id_));
}

runtime::Task<std::expected<std::vector<value::ScanItem>, errors::Error>> RequestHistory::get_by_id(
    std::vector<types::Value> ids) {
  std::vector<types::Value> rows;
  for (const auto& id : ids) {
    auto uuid = uuid_of(id);
    if (!uuid) continue;
    auto found = cache_->get(uuid_text(*uuid));
    if (found && history_matches(database_id_, *found)) rows.push_back(*found);
  }
  co_return scan_items(std::move(rows));
}

runtime::Task<std::expected<std::uint64_t, errors::Error>> RequestHistory::collection_count(
    const std::optional<zql_shared::ScalarExpr>&) {
  if (!database_id_) co_return cache_->count(std::nullopt);
  // Counted here rather than by the history, so that an entry without a database id is simply
  // not of this database.
  std::uint64_t n = 0;
  const auto entries = cache_->entries();
  for (const auto& [key, document] : entries) {
    if (document && history_matches(database_id_, *document)) ++n;
  }
  co_return n;
}

runtime::Task<std::expected<engine::RemoveOutcome, errors::Error>> RequestHistory::remove(
    std::vector<types::DocumentId> ids, zql_shared::ast::RemoveMode) {
  engine::RemoveOutcome outcome;
  for (auto& id : ids) {
    auto uuid = uuid_of(id.to_value());
    if (!uuid) continue;
    if (cache_->remove(uuid_text(*uuid), wanted_view(database_id_))) outcome.ids.push_back(std::move(id));
  }
  co_return outcome;
}

}  // namespace zelto::zql::datasource::request_history

namespace zelto::zql::datasource::statements {

namespace {

using engine::caches::statement::SharedStatement;

class Producer final : public ScanProducer {
 public:
  Producer(std::shared_ptr<Cache> cache, DatabaseId database_id)
      : cache_(std::move(cache)), database_id_(std::move(database_id)) {}

  runtime::Task<void> produce(DocumentSender& sender) override {
    // The walk itself never waits; the sends do, so they come after it.
    std::vector<std::shared_ptr<SharedStatement>> found;
    cache_->for_each([&](const std::shared_ptr<SharedStatement>& statement) {
      if (matches(database_id_, statement->database_id())) found.push_back(statement);
    });
    for (auto& statement : found) {
      types::Value row = statement->to_value_object();
      statement.reset();
      const bool sent = co_await send_document(sender, std::move(row));
      if (!sent) co_return;
    }
  }

 private:
  std::shared_ptr<Cache> cache_;
  DatabaseId database_id_;
};

// A statement's "_id" is "server:uuid" when the engine has a server id.
std::optional<Uuid> statement_uuid(const types::Value& id) {
  if (auto whole = uuid_of(id)) return whole;
  const std::string* text = id.if_string();
  if (text == nullptr) return std::nullopt;
  const auto colon = text->rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return parse_uuid(std::string_view(*text).substr(colon + 1));
}

}  // namespace

SharedStatements::SharedStatements(std::shared_ptr<Cache> cache, DatabaseId database_id)
    : cache_(std::move(cache)), database_id_(std::move(database_id)) {
  if (!cache_) zelto::panic("the shared statements collection is built over the engine's statement cache");
}

runtime::Task<std::expected<engine::ScanReceiverPtr, errors::Error>> SharedStatements::collection_scan(
    const plan::ScanDescriptor&) {
  co_return start_scan(std::make_unique<Producer>(cache_, database_id_));
}

runtime::Task<std::expected<std::vector<value::ScanItem>, errors::Error>> SharedStatements::get_by_id(
    std::vector<types::Value> ids) {
  std::vector<types::Value> rows;
  for (const auto& id : ids) {
    auto uuid = uuid_of(id);
    if (!uuid) continue;
    auto found = cache_->get(*uuid);
    if (found && matches(database_id_, found->database_id())) rows.push_back(found->to_value_object());
  }
  co_return scan_items(std::move(rows));
}

runtime::Task<std::expected<std::uint64_t, errors::Error>> SharedStatements::collection_count(
    const std::optional<zql_shared::ScalarExpr>&) {
  co_return cache_->count(wanted_view(database_id_));
}

runtime::Task<std::expected<engine::RemoveOutcome, errors::Error>> SharedStatements::remove(
    std::vector<types::DocumentId> ids, zql_shared::ast::RemoveMode) {
  engine::RemoveOutcome outcome;
  for (auto& id : ids) {
    auto uuid = statement_uuid(id.to_value());
    if (!uuid) continue;
    if (cache_->remove(*uuid, wanted_view(database_id_))) outcome.ids.push_back(std::move(id));
  }
  co_return outcome;
}

}  // namespace zelto::zql::datasource::statements
