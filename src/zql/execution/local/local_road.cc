#include "zql/execution/local/local_road.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/recycling_allocator.hpp>
#include <boost/container/small_vector.hpp>

#include "cbor/writer.h"
#include "crdt/document/zql_row.h"
#include "crdt/read/doc_read.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "zql/access/argument_nodes.h"
#include "zql/access/collection_access.h"
#include "zql/access/planned_span.h"
#include "zql/access/store_access.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/modification/insert.h"
#include "zql/execution/modification/remove.h"
#include "zql/execution/relational/collecting/group_by.h"
#include "zql/execution/relational/collecting/sort.h"
#include "zql/execution/relational/joins/value_scan.h"
#include "zql/execution/relational/streaming/distinct.h"
#include "zql/execution/relational/streaming/projection.h"
#include "zql/execution/relational/streaming/run_loop.h"
#include "zql/execution/scan/dedup_set.h"
#include "zql/execution/scan/index_scan.h"
#include "zql/execution/scan/scan_support.h"
#include "zql/expression/analysis.h"
#include "zql/expression/async_expression.h"
#include "zql/plan/relational/distinct.h"
#include "zql/plan/relational/filter.h"
#include "zql/plan/relational/group_by.h"
#include "zql/plan/relational/final_projection.h"
#include "zql/plan/scan/fetch.h"
#include "zql/plan/scan/id_scan.h"
#include "zql/plan/scan/index_scan.h"
#include "zql/plan/modification/insert.h"
#include "zql/plan/relational/limit.h"
#include "zql/plan/relational/nl_join.h"
#include "zql/plan/relational/offset.h"
#include "zql/plan/plan_operator.h"
#include "zql/plan/relational/projection.h"
#include "zql/plan/relational/raw_projection.h"
#include "zql/plan/modification/remove.h"
#include "zql/plan/scan/scan.h"
#include "zql/plan/sequence.h"
#include "zql/plan/relational/sort.h"
#include "zql/plan/scan/union_scan.h"
#include "zql/plan/modification/update.h"
#include "zql/plan/relational/value_scan.h"
#include "zql/request/request.h"
#include "zql/execution/modification/update.h"
#include "zql/resolver/binding/collection_resolve.h"
#include "zql/resolver/records/parsed.h"
#include "zql_shared/eval_error.h"
#include "zql_shared/eval_visitor.h"
#include "zql_shared/scalar_expr/subexpr.h"

namespace zelto::zql::execution::local {

using value::Item;
using zql_shared::ScalarExpr;

namespace {

bool direct(const ScalarExpr& expr) { return !async_expression::contains_async_function(expr); }

// The access of the collection a node reads or writes, when it reads locally; none otherwise.
std::shared_ptr<access::CollectionAccess> local_collection(const access::StoreAccess& store_access,
                                                           const std::string& datasource,
                                                           const plan::DescriptorPtr& descriptor) {
  if (!descriptor) return nullptr;
  auto access = access::to_collection_access(store_access, datasource, descriptor);
  if (!access || !*access || !(*access)->reads_locally()) return nullptr;
  return std::move(*access);
}

async_expression::EvalResult evaluate(const ScalarExpr& expr, const Item& row, const ExecutionContext& context) {
  const auto& eval_context = context.eval_context();
  if (!eval_context) zelto::panic("execution context set before ZQL execution");
  return async_expression::detail::evaluate_direct(expr, async_expression::document_of(row), eval_context);
}

// A row the scan reads in place, as the stages that screen rows test it: the stored document,
// borrowed for the call, read where it lies. A path into one of its fields is answered from the
// document alone, and so is the row id; the row itself is built only for anything else a test
// asks (the whole row, the "_id" under the alias), so a row the tests pass over costs no row: no parts
// vector, no copies of its id and type definition, no moves of its document. What it answers is
// what the row answers.
class ScreenedRow final : public zql_shared::EvalDocument<zql_shared::EvalError> {
 public:
  ScreenedRow(value::ScanItem::Document& document, const std::string& alias) : document_(document), alias_(alias) {}

  // The row's id is its document's (a sort with a LIMIT asks it, as its last key, of a row that
  // ties with its worst).
  std::expected<types::EvalValue<types::Value>, zql_shared::EvalError> get_document_id() const override {
    return types::EvalValue<types::Value>(id_value());
  }
  types::Value id_value() const {
    if (row_) return row_->id_as_value();
    const types::DocumentId& id = document_.id;
    return id.bytes().empty() ? types::Value::null() : id.to_value();
  }
  std::expected<types::EvalValue<types::Value>, zql_shared::EvalError> materialize_crdt_path(
      std::span<const zql_shared::CrdtPathSegment> path, zql_shared::CrdtMapRef declared,
      zql_shared::OnUnknownType rule) const override {
    if (!row_ && path.size() >= 2 && path.front().key == alias_ && alias_ != value::kUnnested &&
        path[1].key != value::kIdField) {
      // As the row's one part, a stored document, answers for a path below it.
      auto found = crdt::document::materialize_crdt_path(document_.document, path.subspan(1), declared, document_.rule);
      if (!found) return std::unexpected(zql_shared::EvalError::internal_bad_traversal(found.error().message()));
      return std::move(*found);
    }
    return value::ItemEvalDocument(row()).materialize_crdt_path(path, declared, rule);
  }

  // The row, built from the document at the first call; the document is then read through it.
  const Item& row() const {
    if (!row_) {
      row_.emplace(Item::new_from_document(document_.id, alias_, std::move(document_.document), document_.def,
                                           document_.rule));
    }
    return *row_;
  }

 private:
  value::ScanItem::Document& document_;
  const std::string& alias_;
  mutable std::optional<Item> row_;
};

async_expression::EvalResult evaluate(const ScalarExpr& expr, const ScreenedRow& row, const ExecutionContext& context) {
  const auto& eval_context = context.eval_context();
  if (!eval_context) zelto::panic("execution context set before ZQL execution");
  zql_shared::EvalVisitor<zql_shared::EvalError, ScreenedRow> visitor(row, eval_context.get());
  if (auto r = visitor.visit(expr); !r) return std::unexpected(std::move(r.error()));
  return visitor.consume();
}

// The first swallowed failure of a request is logged, as the operators do.
void note_failure(ExecutionContext& context, request::OpProfileData& profile, std::string_view what,
                  std::string_view op, const Error& error) {
  profile.evaluation_errors.fetch_add(1, std::memory_order_relaxed);
  if (context.note_swallowed_error()) {
    ZLOG_WARN(relational::kRelationalTarget, std::string(what), logging::field("operator", std::string(op)),
              logging::field("error", zql::errors::log_text(error)));
  }
}

// Whether the condition holds for the row; a failure to evaluate it counts as not holding, and is
// noted with `what` for operator `op`.
bool holds(const ScalarExpr& condition, const Item& row, ExecutionContext& context, request::OpProfileData& profile,
           std::string_view what, std::string_view op) {
  auto result = evaluate(condition, row, context);
  if (!result) {
    note_failure(context, profile, what, op, Error(std::move(result.error())));
    return false;
  }
  const types::Value* v = result->get();
  return v != nullptr && v->if_bool() != nullptr && *v->if_bool();
}

// A write's failure, as its operator reports it.
Error write_failed(std::string_view what, std::string_view message) {
  return Error(zql_shared::EvalError::internal_execution_error(std::string(what) + std::string(message)));
}

// A local plan is built on the caller's thread and dropped when its run ends, unless its statement
// keeps it for the next run: its parts take their blocks from the thread's recycling cache, as the
// runtime's task states and wait nodes do, instead of asking the allocator again each time.
using PartAllocator = boost::asio::recycling_allocator<std::byte>;

}  // namespace

// One step of the chain. `push` hands a row on and answers whether more rows are wanted; `finish`
// tells the stage its input has ended.
class Stage {
 public:
  Stage() = default;
  virtual ~Stage() = default;

  static void* operator new(std::size_t n) { return PartAllocator().allocate(n); }
  static void operator delete(void* p, std::size_t n) noexcept {
    PartAllocator().deallocate(static_cast<std::byte*>(p), n);
  }

  void bind(std::shared_ptr<request::OpProfileData> profile) { profile_ = std::move(profile); }

  // Whether a kept plan may run the stage again for another request (rearm): it keeps nothing from
  // one run to the next but what rearm sets afresh. A stage that gathers rows or writes does not.
  virtual bool rearmable() const { return false; }
  // Readies the stage for a run in `context`, whose rows end in `rows`.
  void rearm_for(ExecutionContext& context, std::vector<Item>& rows) {
    screened_in_ = 0;
    screened_out_ = 0;
    rearm(context, rows);
  }

  bool push(Item&& row) {
    count_in();
    return take(std::move(row));
  }
  // A row the caller keeps and reuses after the call (a join's row record): a stage that only
  // tests it or builds another row from it reads it where it is; any other copies it.
  virtual bool push_lent(const Item& row) { return push(Item(row)); }
  // An INSERT's literal document (an object), offered where it lies rather than as a row holding
  // a copy of it: whether more rows are wanted; none when the stage takes rows only, and the
  // document then goes as its row.
  virtual std::optional<bool> push_literal_document(const types::Value& document) {
    (void)document;
    return std::nullopt;
  }
  // The same for a document the plan gives up: the stage may take its values over.
  virtual std::optional<bool> take_literal_document(types::Value& document) { return push_literal_document(document); }
  // The same for a document held as the CBOR bytes of its object (ValueScanOperator::bytes), which
  // outlive the statement's write.
  virtual std::optional<bool> push_literal_bytes(const types::CheckedObject& object) {
    (void)object;
    return std::nullopt;
  }
  // Whether push_lent, here and in the stages it lends the row on to, reads the row only during
  // the call and keeps no part of it: then a lent row may borrow storage's bytes.
  virtual bool lent_rows_stay() const { return false; }
  virtual void finish() {
    if (next_ != nullptr) next_->finish();
  }
  // The store call of a stage that writes, once its input has ended.
  virtual runtime::Task<std::expected<void, Error>> settle() { co_return std::expected<void, Error>{}; }

  // A row the scan reads in place, asked before it is owned: the stage its owned form is to be
  // pushed into (with push_screened), or null when the row has done all it could (the stages
  // that tested it counted it). A stage that tests rows tests it and, when it passes, asks the
  // next stage; any other stage is where the owned row goes. A test that fails to evaluate here
  // leaves the row to this stage's ordinary push, which evaluates it again on the checked row and
  // notes the failure, as for every other row.
  virtual Stage* screen(const ScreenedRow& row) {
    (void)row;
    return this;
  }
  // Whether a row that reaches this stage goes on to the plan's rows unread and unchanged but for
  // its final projection, which unnests `alias` (a SELECT *'s): then a written row, which has
  // no parts to read, may stand for the row of the document (value::Item::new_written).
  virtual bool passes_whole(std::string_view alias) const {
    (void)alias;
    return false;
  }
  // Whether screen() tests rows.
  virtual bool screens() const { return false; }
  // The owned form of the row the last screen() sent here.
  virtual bool push_screened(Item&& row) { return push(std::move(row)); }
  // The row the last screen() sent here could not be owned (its stored bytes failed the checks).
  virtual void forget_screened() {}

  Stage* next_ = nullptr;

 protected:
  virtual bool take(Item&& row) = 0;
  bool pass(Item&& row) {
    count_out();
    return next_->push(std::move(row));
  }
  bool pass_lent(const Item& row) {
    count_out();
    return next_->push_lent(row);
  }
  void count_in() {
    if (profile_) profile_->documents_in.fetch_add(1, std::memory_order_relaxed);
  }
  void count_out() {
    if (profile_) profile_->documents_out.fetch_add(1, std::memory_order_relaxed);
  }
  request::OpProfileData& profile() { return *profile_; }
  // The stage's own part of rearm_for.
  virtual void rearm(ExecutionContext& context, std::vector<Item>& rows) {
    (void)context;
    (void)rows;
  }
  // The rows screen() tests are counted here and added to the shared profile once, when the
  // scan's read ends (settle_screened_counts), not for every row.
  void count_screened_in() { ++screened_in_; }
  void count_screened_out() { ++screened_out_; }

