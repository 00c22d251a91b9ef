// A store access made up in memory for planner tests: datasources with collections whose
// descriptor answers, indexes, count and scan path a test sets, and errors it can inject.
// Collections a test did not add answer with the defaults (filters pushed, not remote, indexable,
// no indexes). The datasource "default" always exists.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/value/value.h"
#include "zql/engine/collection_access.h"
#include "zql/engine/collection_descriptor.h"
#include "zql/engine/store_access.h"
#include "zql/resolver/collection.h"
#include "zql_shared/eval_error.h"
#include "zql_shared/index.h"

namespace zelto::zql::engine::testing {

// Held by shared pointer, so a change made to an added collection also reaches the descriptors and
// accesses already handed out for it.
struct FakeCollection {
  bool push_filters = true;
  bool coalesce_remote = false;
  // Without it the access has no indexer.
  bool indexable = true;
  // Answered by list_indexes in this order, after filtering by the paths asked for.
  std::vector<zql_shared::IndexDescriptor> indexes;
  std::uint64_t count = 0;
  // What explain answers for any scan.
  types::Value path;
  // Failures of collection_descriptor, collection_access and list_indexes.
  std::optional<zql_shared::EvalError> descriptor_error;
  // Lets collection_access fail while collection_descriptor still succeeds, so a test can reach
  // the later step.
  std::optional<zql_shared::EvalError> access_error;
  std::optional<zql_shared::EvalError> list_indexes_error;
};

// Calls the collections received, for tests that check what planning asked of the store.
struct FakeCalls {
  // Calls are counted before injected errors are looked at, so failed ones count as well. The
  // counters are atomic because calls may come from several threads.
  std::atomic<std::uint64_t> descriptors{0};
  std::atomic<std::uint64_t> accesses{0};
  std::atomic<std::uint64_t> explains{0};
  std::atomic<std::uint64_t> list_indexes{0};
  std::atomic<std::uint64_t> counts{0};
};

// Carries the collection's name, by which the datasource finds the settings again when asked for
// the access.
class FakeCollectionDescriptor final : public CollectionDescriptor {
 public:
  FakeCollectionDescriptor(std::string datasource, std::string name, std::shared_ptr<const FakeCollection> settings)
      : datasource_(std::move(datasource)), name_(std::move(name)), settings_(std::move(settings)) {}

  // Read through the shared settings at each call, not copied when the descriptor is made.
  bool push_filters() const override { return settings_->push_filters; }
  bool coalesce_remote() const override { return settings_->coalesce_remote; }

  const std::string& datasource() const noexcept { return datasource_; }
  const std::string& name() const noexcept { return name_; }
  const FakeCollection& settings() const noexcept { return *settings_; }

 private:
  std::string datasource_;
  std::string name_;
  std::shared_ptr<const FakeCollection> settings_;
};

class FakeIndexer final : public Indexer {
 public:
  FakeIndexer(std::shared_ptr<const FakeCollection> settings, std::shared_ptr<FakeCalls> calls)
      : settings_(std::move(settings)), calls_(std::move(calls)) {}

  // Returns the indexes that have at least one key among `paths`; an empty `paths` asks for all of
  // them.
  runtime::Task<std::expected<std::vector<zql_shared::IndexDescriptor>, zql_shared::EvalError>> list_indexes(
      std::vector<zql_shared::IndexPath> paths) override {
    ++calls_->list_indexes;
    if (settings_->list_indexes_error) co_return std::unexpected(*settings_->list_indexes_error);
    std::vector<zql_shared::IndexDescriptor> out;
    for (const auto& index : settings_->indexes) {
      // An index on keys a and b is wanted for the paths {b, c} because b matches, but not for {c}
      // alone. An index without keys is returned only when `paths` is empty.
      bool wanted = paths.empty() || std::ranges::any_of(index.keys, [&](const zql_shared::IndexKey& k) {
                      return std::ranges::find(paths, k.key) != paths.end();
                    });
      if (wanted) out.push_back(index);
    }
    co_return out;
  }

 private:
  std::shared_ptr<const FakeCollection> settings_;
  std::shared_ptr<FakeCalls> calls_;
};

// Answers from the settings alone: the scan passed to explain and the filter passed to
// collection_count are ignored.
class FakeCollectionAccess final : public CollectionAccess {
 public:
  FakeCollectionAccess(std::shared_ptr<const FakeCollection> settings, std::shared_ptr<FakeCalls> calls)
      : settings_(std::move(settings)), calls_(std::move(calls)) {}

  runtime::Task<types::Value> explain(const plan::ScanDescriptor&) override {
    ++calls_->explains;
    co_return settings_->path;
  }
  std::unique_ptr<Indexer> indexer() override {
    // A null indexer is how a collection that cannot be indexed shows itself; it differs from an
    // indexer that lists no indexes.
    if (!settings_->indexable) return nullptr;
    // Each call makes a new indexer, but they share the settings and the counters.
    return std::make_unique<FakeIndexer>(settings_, calls_);
  }
  runtime::Task<types::Value> collection_count(const std::optional<zql_shared::ScalarExpr>&) override {
    ++calls_->counts;
    // The same number whatever the filter, so a test that expects a filtered count must set that
    // count itself.
    co_return types::Value::u64(settings_->count);
  }

 private:
  std::shared_ptr<const FakeCollection> settings_;
  std::shared_ptr<FakeCalls> calls_;
};

// Maps collection names to settings and makes descriptors and accesses on request, each holding
// its own share of what it needs.
class FakeDatasource final : public Datasource {
 public:
  FakeDatasource(std::string name, std::shared_ptr<FakeCalls> calls) : name_(std::move(name)), calls_(std::move(calls)) {}

