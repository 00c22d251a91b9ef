#include "zql/access/store_access.h"

#include "logging/log.h"
#include "zql/access/collection_access.h"
#include "zql/resolver/records/statement.h"

namespace zelto::zql::access {

namespace {

constexpr std::string_view kTarget = "zql::engine::store_access";

// A store access that takes no such statement ends the request with this error.
StoreError not_supported(std::string_view what) { return StoreError(errors::Error::unimplemented(what)); }

}  // namespace

TransactionNeed transaction_need(const resolver::Statement& statement) noexcept {
  using namespace resolver;
  if (statement.get_if<modification::Insert>() || statement.get_if<modification::Update>() ||
      statement.get_if<ExecuteFunction>()) {
    return TransactionNeed::Mutation;
  }
  // The system datasource's collections are not stored documents.
  if (const auto* remove = statement.get_if<modification::Remove>()) {
    return remove->collection.datasource == "system" ? TransactionNeed::Read : TransactionNeed::Removal;
  }
  if (statement.get_if<system_parameter::AlterSystem>()) return TransactionNeed::SystemParameters;
  if (statement.get_if<index::CreateIndex>() || statement.get_if<index::DropIndex>()) {
    return TransactionNeed::IndexDefinition;
  }
  if (const auto* advise = statement.get_if<Statement::Advise>()) {
    return advise->flag ? TransactionNeed::IndexDefinition : TransactionNeed::Read;
  }
  return TransactionNeed::Read;
}

runtime::Task<std::vector<std::string>> StoreAccess::remote_nodes() const { co_return std::vector<std::string>{}; }

std::vector<std::string> StoreAccess::datasources() const {
  std::vector<std::string> names{"default"};
  if (datasource("system")) names.emplace_back("system");
  return names;
}

std::shared_ptr<const std::string> StoreAccess::request_app_id() const {
  static const auto empty = std::make_shared<const std::string>();
  return empty;
}

std::expected<void, StoreError> StoreAccess::check(const resolver::Statement&) const { return {}; }

runtime::Task<std::expected<void, StoreError>> StoreAccess::open(TransactionNeed) {
  co_return std::expected<void, StoreError>{};
}

runtime::Task<std::expected<TransactionOutcome, StoreError>> StoreAccess::close(bool) {
  co_return TransactionOutcome::ended();
}

runtime::Task<std::expected<std::vector<value::Item>, StoreError>> StoreAccess::show(const resolver::Show&) {
  co_return std::unexpected(not_supported("SHOW"));
}

runtime::Task<std::expected<std::vector<value::Item>, StoreError>> StoreAccess::alter_system(
    const resolver::system_parameter::AlterSystem&) {
  co_return std::unexpected(not_supported("ALTER SYSTEM"));
}

runtime::Task<std::expected<std::vector<types::DocumentId>, StoreError>> StoreAccess::insert(
    const resolver::modification::Insert&) {
  co_return std::unexpected(not_supported("INSERT"));
}

runtime::Task<std::expected<std::vector<types::DocumentId>, StoreError>> StoreAccess::update(
    const resolver::modification::Update&, const Arguments&) {
  co_return std::unexpected(not_supported("UPDATE"));
}

runtime::Task<std::expected<std::vector<types::DocumentId>, StoreError>> StoreAccess::remove(
    const resolver::modification::Remove&) {
  co_return std::unexpected(not_supported("DELETE"));
}

void StoreAccess::log_fmt(std::string_view message) const {
  ZLOG_INFO(kTarget, "store access", logging::field("what", std::string(message)));
}

std::expected<std::shared_ptr<CollectionAccess>, zql_shared::EvalError> StoreAccess::collection_access(
    std::string_view datasource, const std::shared_ptr<const CollectionDescriptor>& descriptor) const {
  auto source = this->datasource(datasource);
  if (!source) return std::unexpected(zql_shared::EvalError::missing_datasource(std::string(datasource)));
  return source->collection_access(descriptor);
}

std::expected<std::shared_ptr<CollectionAccess>, zql_shared::EvalError> to_collection_access(
    const StoreAccess& store_access, std::string_view datasource,
    const std::shared_ptr<const CollectionDescriptor>& descriptor) {
  return store_access.collection_access(datasource, descriptor);
}

}  // namespace zelto::zql::access