 public:
  // Adds the counts of screened rows to the profiles, here and in the stages after this one.
  void settle_screened_counts() {
    for (Stage* s = this; s != nullptr; s = s->next_) {
      if (s->profile_) {
        s->profile_->documents_in.fetch_add(s->screened_in_, std::memory_order_relaxed);
        s->profile_->documents_out.fetch_add(s->screened_out_, std::memory_order_relaxed);
      }
      s->screened_in_ = 0;
      s->screened_out_ = 0;
    }
  }

 private:
  std::shared_ptr<request::OpProfileData> profile_;
  std::uint64_t screened_in_ = 0;
  std::uint64_t screened_out_ = 0;
};

namespace {

class Collect final : public Stage {
 public:
  // The rows belong to the plan, which outlives its stages' work.
  explicit Collect(std::vector<Item>& rows) : rows_(&rows) {}
  void finish() override {}
  bool rearmable() const override { return true; }
  bool passes_whole(std::string_view alias) const override { return alias == value::kUnnested; }
  void rearm(ExecutionContext& context, std::vector<Item>& rows) override {
    (void)context;
    rows_ = &rows;
  }

 protected:
  bool take(Item&& row) override {
    rows_->push_back(std::move(row));
    return true;
  }

 private:
  std::vector<Item>* rows_;
};

class Filter final : public Stage {
 public:
  // With `settled`, the scan before the filter says, for each of its reads, whether every row it
  // hands on is known to satisfy the condition.
  Filter(const plan::filter::FilterOperator& node, ExecutionContext& context, const bool* settled = nullptr)
      : node_(node), context_(&context), settled_(settled) {}

  // `settled` points into the plan's own source, which is kept with it.
  bool rearmable() const override { return true; }
  void rearm(ExecutionContext& context, std::vector<Item>& rows) override {
    (void)rows;
    context_ = &context;
  }

  Stage* screen(const ScreenedRow& row) override {
    auto result = evaluate(node_.condition, row, *context_);
    if (!result) return this;
    count_screened_in();
    const types::Value* v = result->get();
    if (v == nullptr || v->if_bool() == nullptr || !*v->if_bool()) return nullptr;
    count_screened_out();
    return next_->screen(row);
  }
  bool screens() const override { return true; }
  // Only a filter its scan settles: the scan hands written rows only on reads that settle it.
  bool passes_whole(std::string_view alias) const override {
    return settled_ != nullptr && next_ != nullptr && next_->passes_whole(alias);
  }
  bool push_lent(const Item& row) override {
    count_in();
    return !wanted(row) || pass_lent(row);
  }
  bool lent_rows_stay() const override { return next_ != nullptr && next_->lent_rows_stay(); }

 protected:
  bool take(Item&& row) override { return !wanted(row) || pass(std::move(row)); }

 private:
  bool wanted(const Item& row) {
    if (settled_ != nullptr && *settled_) return true;
    return holds(node_.condition, row, *context_, profile(), "filter condition failed to evaluate; the row is dropped",
                 "filter");
  }

  const plan::filter::FilterOperator& node_;
  ExecutionContext* context_;
  const bool* settled_;
};

class Projection final : public Stage {
 public:
  Projection(const plan::projection::ProjectionOperator& node, ExecutionContext& context)
      : node_(node), context_(&context) {}

  bool rearmable() const override { return true; }
  void rearm(ExecutionContext& context, std::vector<Item>& rows) override {
    (void)rows;
    context_ = &context;
    lent_results_.clear();
    for (auto& kept : outer_values_) kept.reset();
  }

  // Right after a join whose inner rows are its outer row with the inner document added: an
  // element that reads a field of an outer source has one value for all the inner rows of an
  // outer row, so it is evaluated once for each outer row (`outer_row` counts them) and copied
  // for the others.
  void reuse_outer_values(const std::uint64_t& outer_row, std::string_view inner_alias) {
    if (inner_alias.empty() || inner_alias == value::kUnnested) return;
    outer_values_.assign(node_.projections.size(), std::nullopt);
    kept_for_.assign(node_.projections.size(), 0);
    reusable_.clear();
    bool any = false;
    for (std::size_t i = 0; i < node_.projections.size(); ++i) {
      const auto* field = node_.projections[i].expr.get_if<ScalarExpr::MaterializeCrdt>();
      reusable_.push_back(field != nullptr && !field->collection.empty() && field->collection != inner_alias);
      any = any || reusable_.back();
    }
    if (any) {
      outer_row_ = &outer_row;
    } else {
      outer_values_.clear();
      kept_for_.clear();
      reusable_.clear();
    }
  }

  bool push_lent(const Item& row) override {
    count_in();
    for (std::size_t i = 0; i < node_.projections.size(); ++i) lent_results_.push_back(element(i, row));
    return pass(relational::project_lent_row(node_, row, lent_results_, *context_, profile()));
  }
  // The row built from a lent one is a row of its own; only a kept input copies the lent row.
  bool lent_rows_stay() const override { return !node_.keep_input; }

 protected:
  bool take(Item&& row) override {
    auto results = results_of(row);
    return pass(relational::project_row(node_, std::move(row), std::move(results), *context_, profile()));
  }

 private:
  // The results of a lent row's elements, the vector kept from row to row.
  std::vector<async_expression::EvalResult> lent_results_;
  std::vector<async_expression::EvalResult> results_of(const Item& row) {
    std::vector<async_expression::EvalResult> results;
    results.reserve(node_.projections.size());
    for (std::size_t i = 0; i < node_.projections.size(); ++i) results.push_back(element(i, row));
    return results;
  }

  // The result of element `i` for `row`: a reusable element's result is kept (owned, since a
  // borrowed value lies in a row that goes) for the outer row it was evaluated for.
  async_expression::EvalResult element(std::size_t i, const Item& row) {
    const ScalarExpr& expr = node_.projections[i].expr;
    if (outer_row_ == nullptr || !reusable_[i]) return evaluate(expr, row, *context_);
    auto& kept = outer_values_[i];
    if (!kept || kept_for_[i] != *outer_row_) {
      auto result = evaluate(expr, row, *context_);
      if (result && result->is_borrowed()) result = result->to_owned();
      kept = std::move(result);
      kept_for_[i] = *outer_row_;
    }
    return *kept;
  }

  const plan::projection::ProjectionOperator& node_;
  ExecutionContext* context_;
  // Set by reuse_outer_values: the join's count of outer rows, which elements are kept for an
  // outer row, and their results with the outer row each was evaluated for.
  const std::uint64_t* outer_row_ = nullptr;
  std::vector<bool> reusable_;
  std::vector<std::optional<async_expression::EvalResult>> outer_values_;
  std::vector<std::uint64_t> kept_for_;
};

class RawProjection final : public Stage {
 public:
  RawProjection(const plan::raw_projection::RawProjectionOperator& node, ExecutionContext& context)
      : node_(node), context_(&context) {}

  bool rearmable() const override { return true; }
  void rearm(ExecutionContext& context, std::vector<Item>& rows) override {
    (void)rows;
    context_ = &context;
  }

 protected:
  bool take(Item&& row) override {
    auto result = evaluate(node_.expression, row, *context_);
    if (!result) {
      note_failure(*context_, profile(), "RAW projection failed to evaluate; the row is dropped", "raw_projection",
                   Error(std::move(result.error())));
      return true;
    }
    auto evaluated = std::move(*result).into_eval_value();
    types::Value* v = evaluated.get();
    types::Value::Object* object = v == nullptr ? nullptr : v->if_object();
    if (object == nullptr) return true;
    return pass(Item::from_object_with_id(row.id(), std::move(*object)));
  }

 private:
  const plan::raw_projection::RawProjectionOperator& node_;
  ExecutionContext* context_;
};

class Limit final : public Stage {
 public:
  explicit Limit(std::uint64_t limit) : limit_(limit) {}
  bool rearmable() const override { return true; }
  bool passes_whole(std::string_view alias) const override { return next_ != nullptr && next_->passes_whole(alias); }
  void rearm(ExecutionContext& context, std::vector<Item>& rows) override {
    (void)context;
    (void)rows;
    rows_ = 0;
  }

 protected:
  bool take(Item&& row) override {
    if (rows_ >= limit_) return false;
    ++rows_;
    const bool more = pass(std::move(row));
    // The last row that may go out ends the reading: nothing after it would.
    return more && rows_ < limit_;
  }

 private:
  std::uint64_t limit_;
  std::uint64_t rows_ = 0;
};

class Offset final : public Stage {
 public:
  explicit Offset(std::uint64_t offset) : offset_(offset) {}
  bool rearmable() const override { return true; }
  bool passes_whole(std::string_view alias) const override { return next_ != nullptr && next_->passes_whole(alias); }
  void rearm(ExecutionContext& context, std::vector<Item>& rows) override {
    (void)context;
    (void)rows;
    rows_ = 0;
  }

 protected:
  bool take(Item&& row) override {
    if (rows_ < offset_) {
      ++rows_;
      return true;
    }
    return pass(std::move(row));
  }

 private:
  std::uint64_t offset_;
  std::uint64_t rows_ = 0;
};

class FinalProjection final : public Stage {
 public:
  explicit FinalProjection(const plan::final_projection::FinalProjectionOperator& node) {
    if (node.part) target_ = node.part->empty() ? std::string(relational::kProjectionField) : *node.part;
  }
  bool rearmable() const override { return true; }
  // A written row has no part to unnest and leaves as it came, which is what the unnested row of
  // its document writes.
  bool passes_whole(std::string_view alias) const override {
    return target_ && *target_ == alias && alias != value::kUnnested && next_ != nullptr &&
           next_->passes_whole(value::kUnnested);
  }

 protected:
  bool take(Item&& row) override {
    if (target_) {
      // A row without the field leaves as it came, auxiliary fields included.
      row.unnest(*target_);
    } else {
      row.clean_up();
    }
    return pass(std::move(row));
  }

 private:
  std::optional<std::string> target_;
};

// Passes the first row of each distinct content at once and drops the later equal ones.
class Distinct final : public Stage {
 protected:
  bool take(Item&& row) override {
    if (!seen_.first(row)) return true;
    return pass(std::move(row));
  }

 private:
  relational::DistinctSet seen_;
};

// Keeps the rows in the sort's heap (which holds only what LIMIT and OFFSET can emit) and hands
// them on in order once the input ends.
class Sort final : public Stage {
 public:
  Sort(const plan::sort::SortOperator& node, ExecutionContext& context)
      : heap_(relational::sort::new_heap(node)), context_(context) {}

  void finish() override {
    const std::uint64_t offset = heap_.offset();
    auto sorted = std::move(heap_).into_sorted();
    for (std::size_t i = offset < sorted.size() ? static_cast<std::size_t>(offset) : sorted.size(); i < sorted.size();
         ++i) {
      if (!pass(std::move(sorted[i].second))) break;
    }
    Stage::finish();
  }

