// The collection "dual": one fixed row, for statements that select expressions without reading
// anything.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "zql/datasource/datasource.h"

namespace zelto::zql::datasource::dual {

// {"_id": "1", "dummy": "X"}.
types::Value dual_value();

class DualDescriptor final : public SystemDescriptor {
 public:
  DualDescriptor() : SystemDescriptor(/*coalesce_remote=*/false) {}
};

class Dual final : public SystemCollection {
 public:
  runtime::Task<std::expected<access::ScanReceiverPtr, errors::Error>> collection_scan(
      const access::ScanDescriptor& scan) override;
  // One row per id that is the string "1"; other ids yield nothing.
  runtime::Task<std::expected<std::vector<value::ScanItem>, errors::Error>> get_by_id(
      std::vector<types::Value> ids) override;
  runtime::Task<std::expected<std::uint64_t, errors::Error>> collection_count(
      const std::optional<zql_shared::ScalarExpr>& filter) override;
};

// Whether the id is the string "1", the id of the single row of "dual" and "vitals".
bool is_single_row_id(const types::Value& id);

}  // namespace zelto::zql::datasource::dual