  // The settings of a collection, added with the defaults on first use.
  FakeCollection& collection(const std::string& name) {
    // operator[] inserts an empty slot for a new name, which the next line fills. The returned
    // reference stays good as more collections are added, since the settings live on the heap and
    // are not removed from the map.
    auto& slot = collections_[name];
    if (!slot) slot = std::make_shared<FakeCollection>();
    return *slot;
  }

  std::expected<std::shared_ptr<const CollectionDescriptor>, zql_shared::EvalError> collection_descriptor(
      const resolver::collection::Collection& collection) const override {
    // Can be counted in a const method because the counters sit behind a pointer.
    ++calls_->descriptors;
    auto settings = settings_of(collection.name);
    // Checked before the settings are moved into the descriptor below.
    if (settings->descriptor_error) return std::unexpected(*settings->descriptor_error);
    return std::make_shared<const FakeCollectionDescriptor>(name_, collection.name, std::move(settings));
  }

  std::expected<std::shared_ptr<CollectionAccess>, zql_shared::EvalError> collection_access(
      const std::shared_ptr<const CollectionDescriptor>& descriptor) const override {
    ++calls_->accesses;
    // The cast gives null both for a null descriptor and for one of another type, so either ends
    // in the internal error instead of a crash.
    const auto* fake = dynamic_cast<const FakeCollectionDescriptor*>(descriptor.get());
    if (fake == nullptr) {
      return std::unexpected(zql_shared::EvalError::internal_execution_error("not a descriptor of this datasource"));
    }
    // Looked up by name again, not taken from the descriptor, so a collection added after its
    // descriptor was made is seen with its own settings here.
    auto settings = settings_of(fake->name());
    if (settings->access_error) return std::unexpected(*settings->access_error);
    return std::make_shared<FakeCollectionAccess>(std::move(settings), calls_);
  }

 private:
  // Does not add the collection, unlike collection(). An unknown name gets fresh defaults on each
  // call, so adding that collection later does not change descriptors already made.
  std::shared_ptr<const FakeCollection> settings_of(const std::string& name) const {
    auto it = collections_.find(name);
    if (it != collections_.end()) return it->second;
    return std::make_shared<const FakeCollection>();
  }

  std::string name_;
  std::shared_ptr<FakeCalls> calls_;
  std::map<std::string, std::shared_ptr<FakeCollection>, std::less<>> collections_;
};

class FakeStoreAccess final : public StoreAccess {
 public:
  // Both flag words start out equal; they differ only after set_current_feature_flags().
  explicit FakeStoreAccess(FeatureFlags flags = FeatureFlags(FeatureFlags::kLenientTypes | FeatureFlags::kJoins))
      : flags_(flags), current_flags_(flags) {
    // Members with initializers are ready before the constructor body runs, so `calls_` already
    // exists when the datasource takes its share of it.
    add_datasource("default");
  }

  // Returns the existing datasource if the name is known, with its collections untouched. The
  // datasources share one set of counters, so calls() gives totals across them.
  FakeDatasource& add_datasource(const std::string& name) {
    auto& slot = datasources_[name];
    if (!slot) slot = std::make_shared<FakeDatasource>(name, calls_);
    return *slot;
  }
  // The settings of a collection of a datasource, both added on first use.
  FakeCollection& collection(const std::string& datasource, const std::string& name) {
    return add_datasource(datasource).collection(name);
  }
  FakeCollection& collection(const std::string& name) { return collection("default", name); }
  // An index on a collection (its collection name is set to the collection's).
  void add_index(const std::string& datasource, const std::string& name, zql_shared::IndexDescriptor index) {
    // Overwrites whatever collection name the index came with, so it cannot disagree with the
    // collection it is listed under.
    index.collection = name;
    collection(datasource, name).indexes.push_back(std::move(index));
  }

  void set_remote_nodes(std::vector<std::string> nodes) { remote_nodes_ = std::move(nodes); }
  // Sets both words, so it also undoes an earlier set_current_feature_flags(); call that one
  // second to make them differ.
  void set_feature_flags(FeatureFlags flags) { flags_ = current_flags_ = flags; }
  // Flags that changed since the store access was made.
  void set_current_feature_flags(FeatureFlags flags) { current_flags_ = flags; }
  void set_live_query_observer(bool observer) { observer_ = observer; }

  const FakeCalls& calls() const noexcept { return *calls_; }

  std::shared_ptr<const Datasource> datasource(std::string_view name) const override {
    auto it = datasources_.find(name);
    // A lookup does not create a datasource, so an unknown name leads to the missing-datasource
    // error in to_collection_access().
    if (it == datasources_.end()) return nullptr;
    return it->second;
  }
  runtime::Task<std::vector<std::string>> remote_nodes() const override { co_return remote_nodes_; }
  FeatureFlags feature_flags() const override { return flags_; }
  FeatureFlags current_feature_flags() const override { return current_flags_; }
  bool is_live_query_observer() const override { return observer_; }

 private:
  FeatureFlags flags_;
  FeatureFlags current_flags_;
  bool observer_ = false;
  std::vector<std::string> remote_nodes_;
  // Shared with the datasources, accesses and indexers, so any of them can still count after this
  // object is gone.
  std::shared_ptr<FakeCalls> calls_ = std::make_shared<FakeCalls>();
  // The transparent comparator std::less<> lets datasource() search with a string_view without
  // building a string.
  std::map<std::string, std::shared_ptr<FakeDatasource>, std::less<>> datasources_;
};

}  // namespace zelto::zql::engine::testing