  // Only a row the heap would keep is owned; its keys are kept for it.
  Stage* screen(const ScreenedRow& row) override {
    // The heap orders rows by their keys alone (a plan sorts equal keys by a term of its own), so
    // whether it would keep this one is asked without building it. That last term, the row id,
    // is read only for a row whose other keys tie with the row a full heap gives up first.
    static_assert(!relational::sort::Heap::kHasEntryId);
    ql::sorting::Projection keys;
    if (!add_keys(keys, row, false, untied_keys_)) return this;
    auto order = heap_.order_against_worst(keys, no_row_);
    if (untied_keys_ < kept_keys_ && (!order || *order == 0)) {
      if (!add_keys(keys, row, false, kept_keys_)) return this;
      order = heap_.order_against_worst(keys, no_row_);
    }
    if (order && *order >= 0) {
      count_screened_in();
      return nullptr;
    }
    if (keys.size() < kept_keys_ && !add_keys(keys, row, false, kept_keys_)) return this;
    screened_ = std::move(keys);
    return this;
  }
  void forget_screened() override { screened_.reset(); }
  // Without a LIMIT every row is kept.
  bool screens() const override { return heap_.capacity() != std::numeric_limits<std::size_t>::max(); }

 protected:
  bool take(Item&& row) override {
    if (heap_.keeps_all() && !screened_) {
      // The row goes in first and its keys are built in its element, where they stay.
      auto& element = heap_.append_entry(std::move(row));
      add_keys(element.first, element.second, true, kept_keys_);
      return true;
    }
    auto keys = std::exchange(screened_, std::nullopt);
    if (!keys) keys = keys_of(row, true);
    heap_.add_entry(std::move(*keys), std::move(row));
    return true;
  }

 private:
  // The row's keys. A key that fails to evaluate sorts as NULL and is noted when `note`; without
  // `note` a failure answers nothing.
  template <class Row>
  std::optional<ql::sorting::Projection> keys_of(const Row& row, bool note) {
    ql::sorting::Projection keys;
    if (!add_keys(keys, row, note, kept_keys_)) return std::nullopt;
    return keys;
  }
  // Adds the keys of the terms after those `keys` holds, up to (not including) term `end`; false
  // when one fails to evaluate without `note`. A row answers its id whatever alias names it and
  // never fails to, so the id is read from the row rather than through an evaluation.
  template <class Row>
  bool add_keys(ql::sorting::Projection& keys, const Row& row, bool note, std::size_t end) {
    const auto& terms = heap_.terms();
    for (std::size_t i = keys.size(); i < end; ++i) {
      if (repeats_id_[i]) {
        auto value = keys.back();
        keys.push_back(std::move(value));
        continue;
      }
      if (reads_id_[i]) {
        keys.emplace_back(id_of(row));
        continue;
      }
      const ScalarExpr* expr = terms[i].first.main().zql();
      if (expr == nullptr) zelto::panic("sort key is not a ZQL expression");
      auto result = evaluate(*expr, row, context_);
      if (!result) {
        if (!note) return false;
        note_failure(context_, profile(), "sort key failed to evaluate; the row sorts as if it were NULL", "sort",
                     Error(std::move(result.error())));
        keys.emplace_back(types::Value::null());
        continue;
      }
      keys.push_back(std::move(*result).into_eval_value());
    }
    return true;
  }
  static types::Value id_of(const Item& row) { return row.id_as_value(); }
  static types::Value id_of(const ScreenedRow& row) { return row.id_value(); }

  static bool is_id(const ql::sorting::OrderByTerm& term) {
    const ScalarExpr* expr = term.first.main().zql();
    return expr != nullptr && expr->get_if<ScalarExpr::GetDocumentId>() != nullptr;
  }
  static std::vector<bool> reads_id_of(const relational::sort::Heap& heap) {
    std::vector<bool> out;
    for (const auto& term : heap.terms()) out.push_back(is_id(term));
    return out;
  }
  // A live query's sort orders by the row id up to three times running (its own key, the plan's
  // and the heap's tie-breaks): a term that reads the id right after a term that read it is a
  // copy of that key.
  static std::vector<bool> repeats_id_of(const relational::sort::Heap& heap) {
    const auto& terms = heap.terms();
    std::vector<bool> out(terms.size(), false);
    for (std::size_t i = 1; i < terms.size(); ++i) out[i] = is_id(terms[i - 1]) && is_id(terms[i]);
    return out;
  }
  // How many keys a row keeps: copies of the id at the end are left out, as a copy never orders
  // two rows that the key before it found equal. Keys then fit in a projection's own room (one
  // key for a query ordered by the id, two for one key and the id) where three needed a block.
  static std::size_t kept_keys_of(const std::vector<bool>& repeats_id) {
    std::size_t n = repeats_id.size();
    while (n > 0 && repeats_id[n - 1]) --n;
    return n;
  }
  // The keys read before the row id that ends the terms, if one does (a screened row answers it
  // without failing).
  static std::size_t untied_keys_of(const relational::sort::Heap& heap, std::size_t kept) {
    const auto& terms = heap.terms();
    const std::size_t before_id = !terms.empty() && is_id(terms.back()) ? terms.size() - 1 : terms.size();
    return std::min(before_id, kept);
  }

  relational::sort::Heap heap_;
  ExecutionContext& context_;
  const std::vector<bool> reads_id_ = reads_id_of(heap_);
  const std::vector<bool> repeats_id_ = repeats_id_of(heap_);
  const std::size_t kept_keys_ = kept_keys_of(repeats_id_);
  const std::size_t untied_keys_ = untied_keys_of(heap_, kept_keys_);
  // The row would_keep is asked with for a row screened in place.
  const Item no_row_ = Item::new_eos();
  // The keys of the row screen() sent here, until it arrives.
  std::optional<ql::sorting::Projection> screened_;
};

// Keeps one entry of aggregates per group and hands the groups on once the input ends; with
// aggregates and no row at all, one group of no key.
class GroupBy final : public Stage {
 public:
  GroupBy(const plan::group_by::GroupByOperator& node, ExecutionContext& context)
      : node_(node), context_(context) {}

  void finish() override {
    if (groups_.empty() && !node_.aggregates.empty()) groups_.emplace(relational::group_by::GroupKey{}, fresh());
    for (const auto& [key, aggregates] : groups_) {
      if (!pass(relational::group_by::group_row(node_.keys, key, aggregates))) break;
    }
    groups_.clear();
    Stage::finish();
  }

 protected:
  bool take(Item&& row) override {
    relational::group_by::GroupKey key;
    key.reserve(node_.keys.size());
    for (const auto& binding : node_.keys) {
      auto value = evaluate(binding.expr, row, context_);
      if (!value) {
        note_failure(context_, profile(), "group key failed to evaluate; the row is dropped", "group_by",
                     Error(std::move(value.error())));
        return true;
      }
      const types::Value* v = value->get();
      if (v == nullptr) {
        key.emplace_back(std::nullopt);
      } else {
        key.emplace_back(*v);
      }
    }
    auto group = groups_.find(key);
    if (group == groups_.end()) group = groups_.emplace(std::move(key), fresh()).first;
    for (auto& aggregate : group->second) {
      auto processed = aggregate.process_direct(row, context_);
      if (!processed) {
        note_failure(context_, profile(), "aggregate argument failed to evaluate; the aggregate skips the row",
                     "group_by", Error(std::move(processed.error())));
      }
    }
    return true;
  }

 private:
  std::vector<aggregate::Aggregate> fresh() const {
    std::vector<aggregate::Aggregate> aggregates;
    aggregates.reserve(node_.aggregates.size());
    for (const auto& entry : node_.aggregates) aggregates.push_back(aggregate::Aggregate::from(entry.first, entry.second));
    return aggregates;
  }

  const plan::group_by::GroupByOperator& node_;
  ExecutionContext& context_;
  relational::group_by::Groups groups_;
};

// What a stage that writes holds: its node, the collection it writes, the request's context and
// the failure that ends the statement before anything is written. It writes with one store call
// in `settle`, once its input has ended; with RETURNING, the rows the write answers then go on to
// the stages after it.
template <class Node>
class Write : public Stage {
 public:
  Write(const Node& node, std::shared_ptr<access::CollectionAccess> collection, ExecutionContext& context)
      : node_(node), collection_(std::move(collection)), context_(context) {}

  void finish() override {}

 protected:
  void hand_on(std::vector<Item> rows) {
    if (!node_.returning || next_ == nullptr) return;
    for (auto& row : rows) {
      if (!pass(std::move(row))) break;
    }
  }

  // The store's warnings and the ids of the documents it changed, into the request.
  runtime::Task<void> publish(std::vector<access::Warning> warnings, std::vector<types::DocumentId> ids) {
    for (auto& warning : warnings) co_await context_.add_warning(std::move(warning.text), std::move(warning.value));
    if (!ids.empty()) co_await context_.add_changed_ids(std::move(ids));
  }

  const Node& node_;
  std::shared_ptr<access::CollectionAccess> collection_;
  ExecutionContext& context_;
  std::optional<Error> failure_;
};

// UPDATE: each row's mutators are built as it arrives. A mutation that
// cannot be built for one document fails the statement before anything is written.
class Update final : public Write<plan::update::UpdateOperator> {
 public:
  Update(const plan::update::UpdateOperator& node, std::shared_ptr<access::CollectionAccess> collection,
         ExecutionContext& context)
      : Write(node, std::move(collection), context), definition_(resolver::collection::to_type_def(node.def)) {}

  // The map's nodes are kept for the next UPDATE's on this thread.
  ~Update() override {
    if (parameters_) access::keep_argument_nodes(*parameters_);
  }

  runtime::Task<std::expected<void, Error>> settle() override {
    if (failure_) co_return std::unexpected(std::move(*failure_));
    if (updates_.empty()) co_return std::expected<void, Error>{};
    auto updated = co_await collection_->update(std::exchange(updates_, {}), node_.returning);
    if (!updated) co_return std::unexpected(write_failed("Update failed: ", updated.error().message()));
    std::vector<types::DocumentId> ids;
    ids.reserve(updated->size());
    for (const auto& row : *updated) ids.push_back(row.id());
    co_await publish({}, std::move(ids));
    hand_on(std::move(*updated));
    co_return std::expected<void, Error>{};
  }

 protected:
  bool take(Item&& row) override {
    if (!parameters_) parameters_ = parameters_of(context_.arguments());
    auto mutators = modification::row_mutators(node_, definition_, *parameters_, row);
    if (!mutators) {
      failure_ = write_failed("Update failed: ", mutators.error());
      updates_.clear();
      return false;
    }
    if (*mutators) updates_.emplace_back(std::move(row), std::move(**mutators));
    return true;
  }

 private:
  // The arguments as the resolver reads them, in their order.
  static zql::Parameters parameters_of(const types::Value::Object& arguments) {
    zql::Parameters out;
    for (const auto& [name, value] : arguments) access::append_argument(out, name, value);
    return out;
  }

  zql_shared::CrdtTypeDef definition_;
  std::optional<zql::Parameters> parameters_;
  std::vector<std::pair<Item, zql_shared::MapMutators>> updates_;
};

// DELETE, EVICT or TOMBSTONE: the ids of the rows are gathered, each once, and reach the store
// in id order. With RETURNING, the last row of each id removed goes on, in the store's order.
class Remove final : public Write<plan::remove::RemoveOperator> {
 public:
  using Write::Write;

  runtime::Task<std::expected<void, Error>> settle() override {
    if (removals_.empty()) co_return std::expected<void, Error>{};
    std::vector<types::DocumentId> ids;
    ids.reserve(removals_.size());
    for (const auto& [id, row] : removals_) ids.push_back(id);
    auto removed = co_await collection_->remove(std::move(ids), node_.mode);
    if (!removed) co_return std::unexpected(write_failed("Remove failed: ", removed.error().message()));
    auto rows = modification::removed_rows(removals_, removed->ids);
    co_await publish(std::move(removed->warnings), std::move(removed->ids));
    hand_on(std::move(rows));
    co_return std::expected<void, Error>{};
  }

 protected:
  bool take(Item&& row) override {
    modification::add_removal(removals_, std::move(row), node_.returning);
    return true;
  }

