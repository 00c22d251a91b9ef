// Test helpers of the scan operators: a fixture whose request reads a fake collection "c"
// through the context's store access, documents, and a compact rendering of the rows that came
// out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "types/value/value.h"
#include "types/value/value_json.h"
#include "zql/access/testing/fake_store_access.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/testing/operator_fixture.h"
#include "zql/resolver/records/collection.h"
#include "zql/value/item.h"

namespace zelto::zql::execution::scan::testing {

using types::Value;

inline Value json(const std::string& text) { return *Value::from_json_str(text); }

// The document "dN" with member n = N.
inline Value doc(int n) { return json(R"({"_id":"d)" + std::to_string(n) + R"(","n":)" + std::to_string(n) + "}"); }
inline std::vector<Value> docs(int count) {
  std::vector<Value> out;
  for (int i = 1; i <= count; ++i) out.push_back(doc(i));
  return out;
}

// A row as "part=value" per part in part order, the scanned item rendered by its n or, without
// one, as JSON; "EOS" for the end of stream.
inline std::string render(const value::Item& r) {
  if (r.is_eos()) return "EOS";
  std::string out;
  for (const auto& [name, part] : r.parts()) {
    if (!out.empty()) out += " ";
    auto v = *r.field_as_value(name);
    std::string shown = types::to_json_string(v);
    if (const auto* object = v.if_object()) {
      auto n = object->find("n");
      if (n != object->end()) shown = "#" + types::to_json_string(n->second);
    }
    out += name + "=" + shown;
  }
  return out;
}
inline std::vector<std::string> render(const std::vector<value::Item>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(render(r));
  return out;
}

class ScanFixture : public execution::testing::OperatorFixture {
 protected:
  access::testing::FakeStoreAccess& store() {
    return dynamic_cast<access::testing::FakeStoreAccess&>(*context_->store_access());
  }
  // The settings of the collection "c"; changes show in every access made from it.
  access::testing::FakeCollection& collection() { return store().collection("c"); }
  const access::testing::FakeCalls& calls() { return store().calls(); }

  // The collection's access as the visitor resolves it from the context's store access.
  std::shared_ptr<access::CollectionAccess> access() {
    collection();
    auto descriptor = std::make_shared<const access::testing::FakeCollectionDescriptor>(
        "default", "c", std::make_shared<const access::testing::FakeCollection>());
    return *store().datasource("default")->collection_access(descriptor);
  }

  // Producers a stopped scan told to stop end on their own task; give them a moment.
  std::int64_t settled_live_scans() {
    for (int i = 0; i < 2000 && calls().live_scans.load() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return calls().live_scans.load();
  }

  std::vector<std::string> rows() const { return render(output_->rows); }

  // The capture spans every case of a table; a case counts from its own start.
  void mark_log() { log_mark_ = sink_->events().size(); }
  std::size_t logged_since_mark(const std::string& message) const {
    std::size_t n = 0;
    const auto events = sink_->events();
    for (std::size_t i = log_mark_; i < events.size(); ++i) n += events[i].message == message;
    return n;
  }
  std::size_t log_mark_ = 0;

  template <class Op, class Node>
  std::unique_ptr<Op> make(Node node) {
    auto in = std::make_unique<execution::testing::FakeReceiver>();
    auto out = std::make_unique<execution::testing::FakeSender>();
    input_ = in.get();
    output_ = out.get();
    return std::make_unique<Op>(std::move(node), access(), std::move(out), std::move(in));
  }
};

inline const std::string kMissingEos = "operator closed sender without a prior EOS; sending internal error";

}  // namespace zelto::zql::execution::scan::testing
