// The collection "vitals": one row with the engine's request counters and its parse, plan and
// execution timings.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zql/datasource/datasource.h"
#include "zql/metrics/vitals.h"

namespace zelto::zql::datasource::vitals {

// "_id" (the server id, "1" when it is empty), "requests" always, the other counters and the
// timings only when not 0. The counters are read one at a time: not a consistent snapshot.
types::Value vitals_value(const std::string& server_id, const query_vitals::Vitals& vitals);

// Plans keep descriptors, and the statement cache keeps plans: a descriptor holds no state, so
// a cached plan holds nothing of the engine.
class VitalsDescriptor final : public SystemDescriptor {
 public:
  VitalsDescriptor() : SystemDescriptor(/*coalesce_remote=*/true) {}
};

class Vitals final : public SystemCollection {
 public:
  Vitals(std::shared_ptr<const std::string> server_id, std::shared_ptr<const query_vitals::Vitals> vitals);

  runtime::Task<std::expected<access::ScanReceiverPtr, errors::Error>> collection_scan(
      const access::ScanDescriptor& scan) override;
  // A fresh row per id that is the string "1" (also when the rows carry a server id).
  runtime::Task<std::expected<std::vector<value::ScanItem>, errors::Error>> get_by_id(
      std::vector<types::Value> ids) override;
  runtime::Task<std::expected<std::uint64_t, errors::Error>> collection_count(
      const std::optional<zql_shared::ScalarExpr>& filter) override;

 private:
  types::Value value() const;

  std::shared_ptr<const std::string> server_id_;
  std::shared_ptr<const query_vitals::Vitals> vitals_;
};

}  // namespace zelto::zql::datasource::vitals