 private:
  modification::Removals removals_;
};

// INSERT: each row's document is built as it arrives. A row that makes no
// document fails the statement before anything is written.
class Insert final : public Write<plan::insert::InsertOperator> {
 public:
  Insert(const plan::insert::InsertOperator& node, std::shared_ptr<access::CollectionAccess> collection,
         ExecutionContext& context)
      : Write(node, std::move(collection), context), definition_(resolver::collection::to_type_def(node.def)) {}

  runtime::Task<std::expected<void, Error>> settle() override {
    if (failure_) co_return std::unexpected(std::move(*failure_));
    // Called even for no document, as the operator does.
    auto written =
        co_await collection_->insert_fields(std::exchange(documents_, {}), node_.strategy, node_.returning);
    if (!written) co_return std::unexpected(write_failed("Insert failed: ", written.error().message()));
    if (written->warnings_not_listed != 0) context_.add_warnings_not_kept(written->warnings_not_listed);
    co_await publish(std::move(written->warnings), std::move(written->ids));
    hand_on(std::move(written->rows));
    co_return std::expected<void, Error>{};
  }

 protected:
  bool take(Item&& row) override {
    return added(modification::add_insert_document(documents_, std::move(row), node_, definition_));
  }

 public:
  // Its fields are read from the plan's document, which outlives the statement's write; a row
  // would hold a whole copy of it first.
  std::optional<bool> push_literal_document(const types::Value& document) override {
    count_in();
    return added(modification::add_insert_document(documents_, document, node_, definition_));
  }
  std::optional<bool> take_literal_document(types::Value& document) override {
    count_in();
    return added(modification::add_given_up_insert_document(documents_, document, node_, definition_));
  }
  std::optional<bool> push_literal_bytes(const types::CheckedObject& object) override {
    count_in();
    return added(modification::add_insert_document(documents_, object, node_, definition_));
  }

 private:
  bool added(std::expected<void, std::string> outcome) {
    if (outcome) return true;
    failure_ = write_failed("Insert failed: ", outcome.error());
    documents_.clear();
    return false;
  }

 private:
  zql_shared::CrdtTypeDef definition_;
  std::map<types::DocumentId, zql_shared::InsertFields> documents_;
};

}  // namespace

// The head of the chain: reads the store and pushes each document, as a row, into the first stage.
class Source {
 public:
  Source(std::shared_ptr<access::CollectionAccess> collection, std::string alias)
      : collection_(std::move(collection)), alias_(std::move(alias)) {}
  virtual ~Source() = default;

  static void* operator new(std::size_t n) { return PartAllocator().allocate(n); }
  static void operator delete(void* p, std::size_t n) noexcept {
    PartAllocator().deallocate(static_cast<std::byte*>(p), n);
  }

  void bind(std::shared_ptr<request::OpProfileData> profile) { profile_ = std::move(profile); }
  // Binds the profiles of the nodes the source does the work of besides its own: the fetch after
  // it, a union's branches.
  virtual void bind_parts(request::Request& request, const plan::fetch::FetchOperator* fetch) {
    (void)request;
    (void)fetch;
  }
  // The nodes of those branches.
  const std::vector<std::uint64_t>& part_ids() const { return part_ids_; }
  // The name its documents take in the rows it makes.
  const std::string& alias() const { return alias_; }

  // Whether a kept plan may run the source again for another request (rearm).
  virtual bool rearmable() const { return false; }
  // Readies the source for a run in `store_access` for `context`: false when its collection no
  // longer reads locally.
  virtual bool rearm(const access::StoreAccess& store_access, ExecutionContext& context) {
    (void)store_access;
    (void)context;
    return false;
  }
  // Lets go of the run's collection access and profile.
  void release() {
    collection_.reset();
    profile_.reset();
  }

  // With `input` (the outer row of a join), each row is that row with the document added to it.
  virtual runtime::Task<std::expected<void, Error>> read(Stage& first, const std::atomic<bool>& stopped,
                                                         const Item* input) = 0;

 protected:
  // Whether more documents are wanted. With `input` (a join's outer row) the row is that row with
  // the document added. Taken by reference: a stored part is moved once, into the row.
  bool emit(value::ScanItem&& document, Stage& first, const std::atomic<bool>& stopped, const Item* input) {
    if (stopped.load(std::memory_order_acquire)) return false;
    if (input == nullptr) return emit_row(row_of(std::move(document)), first, stopped);
    Item row = *input;
    // An item whose id cannot be a row id still goes out; the row keeps the id it had.
    (void)row.set_scan_item(alias_, std::move(document));
    return emit_row(std::move(row), first, stopped);
  }
  bool emit_row(Item row, Stage& first, const std::atomic<bool>& stopped) {
    profile_->documents_out.fetch_add(1, std::memory_order_relaxed);
    return first.push(std::move(row)) && !stopped.load(std::memory_order_acquire);
  }

  // The row of one scanned item. A stored document's row is built with its id at once: a fresh
  // row id that the document's replaces would be a random draw per row (a noticeable part of a
  // scan's time) for nothing.
  Item row_of(value::ScanItem&& document) const {
    if (document.if_document() != nullptr) return Item::new_from_stored_part(alias_, std::move(document));
    Item row = Item::new_empty();
    // An item whose id cannot be a row id still goes out; the row keeps the id it had.
    (void)row.set_scan_item(alias_, std::move(document));
    return row;
  }

  std::shared_ptr<access::CollectionAccess> collection_;
  std::string alias_;
  std::shared_ptr<request::OpProfileData> profile_;
  std::vector<std::uint64_t> part_ids_;
};

namespace {

class CollectionScan final : public Source, private access::ScanSink {
 public:
  CollectionScan(const plan::scan::ScanOperator& node, std::shared_ptr<access::CollectionAccess> collection,
                 const types::Value::Object& arguments)
      : Source(std::move(collection), node.alias),
        node_(node),
        bound_(scan::with_bound_parameters(node.scan, arguments)) {}

  runtime::Task<std::expected<void, Error>> read(Stage& first, const std::atomic<bool>& stopped,
                                                 const Item* input) override {
    first_ = &first;
    stopped_ = &stopped;
    input_ = input;
    auto read = co_await collection_->scan_into(bound_ ? *bound_ : node_.scan, *this);
    profile_->documents_out.fetch_add(std::exchange(screened_, 0), std::memory_order_relaxed);
    first.settle_screened_counts();
    co_return read;
  }

 private:
  bool accept(value::ScanItem item) override { return emit(std::move(item), *first_, *stopped_, input_); }

  // The stages test the document in place, on a row that borrows storage's bytes for the call;
  // only a row they want is owned, which checks its stored bytes.
  bool tests_in_place() const override { return input_ == nullptr && first_->screens(); }
  bool accept_stored(access::StoredRow& stored) override {
    if (!tests_in_place()) return ScanSink::accept_stored(stored);
    if (stopped_->load(std::memory_order_acquire)) return false;
    const ScreenedRow row(stored.in_place(), alias_);
    ++screened_;
    Stage* into = first_->screen(row);
    if (into == nullptr) return !stopped_->load(std::memory_order_acquire);
    auto item = stored.take();
    if (!item) {
      into->forget_screened();
      return true;
    }
    return into->push_screened(row_of(std::move(*item))) && !stopped_->load(std::memory_order_acquire);
  }

  const plan::scan::ScanOperator& node_;
  std::optional<access::ScanDescriptor> bound_;
  Stage* first_ = nullptr;
  const std::atomic<bool>* stopped_ = nullptr;
  const Item* input_ = nullptr;
  // The rows handed out through accept_stored, added to the profile when the read ends.
  std::uint64_t screened_ = 0;
};

class IdScan final : public Source {
 public:
  IdScan(const plan::id_scan::IdScanOperator& node, std::shared_ptr<access::CollectionAccess> collection,
         ExecutionContext& context)
      : Source(std::move(collection), node.alias), node_(node), context_(&context) {}

  // What settles() found depends on the plan alone.
  bool rearmable() const override { return true; }
  bool rearm(const access::StoreAccess& store_access, ExecutionContext& context) override {
    collection_ = local_collection(store_access, node_.datasource, node_.descriptor);
    if (!collection_) return false;
    context_ = &context;
    settled_ = false;
    return true;
  }

  // Whether the scan's one id can stand for `condition`: the condition is `_id = e` on this
  // source's id, and `e` is the scan's only id expression, a literal or an argument, so that both
  // read the same value. The answer for each read is in settled(), once the id's value is known.
  bool settles(const ScalarExpr& condition) {
    if (node_.ids.size() != 1) return false;
    const ScalarExpr& named = node_.ids.front();
    if (named.get_if<ScalarExpr::Literal>() == nullptr && named.get_if<ScalarExpr::Parameter>() == nullptr) {
      return false;
    }
    const auto* equal = condition.get_if<ScalarExpr::Comparison>();
    if (equal == nullptr || equal->func_name.name != "=") return false;
    auto reads_id = [&](const ScalarExpr& side) {
      const auto* id = side.get_if<ScalarExpr::GetDocumentId>();
      return id != nullptr && (id->alias.empty() || id->alias == alias_);
    };
    settling_ = (reads_id(*equal->lhs) && *equal->rhs == named) || (reads_id(*equal->rhs) && *equal->lhs == named);
    return settling_;
  }
  const bool* settled() const { return &settled_; }

  runtime::Task<std::expected<void, Error>> read(Stage& first, const std::atomic<bool>& stopped,
                                                 const Item* input) override {
    settled_ = false;
    const auto& exprs = node_.ids;
    std::vector<types::Value> batch;
    // The row an id expression is evaluated against. An empty row is a fresh random id, and
    // nothing writes to it: one serves every scan. A join's inner side names its ids from the
    // outer row.
    static const Item none = Item::new_empty();
    const Item& current = input != nullptr ? *input : none;
    // The value an evaluated id expression gave, which its ids are read from.
    std::optional<async_expression::EvalResult> result;
    for (const auto& expr : exprs) {
      if (stopped.load(std::memory_order_acquire)) co_return std::expected<void, Error>{};
      std::span<const types::Value> ids;
      if (const auto* literal = expr.get_if<ScalarExpr::Literal>()) {
        // A literal array is one id, never taken apart.
        ids = std::span(&literal->value, 1);
        settled_ = settling_ && id_equality_is_exact(literal->value);
      } else {
        result = evaluate(expr, current, *context_);
        // Skipping an id that failed to evaluate would answer a broken statement with fewer rows,
        // as if it had succeeded: the failure ends the scan.
        if (!*result) co_return std::unexpected(Error(std::move(result->error())));
        const types::Value* value = (*result)->get();
        if (value == nullptr) continue;  // MISSING names no document
        settled_ = settling_ && id_equality_is_exact(*value);
        ids = scan::named_ids(*value, exprs.size() == 1);
      }
      // However many ids, the store sees at most a batch of them per call. One place sends a
      // full batch, whichever expression filled it: each await takes room in the frame, and a
      // frame within the thread's recycling cache costs no allocation.
      for (const auto& id : ids) {
        batch.push_back(id);
        if (batch.size() < context_->batch_size()) continue;
        auto more = co_await send_batch(std::exchange(batch, {}), first, stopped, input);
        if (!more) co_return std::unexpected(std::move(more.error()));
        if (!*more) co_return std::expected<void, Error>{};
      }
    }
    // The last batch (for a point read the only one) is read here, without the frame of a call.
    if (!batch.empty()) {
      auto found = co_await collection_->get_by_id(std::move(batch));
      if (!found) co_return std::unexpected(std::move(found.error()));
      emit_all(std::move(*found), first, stopped, input);
    }
    co_return std::expected<void, Error>{};
  }

