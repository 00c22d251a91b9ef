/*
 * Takes one statement from borrowed store to engine response. execute borrows the store, settles
 * the target CRDT version, has access build a store access for this statement alone, and hands
 * that with the text to the engine. The access draws on the parts, fixed at construction, and on
 * the subscriptions, which are filled at the first call of access and shared by copies of the
 * object. The borrow has to come first, because both the version and the access are taken from the
 * borrowed store. A failure comes back as the Error alternative of the step that failed: Closed,
 * Store or Statement.
 */
#include "core/session/statements.h"

#include <boost/asio/recycling_allocator.hpp>

#include <mutex>
#include <utility>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "core/store_access/feature_flags.h"
#include "lume_peer_store/tables/store_caches.h"
#include "runtime/once_cell.h"

namespace zelto::core::session {

namespace {

using store_access::CoreAccess;

constexpr std::string_view kFilterPushdown = "zql_enable_filter_pushdown";

}  // namespace

std::string Error::message() const {
  return std::visit([](const auto& e) -> std::string { return e.error.message(); }, get());
}

// Held through a shared pointer, so that const methods and copies of Statements can update it. The
// two parameter fields are written only inside the once call and read after it; the last seen
// value changes later too, hence the atomic.
struct Statements::Subscriptions {
  runtime::OnceFlag subscribed;
  std::optional<configuration::CachedParameter<bool>> filter_pushdown;
  // Starts at false, which is also what push_filters gives without a parameter store, so an
  // instance without one never bumps the plan counter.
  std::atomic<bool> seen_filter_pushdown{false};
  std::shared_ptr<const store_access::FeatureFlagWatch> feature_flags;
  // The session's eviction hook, shared by every statement's access; null for none.
  std::shared_ptr<const store_access::PostEvictHook> post_evict_hook;

  void subscribe(const service_registry::ServiceRegistry& registry) {
    subscribed.call([&] {
      if (registry.try_get<configuration::ParameterStore>()) {
        filter_pushdown.emplace(registry.get<configuration::ParameterStore>()->cached<bool>(kFilterPushdown));
        feature_flags = std::make_shared<const store_access::FeatureFlagWatch>(registry);
      }
    });
  }
  bool push_filters() const { return filter_pushdown && filter_pushdown->get(); }
};

Statements::Statements(std::shared_ptr<const Parts> parts)
    : parts_(std::move(parts)), subscriptions_(std::make_shared<Subscriptions>()) {
  // Wrapped once here, so that an access copies a pointer and not the function. An unset hook
  // leaves the pointer null.
  if (parts_->post_evict_hook) {
    subscriptions_->post_evict_hook = std::make_shared<const store_access::PostEvictHook>(parts_->post_evict_hook);
  }
}

runtime::Task<std::expected<crdt::CRDTVersion, Error>> Statements::target_crdt_version(Store store) {
  // A cached number that names no known version counts as not read yet and leads to the read
  // below.
  if (auto cached = crdt::version_from_number(store.caches().target_version.get())) co_return *cached;
  auto read = co_await CoreAccess::current_target_crdt_version(std::move(store));
  if (!read) co_return std::unexpected(Error(Error::Store{std::move(read.error())}));
  co_return *read;
}

runtime::Task<std::expected<crdt::CRDTVersion, std::unique_ptr<Error>>> Statements::boxed_target_crdt_version(
    Store store) {
  auto read = co_await target_crdt_version(std::move(store));
  if (!read) co_return std::unexpected(std::make_unique<Error>(std::move(read.error())));
  co_return *read;
}

std::shared_ptr<CoreAccess> Statements::access(Store store, crdt::CRDTVersion target_crdt_version,
                                               std::optional<store_access::TransactionRef> transaction,
                                               bool rows_read_as_cbor) const {
  // Has to run before the two uses of the subscriptions below: until then the parameter and the
  // flag watch are empty.
  subscriptions_->subscribe(parts_->registry);
  const bool push_filters = subscriptions_->push_filters();
  // exchange stores the new value and returns the old one in a single step, so of several
  // statements meeting the same change only one bumps the counter. With false stored and the
  // parameter now true, the first exchange returns false and bumps; the next returns true and does
  // not.
  if (subscriptions_->seen_filter_pushdown.exchange(push_filters) != push_filters) {
    parts_->engine->statement_cache()->bump_cache_counter();
  }
  CoreAccess::Options options;
  options.push_filters = push_filters;
  options.explicit_transaction = transaction;
  options.rows_read_as_cbor = rows_read_as_cbor;
  options.app_id = parts_->app_id;
  options.shared_post_evict_hook = subscriptions_->post_evict_hook;
  options.engine = parts_->engine;
  options.feature_flags = subscriptions_->feature_flags;
  // From the thread's recycling cache: every statement makes one and lets it go.
  return std::allocate_shared<CoreAccess>(boost::asio::recycling_allocator<CoreAccess>(), std::move(store),
                                         parts_->registry, target_crdt_version, std::move(options));
}

runtime::Task<std::expected<Response, Error>> Statements::execute(
    std::string text, std::optional<Arguments> arguments,
    std::optional<store_access::TransactionRef> transaction, bool rows_read_as_cbor,
    ArgumentDocuments documents) const {
  // Held until the statement is done: closing the instance waits for it.
  auto store = parts_->store->try_borrow_to(kExecuteAction);
  if (!store) co_return std::unexpected(Error(Error::Closed{store.error()}));
  // Known once read: the wait, and the room its failure takes, only until then.
  auto version = crdt::version_from_number((**store).caches().target_version.get());
  if (!version) {
    auto read = co_await boxed_target_crdt_version(**store);
    if (!read) co_return std::unexpected(std::move(*read.error()));
    version = *read;
  }
  auto statement_access = access(**store, *version, transaction, rows_read_as_cbor);
  // Handed over before the access is moved into the engine call, after which this function no
  // longer holds it.
  if (!documents.empty()) statement_access->hold_argument_documents(std::move(documents));
  std::optional<zql::request::RequestParent> no_parent;
  const bool limit = false;
  auto outcome = co_await parts_->engine->execute(std::move(statement_access), std::move(text), std::move(arguments),
                                                 zql::engine::kRequestTypeSdk, std::move(no_parent), limit);
  if (!outcome) co_return std::unexpected(Error(Error::Statement{std::move(outcome.error())}));
  co_return std::move(*outcome);
}

}  // namespace zelto::core::session
