// SELECT DISTINCT: passes the first row of each distinct value at once and drops the later equal
// ones. Rows are compared by the object the projection keeps in them ("$$(projection)$$"); a row
// without one is compared whole (its parts and its document id). Duplicates are found within one
// run only: the rows seen are forgotten at every end of stream and every reset.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <variant>
#include <vector>

#include "types/ids/document_id.h"
#include "types/value/value.h"
#include "zql/execution/relational/streaming/run_loop.h"
#include "zql/value/item.h"

namespace zelto::zql::plan::distinct {
struct DistinctOperator;
}

namespace zelto::zql::execution::relational {

namespace distinct {
// The 64-bit XXH3 of the value's stable hash stream.
std::uint64_t hash_value_ord(const types::Value& value);
}  // namespace distinct

// The rows passed so far, by content: `first` records a row and answers true when no equal row
// was recorded before it.
class DistinctSet {
 public:
  bool first(const value::Item& row);
  void clear() { seen_.clear(); }

 private:
  struct RowEntry {
    std::vector<value::Item::Part> parts;
    types::DocumentId id;
  };
  // A projected object, or the identity of a whole row.
  using Entry = std::variant<types::Value, RowEntry>;

  // Content hash -> the distinct entries with that hash.
  std::unordered_map<std::uint64_t, std::vector<Entry>> seen_;
};

class DistinctOperator final : public StreamingOperator {
 public:
  DistinctOperator(std::shared_ptr<const plan::distinct::DistinctOperator> node, SenderPtr output, ReceiverPtr input);

 protected:
  std::string_view name() const noexcept override { return "distinct"; }
  runtime::Task<exchange::SendOutcome> do_row(value::Item item, const std::shared_ptr<ExecutionContext>& context,
                                             request::OpProfileData& profile) override;
  void reset_run() override { seen_.clear(); }

 private:
  std::shared_ptr<const plan::distinct::DistinctOperator> node_;
  DistinctSet seen_;
};

}  // namespace zelto::zql::execution::relational