 private:
  // Reads a full batch and hands its documents on: whether more are wanted.
  runtime::Task<std::expected<bool, Error>> send_batch(std::vector<types::Value> batch, Stage& first,
                                                       const std::atomic<bool>& stopped, const Item* input) {
    auto found = co_await collection_->get_by_id(std::move(batch));
    if (!found) co_return std::unexpected(std::move(found.error()));
    co_return emit_all(std::move(*found), first, stopped, input);
  }

  // Whether more documents are wanted.
  bool emit_all(std::vector<value::ScanItem> found, Stage& first, const std::atomic<bool>& stopped,
                const Item* input) {
    for (auto& item : found) {
      if (!emit(std::move(item), first, stopped, input)) return false;
    }
    return true;
  }

  // Whether a document the store found under `id` has an id the query's `=` finds equal to it.
  // The store finds a document by its id's canonical CBOR, and the row's id is the value those
  // bytes decode to. Each text, integer and boolean has exactly one canonical encoding and comes
  // back from it as the same value, which `=` finds equal (integers compare by value whatever
  // their kind). Floats (NaN is equal to nothing), NULL (never equal), and arrays and objects
  // (`=` on them reads their elements under its own rules, and an evaluated array names several
  // ids) are left to the filter.
  static bool id_equality_is_exact(const types::Value& id) {
    return id.is_string() || id.is_u64() || id.is_i64() || id.is_bool();
  }

  const plan::id_scan::IdScanOperator& node_;
  ExecutionContext* context_;
  // Whether the filter after the scan reads `_id = e` on the scan's one id expression, and
  // whether the current read's id settles it.
  bool settling_ = false;
  bool settled_ = false;
};

// An index read: each range of the scan is one store statement stepped here, with each entry's
// document when the fetch after the scan is folded into it. An index without a cursor is read
// through its stream, the documents of each batch with one store call.
class IndexScan final : public Source {
 public:
  IndexScan(const plan::index_scan::IndexScanOperator& node, const access::IndexScanOperation& operation,
            std::shared_ptr<access::CollectionAccess> collection, ExecutionContext& context,
            const plan::fetch::FetchOperator* fetch)
      : Source(std::move(collection), node.alias),
        operation_(operation),
        context_(context),
        fetch_(fetch),
        dedup_(operation.deduplicate) {
    if (operation_.covering) {
      for (const auto& key : operation_.index.keys) {
        auto components = key.key.components();
        key_paths_.emplace_back(components.begin(), components.end());
      }
    }
  }

  void bind_parts(request::Request& request, const plan::fetch::FetchOperator* fetch) override {
    if (fetch != nullptr) fetch_profile_ = request.get_op_profile(fetch->id);
  }

  // For a caller that reads the rows as CBOR alone, through stages that pass them whole
  // (Stage::passes_whole): each document of a read of its own, with its fetch, that its range
  // settles goes out as its written row.
  void hand_written_rows() { written_rows_ = fetch_ != nullptr; }

  // Whether the read's range can stand for `condition`: the condition is `key = e` on the one key
  // the scan bounds, read as the index reads its keys (the latest variant of an undeclared
  // field), and the range is the point [e, e]. The answer for each read is in settled(), once the
  // bound's value is known. For a join's condition (`joined`), the row it is checked on holds the
  // outer row too: the key must name this source, and `e` read only the outer row, so that it has
  // the value the bound was computed from.
  bool settles(const ScalarExpr& condition, bool joined = false) {
    if (operation_.spans.size() != 1) return false;
    const auto& spans = operation_.spans.front();
    if (spans.size() != operation_.index.keys.size()) return false;
    std::optional<std::size_t> point;
    for (std::size_t j = 0; j < spans.size(); ++j) {
      const auto& span = spans[j];
      if (span.is_unbounded()) continue;
      if (point || span.low.kind != access::SpanBound::Kind::Included ||
          span.high.kind != access::SpanBound::Kind::Included || !(span.low.value == span.high.value)) {
        return false;
      }
      point = j;
    }
    if (!point) return false;
    const auto* equal = condition.get_if<ScalarExpr::Comparison>();
    if (equal == nullptr || equal->func_name.name != "=") return false;
    const ScalarExpr& bound = spans[*point].low.value;
    auto reads_key = [&](const ScalarExpr& side) {
      const auto* field = side.get_if<ScalarExpr::MaterializeCrdt>();
      if (field == nullptr || field->on_unknown_type != zql_shared::OnUnknownType::LatestVariant) return false;
      if ((joined || !field->collection.empty()) && field->collection != alias_) return false;
      const auto components = operation_.index.keys[*point].key.components();
      if (field->document_path.size() != static_cast<std::size_t>(std::ranges::distance(components))) return false;
      std::size_t at = 0;
      for (const auto& name : components) {
        const auto& segment = field->document_path[at++];
        if (segment.declared || segment.key != name) return false;
      }
      return true;
    };
    if (joined && reads_inner(bound)) return false;
    const bool matches = (reads_key(*equal->lhs) && *equal->rhs == bound) ||
                         (reads_key(*equal->rhs) && *equal->lhs == bound);
    if (matches) settling_key_ = point;
    return matches;
  }
  const bool* settled() const { return &settled_; }

  // Whether `e` may read something of this source's row (an unqualified name may).
  bool reads_inner(const ScalarExpr& e) const {
    return zql_shared::any_subexpr(e, [&](const ScalarExpr& part) {
      auto names_inner = [&](const std::string& name) { return name.empty() || name == alias_; };
      if (const auto* field = part.get_if<ScalarExpr::MaterializeCrdt>()) return names_inner(field->collection);
      if (const auto* id = part.get_if<ScalarExpr::GetDocumentId>()) return names_inner(id->alias);
      if (const auto* ref = part.get_if<ScalarExpr::BindingRef>()) return names_inner(ref->alias);
      return false;
    });
  }

  runtime::Task<std::expected<void, Error>> read(Stage& first, const std::atomic<bool>& stopped,
                                                 const Item* input) override {
    // The index is looked up once for every read of a join's inner side.
    if (!index_) {
      auto indexer = collection_->indexer();
      if (!indexer) co_return std::unexpected(failed("no indexer"));
      auto index = co_await indexer->index_by_name(operation_.index.index_name);
      if (!index) co_return std::unexpected(std::move(index.error()));
      index_ = std::move(*index);
    }
    input_ = input;
    joined_.reset();
    dedup_.reset();
    // A bound that cannot be computed is a failed statement, not a range that matches nothing.
    auto alternatives = input != nullptr ? scan::concrete_alternatives_direct(operation_, *input, context_)
                                         : scan::concrete_alternatives_direct(operation_, Item::new_empty(), context_);
    if (!alternatives) co_return std::unexpected(std::move(alternatives.error()));
    settled_ = false;
    if (settling_key_ && alternatives->size() == 1) {
      const auto& span = (*alternatives)[0][*settling_key_];
      using Kind = zql_shared::SpanBound::Kind;
      settled_ = span.lower.kind == Kind::Included && span.upper.kind == Kind::Included &&
                 span.lower.value == span.upper.value && key_equality_is_exact(span.lower.value);
    }
    // A filter the range does not settle on this read tests each row, which needs its parts.
    writing_ = written_rows_ && input == nullptr && (!settling_key_ || settled_);
    hits_.reserve(access::kScanBatch);
    for (const auto& range : scan::merge_alternatives(std::move(*alternatives))) {
      if (stopped.load(std::memory_order_acquire)) break;
      std::span<const zql_shared::Span> spans(range);
      auto cursor = co_await index_->index_cursor(spans, fetch_ != nullptr);
      if (!cursor) co_return std::unexpected(std::move(cursor.error()));
      // (Each await a statement of its own: g++ mishandles one inside a conditional expression.)
      More read;
      if (*cursor) {
        read = co_await read_cursor(**cursor, first, stopped);
      } else {
        read = co_await read_stream(*index_, spans, first, stopped);
      }
      if (!read) co_return std::unexpected(std::move(read.error()));
      if (!*read) break;
    }
    co_return std::expected<void, Error>{};
  }

 private:
  // Each answers whether more documents are wanted, or the failure that ends the read.
  using More = std::expected<bool, Error>;

  runtime::Task<More> read_cursor(access::IndexCursor& cursor, Stage& first, const std::atomic<bool>& stopped) {
    // Hits with their documents are taken while storage holds their bytes, without a copy of
    // each row (its id, keys and stored document) first. A join's inner hits are lent to the
    // stages as they lie where the stages keep nothing of them, so that no owned document is
    // built for a hit that only answers a projection; a read of its own keeps every row it
    // returns, each an owned document decoded from storage's bytes.
    const bool in_place = input_ != nullptr && first.lent_rows_stay();
    for (bool more = true; more;) {
      if (fetch_ != nullptr) {
        // The stages' answer once they want no more hits, or the failure that ends the read.
        std::optional<More> ended;
        auto got = cursor.try_visit(
            [&](access::IndexCursor::StoredHit& hit) {
              auto wanted = lend_hit(hit, first, stopped, in_place);
              if (wanted && *wanted) return true;
              ended = std::move(wanted);
              return false;
            },
            access::kScanBatch);
        if (got) {
          if (ended) co_return std::move(*ended);
          if (!*got) co_return std::unexpected(std::move(got->error()));
          more = **got;
          continue;
        }
        // The store cannot lend its hits here at the moment: this batch is filled.
      }
      hits_.clear();
      // Stepped here while the store's connection is free on this thread; waiting for it otherwise.
      auto got = cursor.try_fill(hits_, access::kScanBatch);
      if (!got) got = co_await cursor.fill(hits_, access::kScanBatch);
      // The hits a failing fill read before its failure go out first.
      auto wanted = co_await emit_hits(first, stopped);
      if (!wanted || !*wanted) co_return wanted;
      if (!*got) co_return std::unexpected(std::move(got->error()));
      more = **got;
    }
    co_return true;
  }

  runtime::Task<More> read_stream(access::Index& index, std::span<const zql_shared::Span> spans, Stage& first,
                                  const std::atomic<bool>& stopped) {
    auto opened = co_await index.index_scan(spans);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    scan::StoreStream<access::IndexEntryReceiver> entries(std::move(*opened));
    std::vector<access::IndexEntry> buffer;
    buffer.reserve(access::kScanBatch);
    for (bool more = true; more;) {
      buffer.clear();
      auto got = co_await entries->receive_many(buffer, access::kScanBatch);
      hits_.clear();
      for (auto& entry : buffer) hits_.push_back(access::IndexHit{std::move(entry), std::nullopt});
      if (fetch_ != nullptr) {
        auto fetched = co_await scan::fetch_documents(*collection_, hits_);
        if (!fetched) co_return std::unexpected(std::move(fetched.error()));
      }
      auto wanted = co_await emit_hits(first, stopped);
      if (!wanted || !*wanted) co_return wanted;
      if (!got) co_return std::unexpected(std::move(got.error()));
      more = *got;
    }
    co_return true;
  }

  // A row per hit of the batch in hits_, each as the operators make it.
  runtime::Task<More> emit_hits(Stage& first, const std::atomic<bool>& stopped) {
    const auto* paths = operation_.covering ? &key_paths_ : nullptr;
    scan::StoredDocuments stored;
    if (paths != nullptr && fetch_ == nullptr) {
      auto read = co_await scan::stored_documents(*collection_, hits_, paths->size());
      if (!read) co_return std::unexpected(std::move(read.error()));
      stored = std::move(*read);
    }
    for (std::size_t at = 0; at < hits_.size(); ++at) {
      auto& hit = hits_[at];
      if (dedup_.is_duplicate(hit.entry.id)) continue;
      std::optional<value::ScanItem> item;
      if (fetch_ != nullptr) {
        if (fetch_profile_) fetch_profile_->documents_in.fetch_add(1, std::memory_order_relaxed);
        item = std::move(hit.document);
      } else if (paths != nullptr && stored.needed[at]) {
        item = std::move(stored.documents[at]);
      } else {
        item = value::ScanItem::materialised(types::Value(scan::index_entry_object(hit.entry, paths)));
      }
      // A document that is gone drops its row, as a fetch drops it.
      if (!item) continue;
      if (stopped.load(std::memory_order_acquire)) co_return false;
      if (input_ != nullptr) {
        auto pushed = push_joined(std::move(*item), first, stopped);
        if (!pushed || !*pushed) co_return pushed;
        continue;
      }
      auto pushed = push_own(std::move(*item), first, stopped);
      if (!pushed || !*pushed) co_return pushed;
    }
    co_return true;
  }

