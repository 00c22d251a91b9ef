// The local road: a SELECT whose sources are collections that read locally (the store's own, in
// the statement's transaction) runs as a chain of plain calls on the caller's thread. The store
// hands each document to the first stage, each stage hands its row to the next, and the last one
// keeps the rows: no operator task, no exchange between stages, no frame per row.
//
// Only plans whose every part has a local form take it: a collection scan, an id scan, an index
// scan (with the fetch after it, whose work it does: each range one store statement stepped here,
// entry and document together), a union of index scans (each branch read in turn, a fetch after
// the union done by every branch) or literal values at the head, then filters, projections, RAW
// projections, DISTINCT, groups with their aggregates, sorts, OFFSET, LIMIT and the final
// projection, none of whose expressions calls a store-backed function; or such a chain with an
// UPDATE, a removal or an INSERT, whose documents are written with one store call once the
// chain's input ends, the rows of its RETURNING then going through the stages after it.
// Nested-loop joins may stand in the chain when the inner side
// of each is one of those sources followed by filters and projections: the rows before a join are
// kept until their chain ends, then its source is read for each of them, and a join after it
// reads the rows it made in their turn. Anything else (intersections, remote and virtual sources,
// writes after a join, into collections that do not write locally) stays on the operators' road,
// which gives the same rows.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/recycling_allocator.hpp>

#include "runtime/task.h"
#include "zql/execution/execution_operator.h"
#include "zql/value/item.h"

namespace zelto::zql::access {
class StoreAccess;
}
namespace zelto::zql::plan {
class PlanOperator;
}

namespace zelto::zql::execution {
class ExecutionContext;
}

namespace zelto::zql::execution::local {

class Join;
class Source;
class Stage;

// A chain's stages in order. Its block comes from the thread's recycling cache, as the stages' own
// do: a plan is built and dropped on the caller's thread with every execution.
using StageList = std::vector<std::unique_ptr<Stage>, boost::asio::recycling_allocator<std::unique_ptr<Stage>>>;

class LocalPlan {
 public:
  // From the thread's recycling cache, as its parts: a plan a statement keeps for its next run
  // lives in a block of its own.
  static void* operator new(std::size_t n);
  static void operator delete(void* p, std::size_t n) noexcept;

  // What the plan shares with its last stage and its stopper: the rows that reached the end and
  // the stop flag, made together.
  struct Shared {
    std::atomic<bool> stopped{false};
    std::vector<value::Item> rows;
  };

  // `kept_ids`: for a plan that can be kept, the nodes of its profiles (see kept_ids_).
  LocalPlan(std::unique_ptr<Source> source, StageList stages, std::shared_ptr<Shared> shared, Stage* settling,
            std::vector<std::unique_ptr<Join>> joins, std::vector<std::uint64_t> kept_ids = {});
  LocalPlan(LocalPlan&&) noexcept;
  LocalPlan& operator=(LocalPlan&&) noexcept;
  ~LocalPlan();

  // Reads the source through every stage: the rows, or the failure of the source. A stop ends the
  // reading with the rows that reached the end so far.
  runtime::Task<std::expected<std::vector<value::Item>, Error>> run();

  // Stops the run from any thread; the current row is the last one read.
  std::move_only_function<void()> stopper() const;

  // Whether the plan, once a run has ended, may run again for another request of the same plan
  // (rearm): every part of it takes its run's context, collection and profiles afresh and keeps
  // nothing from one run to the next.
  bool keepable() const { return !kept_ids_.empty(); }
  // Readies a kept plan for a run in `store_access` for `context`'s request, as prepare builds it
  // afresh: each source asks the store for its collection again, and the request gets the
  // profiles of the plan's nodes. False when a collection can no longer be read locally (or had):
  // the plan then serves no run.
  bool rearm(const access::StoreAccess& store_access, const std::shared_ptr<ExecutionContext>& context);
  // Lets go of what belonged to the run that ended, before the plan is kept: the collection's
  // access (which holds the run's transaction), the profiles and the rows.
  void release();

 private:
  std::unique_ptr<Source> source_;
  StageList stages_;
  std::shared_ptr<Shared> shared_;
  // The stage that writes once the input has ended (an UPDATE's), if any; the stages after it
  // take the rows of its RETURNING.
  Stage* settling_ = nullptr;
  // The joins in chain order: each reads the rows of the chain before it.
  std::vector<std::unique_ptr<Join>> joins_;
  // For a plan that can be kept, the nodes of its profiles (the source's, then each stage's
  // before the rows' end); empty for any other.
  std::vector<std::uint64_t> kept_ids_;
};

// The plan's local form, when every source reads locally and every part has one; nothing
// otherwise. A source whose access cannot be had also answers nothing: the operators' road then
// reports that failure as it always has.
std::optional<LocalPlan> prepare(const plan::PlanOperator& plan, const access::StoreAccess& store_access,
                                 const std::shared_ptr<ExecutionContext>& context);

}  // namespace zelto::zql::execution::local