  // A row of its own is built with the entry's id at once (a fresh id, a random draw, would
  // only be replaced).
  More push_own(value::ScanItem&& item, Stage& first, const std::atomic<bool>& stopped) {
    std::expected<Item, value::IdError> made =
        item.if_document() != nullptr ? row_of(std::move(item)) : Item::new_from_scan_item(alias_, std::move(item));
    if (!made) return std::unexpected(Error(value::id_eval_error(made.error())));
    count_hit();
    return first.push(std::move(*made)) && !stopped.load(std::memory_order_acquire);
  }

  // A join's row is the outer row with the entry added: one record per outer row, copied from it
  // once and lent to the stages with each entry in turn in place of the last, so that the outer
  // document is neither copied per entry nor moved in memory between entries (its reads find it
  // where they left it).
  More push_joined(value::ScanItem item, Stage& first, const std::atomic<bool>& stopped) {
    if (!joined_) joined_.emplace(*input_);
    // The store handed over an id no row can carry.
    if (auto set = joined_->set_scan_item(alias_, std::move(item)); !set) {
      return std::unexpected(Error(value::id_eval_error(set.error())));
    }
    count_hit();
    return first.push_lent(*joined_) && !stopped.load(std::memory_order_acquire);
  }

  // A hit handed over during the store's step, as emit_hits takes a fetched one. With
  // `in_place` (a join's inner hit only), its document is read where it lies when its form
  // allows; the join's record then borrows storage's bytes until the next hit replaces it, and
  // nothing reads it after the step.
  More lend_hit(access::IndexCursor::StoredHit& hit, Stage& first, const std::atomic<bool>& stopped, bool in_place) {
    // (The id is made for the set only: without one the hit is not asked for it.)
    if (dedup_.mode() != access::DeduplicateScan::Off && dedup_.is_duplicate(hit.id())) return true;
    if (fetch_profile_) fetch_profile_->documents_in.fetch_add(1, std::memory_order_relaxed);
    if (writing_) {
      if (auto pushed = push_written(hit, first, stopped)) return std::move(*pushed);
    }
    // Initialised from the call, not assigned: a move of the document less.
    std::optional<value::ScanItem> item = in_place ? hit.in_place() : hit.take();
    if (!item && in_place) item = hit.take();
    // A document that is gone drops its row, as a fetch drops it.
    if (!item) return true;
    if (stopped.load(std::memory_order_acquire)) return false;
    if (input_ != nullptr) return push_joined(std::move(*item), first, stopped);
    return push_own(std::move(*item), first, stopped);
  }

  // The hit's written row: its document read where it lies (its digest checked, as take()
  // checks it, since the row is an answer) and written as the host's row during the backend's
  // step, with neither an owned document nor a row of parts on the way. None where the stored
  // form has no such read or the document does not write: take() then reads it, and reports
  // what is wrong as every read does.
  std::optional<More> push_written(access::IndexCursor::StoredHit& hit, Stage& first,
                                   const std::atomic<bool>& stopped) {
    const auto document = hit.lend_in_place();
    if (!document) return std::nullopt;
    // Written into the scan's buffer, then copied once at its size into the row's own.
    written_.clear();
    std::expected<std::optional<std::size_t>, crdt::Error> open;
    {
      cbor::Writer w(written_);
      const auto declared = document->def ? zql_shared::CrdtMapRef(*document->def) : zql_shared::CrdtMapRef::none();
      open = crdt::document::write_zql_row(document->document, w, declared, document->rule, document->id);
    }
    if (!open) return std::nullopt;
    if (stopped.load(std::memory_order_acquire)) return false;
    count_hit();
    return first.push(Item::new_written(types::DocumentId(document->id), written_, *open)) &&
           !stopped.load(std::memory_order_acquire);
  }

  void count_hit() {
    profile_->documents_out.fetch_add(1, std::memory_order_relaxed);
    if (fetch_profile_) fetch_profile_->documents_out.fetch_add(1, std::memory_order_relaxed);
  }

  static Error failed(std::string text) {
    return Error(zql_shared::EvalError::internal_execution_error(std::move(text)));
  }

  // Whether an index entry whose key equals `bound` holds a value the query's `=` finds equal to
  // it. Keys are compared as bytes and numbers of every kind encode by their exact value, which
  // is the query's equality for booleans, strings and finite numbers. NaN (whose key equals
  // itself), NULL (a literal NULL bound reads the NULL entries), arrays and objects are left to
  // the filter: `=` on them is not the equality of their keys.
  static bool key_equality_is_exact(const zql_shared::SpanValue& bound) {
    const types::Value* value = bound.get() == nullptr ? nullptr : &bound.get()->value;
    if (value == nullptr) return false;
    if (value->is_bool() || value->is_string() || value->is_u64() || value->is_i64()) return true;
    if (const auto* f = value->if_f64()) return std::isfinite(*f);
    return false;
  }

  const access::IndexScanOperation& operation_;
  ExecutionContext& context_;
  // The fetch whose work the scan does, if any, and its profile.
  const plan::fetch::FetchOperator* fetch_;
  std::shared_ptr<request::OpProfileData> fetch_profile_;
  scan::Dedup dedup_;
  std::vector<std::vector<std::string>> key_paths_;
  std::vector<access::IndexHit> hits_;
  std::unique_ptr<access::Index> index_;
  const Item* input_ = nullptr;
  // The row record of a join's current outer row (see emit_hits).
  std::optional<Item> joined_;
  // The key position whose point range settles the filter after the scan, if any, and whether
  // the current read's bound does.
  std::optional<std::size_t> settling_key_;
  bool settled_ = false;
  // Whether the scan may hand written rows (hand_written_rows), whether the current read does,
  // and the buffer each is written into.
  bool written_rows_ = false;
  bool writing_ = false;
  std::vector<std::uint8_t> written_;
};

// The literal rows of a plan node (the documents of an INSERT, the ids of a removal).
class ValueScan final : public Source {
 public:
  explicit ValueScan(const plan::value_scan::ValueScanOperator& node) : Source(nullptr, {}), node_(node) {}

  runtime::Task<std::expected<void, Error>> read(Stage& first, const std::atomic<bool>& stopped,
                                                 const Item* input) override {
    const Item none = Item::new_empty();
    for (std::size_t i = 0; i < node_.size(); ++i) {
      if (stopped.load(std::memory_order_acquire)) break;
      if (const types::CheckedObject* object = node_.bytes_of(i)) {
        // An object's bytes: written from them where the stage can, else decoded for its row.
        auto more = input == nullptr && !node_.alias ? first.push_literal_bytes(*object) : std::nullopt;
        if (more) {
          profile_->documents_out.fetch_add(1, std::memory_order_relaxed);
          if (!*more || stopped.load(std::memory_order_acquire)) break;
          continue;
        }
        if (!emit_row(relational::value_scan_row(input != nullptr ? *input : none, node_, i), first, stopped)) break;
        continue;
      }
      // The row value_scan_row makes of such a document holds it whole and nothing else.
      if (input == nullptr && node_.insert_source && !node_.alias && node_.value(i).if_object() != nullptr) {
        // A document given up is this run's alone, in a statement not made const (see
        // ValueScanOperator::given_up), and the scan reads it this once.
        auto more = node_.given_up ? first.take_literal_document(const_cast<types::Value&>(node_.value(i)))
                                   : first.push_literal_document(node_.value(i));
        if (more) {
          profile_->documents_out.fetch_add(1, std::memory_order_relaxed);
          if (!*more || stopped.load(std::memory_order_acquire)) break;
          continue;
        }
      }
      if (!emit_row(relational::value_scan_row(input != nullptr ? *input : none, node_, i), first, stopped)) break;
    }
    co_return std::expected<void, Error>{};
  }

 private:
  const plan::value_scan::ValueScanOperator& node_;
};

// Where a union's branches meet: unless the union keeps every row, a row whose document id went
// out already is dropped.
class Merge final : public Stage {
 public:
  explicit Merge(bool all) : all_(all), seen_(0, scan::ValueKeyHash{scan::random_bucket_seed()}) {}

  void start(Stage& next) {
    next_ = &next;
    seen_.clear();
    refused = false;
  }
  void finish() override {}

  // The stages after the union want no more rows.
  bool refused = false;

 protected:
  bool take(Item&& row) override {
    if (!all_ && !seen_.insert(row.id_as_value()).second) return true;
    if (pass(std::move(row))) return true;
    refused = true;
    return false;
  }

 private:
  bool all_;
  scan::ValueKeySet seen_;
};

// The union of index reads: each branch is read in turn, and their rows meet in one stream.
class UnionScan final : public Source {
 public:
  UnionScan(const plan::union_scan::UnionScanOperator& node, std::vector<std::unique_ptr<IndexScan>> branches)
      : Source(nullptr, {}), branches_(std::move(branches)), merge_(node.all) {
    for (const auto& branch : node.children) part_ids_.push_back(branch.id());
  }

  void bind_parts(request::Request& request, const plan::fetch::FetchOperator* fetch) override {
    merge_.bind(profile_);
    for (std::size_t i = 0; i < branches_.size(); ++i) {
      branches_[i]->bind(request.get_op_profile(part_ids_[i]));
      branches_[i]->bind_parts(request, fetch);
    }
  }

  runtime::Task<std::expected<void, Error>> read(Stage& first, const std::atomic<bool>& stopped,
                                                 const Item* input) override {
    merge_.start(first);
    for (auto& branch : branches_) {
      auto read = co_await branch->read(merge_, stopped, input);
      if (!read) co_return read;
      if (merge_.refused || stopped.load(std::memory_order_acquire)) break;
    }
    co_return std::expected<void, Error>{};
  }

 private:
  std::vector<std::unique_ptr<IndexScan>> branches_;
  Merge merge_;
};

}  // namespace

// The outer rows of a join, kept until the chain before the join has ended.
class JoinInput final : public Stage {
 public:
  void finish() override {}
  std::vector<Item> rows;

 protected:
  bool take(Item&& row) override {
    rows.push_back(std::move(row));
    return true;
  }
};

// The end of a join's inner chain: each inner row (the outer row with the inner document) that
// meets the join's condition goes on to the stages after the join.
class JoinMatch final : public Stage {
 public:
  JoinMatch(const plan::nl_join::NlJoinOperator& node, ExecutionContext& context) : node_(node), context_(context) {
    always_ = !node.condition || expression::is_true_expr(*node.condition);
  }
  // The inner chain ends once per outer row; the stages after the join end once, after all.
  void finish() override {}

  std::uint64_t matched = 0;
  // The outer rows the join has read its inner side for so far.
  std::uint64_t outer_rows = 0;
  // The stages after the join want no more rows.
  bool refused = false;
  // Set when the inner index read says, for each of its reads, whether every row it hands on
  // meets the condition.
  const bool* settled = nullptr;

  bool push_lent(const Item& row) override {
    count_in();
    if (!meets(row)) return true;
    ++matched;
    if (pass_lent(row)) return true;
    refused = true;
    return false;
  }
  bool lent_rows_stay() const override { return next_ != nullptr && next_->lent_rows_stay(); }

 protected:
  bool take(Item&& row) override {
    if (!meets(row)) return true;
    ++matched;
    if (pass(std::move(row))) return true;
    refused = true;
    return false;
  }

 private:
  bool meets(const Item& row) {
    return always_ || (settled != nullptr && *settled) ||
           holds(*node_.condition, row, context_, profile(), "join condition failed to evaluate; the row does not match",
                 "nl_join");
  }

  const plan::nl_join::NlJoinOperator& node_;
  ExecutionContext& context_;
  bool always_ = true;
};

// A nested-loop join over an index: once the chain before it has ended, the inner chain reads
// the index for every outer row, in the outer rows' order. An outer join hands on an outer row
// that met nothing by itself.
class Join {
 public:
  // `extends_outer`: each inner row reaches the match as its outer row with the inner document
  // added (only filters stand between them).
  Join(const plan::nl_join::NlJoinOperator& node, std::unique_ptr<Source> source,
       StageList stages, JoinInput& input, JoinMatch& match, bool extends_outer)
      : node_(node), source_(std::move(source)), stages_(std::move(stages)), input_(input), match_(match),
        extends_outer_(extends_outer) {}

  JoinMatch& match() { return match_; }
  Source& source() { return *source_; }
  bool extends_outer() const { return extends_outer_; }
  const StageList& stages() const { return stages_; }

  runtime::Task<std::expected<void, Error>> run(const std::atomic<bool>& stopped) {
    Stage& first = *stages_.front();
    for (auto& outer : std::exchange(input_.rows, {})) {
      if (stopped.load(std::memory_order_acquire)) break;
      match_.matched = 0;
      ++match_.outer_rows;
      auto read = co_await source_->read(first, stopped, &outer);
      if (!read) co_return read;
      if (match_.refused || stopped.load(std::memory_order_acquire)) break;
      if (match_.matched > 0 || !node_.outer) continue;
      // A row id is never invented for a row that cannot have one.
      if (auto id = outer.set_composite_id(); !id) co_return std::unexpected(Error(value::id_eval_error(id.error())));
      if (match_.next_ != nullptr && !match_.next_->push(std::move(outer))) break;
    }
    co_return std::expected<void, Error>{};
  }

 private:
  const plan::nl_join::NlJoinOperator& node_;
  std::unique_ptr<Source> source_;
  // The inner stages, ended by the match.
  StageList stages_;
  JoinInput& input_;
  JoinMatch& match_;
  bool extends_outer_;
};

namespace {

// The nodes of a chain: a sequence's children, or the node alone (held in `alone`).
const std::vector<plan::PlanOperator>& chain_of(const plan::PlanOperator& node, std::vector<plan::PlanOperator>& alone) {
  if (const auto* sequence = node.get_if<plan::sequence::SequenceOperator>()) return sequence->children;
  alone.push_back(node);
  return alone;
}

// Gives the source and each stage of a chain the profile of its node (`ids`: the source's, then
// each stage's in order), and the nodes a source does the work of (a fetch, a union's branches)
// theirs.
template <class Ids>
void bind_chain(request::Request& request, Source& source, const StageList& stages,
                const Ids& ids, const plan::fetch::FetchOperator* fetch) {
  source.bind(request.get_op_profile(ids[0]));
  for (std::size_t i = 0; i < stages.size(); ++i) stages[i]->bind(request.get_op_profile(ids[i + 1]));
  source.bind_parts(request, fetch);
}

// The same with the chain's profiles at hand (`profiles`: the source's, then each stage's; the
// stages after those, a chain's row collector, have none).
void bind_chain(request::Request& request, Source& source, const StageList& stages,
                std::span<std::shared_ptr<request::OpProfileData>> profiles, const plan::fetch::FetchOperator* fetch) {
  source.bind(std::move(profiles[0]));
  for (std::size_t i = 1; i < profiles.size(); ++i) stages[i - 1]->bind(std::move(profiles[i]));
  source.bind_parts(request, fetch);
}

// What `prepare` builds: the source at the head, then the stages in plan order.
class Builder {
 public:
  Builder(const access::StoreAccess& store_access, const std::shared_ptr<ExecutionContext>& context)
      : store_access_(store_access), context_(context) {}

  std::optional<LocalPlan> build(const plan::PlanOperator& plan) {
    std::vector<plan::PlanOperator> alone;
    const std::vector<plan::PlanOperator>* stages = &chain_of(plan, alone);
    if (stages->empty()) return std::nullopt;
    // A chain that starts with a chain of its own (the SELECT of an INSERT) is one chain.
    std::vector<plan::PlanOperator> flat;
    if (const auto* head = stages->front().get_if<plan::sequence::SequenceOperator>()) {
      flat = head->children;
      flat.insert(flat.end(), stages->begin() + 1, stages->end());
      stages = &flat;
      if (stages->empty()) return std::nullopt;
    }
    const plan::fetch::FetchOperator* fetch = nullptr;
    auto source = make_source(*stages, fetch);
    if (!source) return std::nullopt;
    // The nodes of the source and of each stage; a fetch the source does the work of has no stage.
    boost::container::small_vector<std::uint64_t, 16> ids{stages->front().id()};
    StageList built;
    built.reserve(stages->size());
    Stage* settling = nullptr;
    bool returning = false;
    // The joins in chain order, and for each the place in `built` of the first stage after it.
    std::vector<std::unique_ptr<Join>> joins;
    std::vector<std::size_t> after_joins;
    const std::size_t first_stage = fetch != nullptr ? 2 : 1;
    for (std::size_t i = first_stage; i < stages->size(); ++i) {
      if (const auto* nl = (*stages)[i].get_if<plan::nl_join::NlJoinOperator>()) {
        // A join after a join reads the rows the first one made; nothing joins a write's rows.
        if (settling != nullptr) return std::nullopt;
        auto input = std::make_unique<JoinInput>();
        auto join = make_join(*nl, *input);
        if (!join) return std::nullopt;
        joins.push_back(std::move(join));
        built.push_back(std::move(input));
        ids.push_back(nl->id);
        after_joins.push_back(built.size());
        continue;
      }
      if (auto write = make_write((*stages)[i])) {
        // One write a chain, after no join; only the rows of a write with RETURNING go on.
        if (!*write || settling != nullptr || !joins.empty()) return std::nullopt;
        returning = returns((*stages)[i]);
        if (i + 1 != stages->size() && !returning) return std::nullopt;
        built.push_back(std::move(*write));
        ids.push_back((*stages)[i].id());
        settling = built.back().get();
        continue;
      }
      auto stage = i == first_stage ? make_settled_filter((*stages)[i], *source) : nullptr;
      if (!stage) stage = make_stage((*stages)[i]);
      if (!stage) return std::nullopt;
      built.push_back(std::move(stage));
      ids.push_back((*stages)[i].id());
    }
    // The profiles, made together now that the whole chain has a local form: a node the
    // operators run keeps the profile its operator makes.
    if (fetch != nullptr) ids.push_back(fetch->id);
    ids.insert(ids.end(), source->part_ids().begin(), source->part_ids().end());
    ids.insert(ids.end(), inner_ids_.begin(), inner_ids_.end());
    const auto& request = context_->request();
    // The chain's own profiles come back with their making, under the one hold of the record
    // lock that makes them.
    boost::container::small_vector<std::shared_ptr<request::OpProfileData>, 16> profiles(built.size() + 1);
    const std::span<std::shared_ptr<request::OpProfileData>> own(profiles.data(), profiles.size());
    request->make_op_profiles(ids, own);
    bind_chain(*request, *source, built, own, fetch);
    for (auto& bind : inner_binds_) bind(*request);
    auto shared = std::allocate_shared<LocalPlan::Shared>(boost::asio::recycling_allocator<LocalPlan::Shared>());
    // A write without RETURNING keeps no rows.
    if (settling == nullptr || returning) built.push_back(std::make_unique<Collect>(shared->rows));
    // Each chain ends at a join's input; the join's match hands on to the stages after it.
    for (std::size_t i = 0; i + 1 < built.size(); ++i) {
      if (std::ranges::find(after_joins, i + 1) == after_joins.end()) built[i]->next_ = built[i + 1].get();
    }
    for (std::size_t j = 0; j < joins.size(); ++j) {
      Stage* after = built[after_joins[j]].get();
      joins[j]->match().next_ = after;
      if (auto* projection = dynamic_cast<Projection*>(after); projection != nullptr && joins[j]->extends_outer()) {
        projection->reuse_outer_values(joins[j]->match().outer_rows, joins[j]->source().alias());
      }
    }
    if (auto* scan = dynamic_cast<IndexScan*>(source.get()); scan != nullptr && joins.empty() && settling == nullptr &&
                                                               store_access_.rows_read_as_cbor() &&
                                                               built.front()->passes_whole(scan->alias())) {
      scan->hand_written_rows();
    }
    // One chain of parts that each take their run afresh can serve the statement's next run.
    std::vector<std::uint64_t> kept_ids;
    if (joins.empty() && settling == nullptr && ids.size() == built.size() && source->rearmable() &&
        std::ranges::all_of(built, [](const auto& stage) { return stage->rearmable(); })) {
      kept_ids.assign(ids.begin(), ids.end());
    }
    return LocalPlan(std::move(source), std::move(built), std::move(shared), settling, std::move(joins),
                     std::move(kept_ids));
  }

 private:
  // Whether the node is a write whose rows go on (RETURNING).
  static bool returns(const plan::PlanOperator& node) {
    if (const auto* update = node.get_if<plan::update::UpdateOperator>()) return update->returning;
    if (const auto* remove = node.get_if<plan::remove::RemoveOperator>()) return remove->returning;
    if (const auto* insert = node.get_if<plan::insert::InsertOperator>()) return insert->returning;
    return false;
  }

  // The stage of a write node: nothing for a node that is no write, a null stage for a write
  // without a local form (into a collection that does not write locally).
  std::optional<std::unique_ptr<Stage>> make_write(const plan::PlanOperator& node) const {
    auto local = [&](const auto& write, auto made) -> std::optional<std::unique_ptr<Stage>> {
      auto collection = local_collection(write.datasource, write.descriptor);
      if (!collection) return std::unique_ptr<Stage>();
      return made(std::move(collection));
    };
    if (const auto* update = node.get_if<plan::update::UpdateOperator>()) {
      return local(*update, [&](auto collection) -> std::unique_ptr<Stage> {
        return std::make_unique<Update>(*update, std::move(collection), *context_);
      });
    }
    if (const auto* remove = node.get_if<plan::remove::RemoveOperator>()) {
      return local(*remove, [&](auto collection) -> std::unique_ptr<Stage> {
        return std::make_unique<Remove>(*remove, std::move(collection), *context_);
      });
    }
    if (const auto* insert = node.get_if<plan::insert::InsertOperator>()) {
      return local(*insert, [&](auto collection) -> std::unique_ptr<Stage> {
        return std::make_unique<Insert>(*insert, std::move(collection), *context_);
      });
    }
    return std::nullopt;
  }

  std::shared_ptr<access::CollectionAccess> local_collection(const std::string& datasource,
                                                             const plan::DescriptorPtr& descriptor) const {
    return local::local_collection(store_access_, datasource, descriptor);
  }

  // The source of the chain's first node; `fetch` is set when the source does the work of the
  // fetch after it.
  std::unique_ptr<Source> make_source(const std::vector<plan::PlanOperator>& stages,
                                      const plan::fetch::FetchOperator*& fetch) const {
    const plan::PlanOperator& node = stages.front();
    const auto* next = stages.size() > 1 ? stages[1].get_if<plan::fetch::FetchOperator>() : nullptr;
    if (const auto* scan = node.get_if<plan::index_scan::IndexScanOperator>()) {
      if (next != nullptr && scan::fetch_loads_scan(*scan, *next)) fetch = next;
      return make_index_scan(*scan, fetch);
    }
    if (const auto* either = node.get_if<plan::union_scan::UnionScanOperator>()) {
      // Index reads alone; each loads its documents itself when a fetch of them all follows.
      std::vector<const plan::index_scan::IndexScanOperator*> scans;
      for (const auto& branch : either->children) {
        const auto* scan = branch.get_if<plan::index_scan::IndexScanOperator>();
        if (scan == nullptr) return nullptr;
        if (next != nullptr && !scan::fetch_loads_scan(*scan, *next)) return nullptr;
        scans.push_back(scan);
      }
      fetch = next;
      std::vector<std::unique_ptr<IndexScan>> branches;
      for (const auto* scan : scans) {
        auto branch = make_index_scan(*scan, fetch);
        if (!branch) return nullptr;
        branches.push_back(std::move(branch));
      }
      return std::make_unique<UnionScan>(*either, std::move(branches));
    }
    if (const auto* values = node.get_if<plan::value_scan::ValueScanOperator>()) {
      return std::make_unique<ValueScan>(*values);
    }
    if (const auto* scan = node.get_if<plan::scan::ScanOperator>()) {
      // Index and remote reads keep their own operators.
      if (scan->scan.operation.if_collection() == nullptr) return nullptr;
      auto collection = local_collection(scan->datasource, scan->descriptor);
      if (!collection) return nullptr;
      return std::make_unique<CollectionScan>(*scan, std::move(collection), context_->arguments());
    }
    if (const auto* ids = node.get_if<plan::id_scan::IdScanOperator>()) {
      for (const auto& expr : ids->ids) {
        if (!direct(expr)) return nullptr;
      }
      auto collection = local_collection(ids->datasource, ids->descriptor);
      if (!collection) return nullptr;
      return std::make_unique<IdScan>(*ids, std::move(collection), *context_);
    }
    return nullptr;
  }

  std::unique_ptr<IndexScan> make_index_scan(const plan::index_scan::IndexScanOperator& scan,
                                             const plan::fetch::FetchOperator* fetch) const {
    const auto* operation = scan.scan.operation.if_index_scan();
    if (operation == nullptr) return nullptr;
    for (const auto& alternative : operation->spans) {
      for (const auto& span : alternative) {
        if (!direct(span.low.value) || !direct(span.high.value)) return nullptr;
      }
    }
    auto collection = local_collection(scan.datasource, scan.descriptor);
    if (!collection) return nullptr;
    return std::make_unique<IndexScan>(scan, *operation, std::move(collection), *context_, fetch);
  }

  // A join whose inner side reads its source (an index, the collection, ids) for each outer row,
  // through stages that keep nothing from one outer row to the next.
  std::unique_ptr<Join> make_join(const plan::nl_join::NlJoinOperator& node, JoinInput& input) {
    if (node.condition && !direct(*node.condition)) return nullptr;
    std::vector<plan::PlanOperator> alone;
    const std::vector<plan::PlanOperator>* stages = &chain_of(node.inner, alone);
    if (stages->empty()) return nullptr;
    const plan::fetch::FetchOperator* fetch = nullptr;
    auto source = make_source(*stages, fetch);
    if (!source) return nullptr;
    StageList built;
    std::vector<std::uint64_t> ids{stages->front().id()};
    for (std::size_t i = fetch != nullptr ? 2 : 1; i < stages->size(); ++i) {
      const auto& stage = (*stages)[i];
      if (stage.get_if<plan::filter::FilterOperator>() == nullptr &&
          stage.get_if<plan::projection::ProjectionOperator>() == nullptr &&
          stage.get_if<plan::raw_projection::RawProjectionOperator>() == nullptr) {
        return nullptr;
      }
      auto made = make_stage(stage);
      if (!made) return nullptr;
      built.push_back(std::move(made));
      ids.push_back(stage.id());
    }
    auto match = std::make_unique<JoinMatch>(node, *context_);
    JoinMatch& end = *match;
    // The inner rows reach the match unchanged only through filters.
    const bool only_filters = std::ranges::all_of(
        built, [](const auto& stage) { return dynamic_cast<const Filter*>(stage.get()) != nullptr; });
    if (auto* scan = dynamic_cast<IndexScan*>(source.get());
        scan != nullptr && node.condition && only_filters && scan->settles(*node.condition, true)) {
      end.settled = scan->settled();
    }
    built.push_back(std::move(match));
    ids.push_back(node.id);
    for (std::size_t i = 0; i + 1 < built.size(); ++i) built[i]->next_ = built[i + 1].get();
    inner_ids_.insert(inner_ids_.end(), ids.begin(), ids.end());
    if (fetch != nullptr) inner_ids_.push_back(fetch->id);
    auto join = std::make_unique<Join>(node, std::move(source), std::move(built), input, end, only_filters);
    inner_binds_.push_back([inner = join.get(), ids = std::move(ids), fetch](request::Request& request) {
      bind_chain(request, inner->source(), inner->stages(), ids, fetch);
    });
    return join;
  }

  // The filter right after an index read whose range, or an id scan whose one id, settles its
  // condition: it checks only the rows of reads whose bound or id does not.
  std::unique_ptr<Stage> make_settled_filter(const plan::PlanOperator& node, Source& source) const {
    const auto* filter = node.get_if<plan::filter::FilterOperator>();
    if (filter == nullptr || !direct(filter->condition)) return nullptr;
    if (auto* scan = dynamic_cast<IndexScan*>(&source); scan != nullptr && scan->settles(filter->condition)) {
      return std::make_unique<Filter>(*filter, *context_, scan->settled());
    }
    if (auto* ids = dynamic_cast<IdScan*>(&source); ids != nullptr && ids->settles(filter->condition)) {
      return std::make_unique<Filter>(*filter, *context_, ids->settled());
    }
    return nullptr;
  }

  std::unique_ptr<Stage> make_stage(const plan::PlanOperator& node) const {
    ExecutionContext& context = *context_;
    if (const auto* filter = node.get_if<plan::filter::FilterOperator>()) {
      if (!direct(filter->condition)) return nullptr;
      return std::make_unique<Filter>(*filter, context);
    }
    if (const auto* projection = node.get_if<plan::projection::ProjectionOperator>()) {
      for (const auto& binding : projection->projections) {
        if (!direct(binding.expr)) return nullptr;
      }
      return std::make_unique<Projection>(*projection, context);
    }
    if (const auto* raw = node.get_if<plan::raw_projection::RawProjectionOperator>()) {
      if (!direct(raw->expression)) return nullptr;
      return std::make_unique<RawProjection>(*raw, context);
    }
    if (const auto* sort = node.get_if<plan::sort::SortOperator>()) {
      for (const auto& term : sort->order_by) {
        if (!direct(term.first)) return nullptr;
      }
      return std::make_unique<Sort>(*sort, context);
    }
    if (const auto* group = node.get_if<plan::group_by::GroupByOperator>()) {
      for (const auto& binding : group->keys) {
        if (!direct(binding.expr)) return nullptr;
      }
      for (const auto& [name, aggregate] : group->aggregates) {
        if (!direct(aggregate.expr)) return nullptr;
      }
      return std::make_unique<GroupBy>(*group, context);
    }
    if (const auto* limit = node.get_if<plan::limit::LimitOperator>()) {
      return std::make_unique<Limit>(limit->limit);
    }
    if (const auto* offset = node.get_if<plan::offset::OffsetOperator>()) {
      return std::make_unique<Offset>(offset->offset);
    }
    if (const auto* last = node.get_if<plan::final_projection::FinalProjectionOperator>()) {
      return std::make_unique<FinalProjection>(*last);
    }
    if (node.get_if<plan::distinct::DistinctOperator>() != nullptr) return std::make_unique<Distinct>();
    return nullptr;
  }

  const access::StoreAccess& store_access_;
  const std::shared_ptr<ExecutionContext>& context_;
  // The nodes of a join's inner side, and the binding of their profiles once they are made.
  std::vector<std::uint64_t> inner_ids_;
  std::vector<std::function<void(request::Request&)>> inner_binds_;
};

}  // namespace

LocalPlan::LocalPlan(std::unique_ptr<Source> source, StageList stages, std::shared_ptr<Shared> shared,
                     Stage* settling, std::vector<std::unique_ptr<Join>> joins, std::vector<std::uint64_t> kept_ids)
    : source_(std::move(source)),
      stages_(std::move(stages)),
      shared_(std::move(shared)),
      settling_(settling),
      joins_(std::move(joins)),
      kept_ids_(std::move(kept_ids)) {}

void* LocalPlan::operator new(std::size_t n) { return PartAllocator().allocate(n); }
void LocalPlan::operator delete(void* p, std::size_t n) noexcept {
  PartAllocator().deallocate(static_cast<std::byte*>(p), n);
}

bool LocalPlan::rearm(const access::StoreAccess& store_access, const std::shared_ptr<ExecutionContext>& context) {
  if (!keepable() || !source_->rearm(store_access, *context)) return false;
  // A stop of the run before may still hold the flag: a run of its own then gets a flag of its
  // own.
  if (shared_.use_count() == 1) {
    shared_->stopped.store(false, std::memory_order_relaxed);
    shared_->rows.clear();
  } else {
    shared_ = std::allocate_shared<Shared>(boost::asio::recycling_allocator<Shared>());
  }
  for (auto& stage : stages_) stage->rearm_for(*context, shared_->rows);
  // The profiles of the source and of each stage before the rows' end, made for this request as
  // the plan's first run made them.
  const auto& request = context->request();
  boost::container::small_vector<std::shared_ptr<request::OpProfileData>, 16> profiles(kept_ids_.size());
  const std::span<std::shared_ptr<request::OpProfileData>> own(profiles.data(), profiles.size());
  request->make_op_profiles(kept_ids_, own);
  bind_chain(*request, *source_, stages_, own, nullptr);
  return true;
}

void LocalPlan::release() {
  source_->release();
  for (auto& stage : stages_) stage->bind(nullptr);
  shared_->rows.clear();
}

LocalPlan::LocalPlan(LocalPlan&&) noexcept = default;
LocalPlan& LocalPlan::operator=(LocalPlan&&) noexcept = default;
LocalPlan::~LocalPlan() = default;

runtime::Task<std::expected<std::vector<Item>, Error>> LocalPlan::run() {
  Stage& first = *stages_.front();
  const std::atomic<bool>& stopped = shared_->stopped;
  auto read = co_await source_->read(first, stopped, nullptr);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // A stopped run hands on only the rows that had reached the end, and writes nothing.
  if (stopped.load(std::memory_order_acquire)) co_return std::move(shared_->rows);
  // With joins, this ends the chain before the first; each join then reads its inner side for
  // each outer row, and the stages after it (up to the next join) end in their turn.
  first.finish();
  for (auto& join : joins_) {
    auto joined = co_await join->run(stopped);
    if (!joined) co_return std::unexpected(std::move(joined.error()));
    if (stopped.load(std::memory_order_acquire)) co_return std::move(shared_->rows);
    join->match().next_->finish();
  }
  if (settling_ != nullptr) {
    auto settled = co_await settling_->settle();
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    // The stages after a write with RETURNING end once its rows have gone through them.
    if (settling_->next_ != nullptr) settling_->next_->finish();
  }
  co_return std::move(shared_->rows);
}

std::move_only_function<void()> LocalPlan::stopper() const {
  return [shared = shared_] { shared->stopped.store(true, std::memory_order_release); };
}

std::optional<LocalPlan> prepare(const plan::PlanOperator& plan, const access::StoreAccess& store_access,
                                 const std::shared_ptr<ExecutionContext>& context) {
  return Builder(store_access, context).build(plan);
}

}  // namespace zelto::zql::execution::local
