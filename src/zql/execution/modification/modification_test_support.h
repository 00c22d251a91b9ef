// Tests of the modification operators: one operator between a fake input and a fake output, over
// a collection of the in-memory store whose writes are recorded.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "types/ids/document_id.h"
#include "types/value/value.h"
#include "types/value/value_json.h"
#include "zql/request/request.h"
#include "zql/access/testing/fake_store_access.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/testing/fake_exchange.h"
#include "zql/execution/testing/operator_fixture.h"
#include "zql/value/item.h"
#include "zql_shared/mutators.h"
#include "zql/request/testing/blank_request.h"

namespace zelto::zql::execution::modification::testing {

using execution::testing::FakeReceiver;
using execution::testing::FakeSender;

// A fake output whose consumer asks for restarts: `maybe_reset` answers from `reset_requests`,
// oldest first, then false. Everything else is the wrapped fake's.
class ResetAskingSender final : public exchange::Sender<value::Item, errors::Error> {
 public:
  explicit ResetAskingSender(std::unique_ptr<FakeSender> inner) : inner_(std::move(inner)) {}

  std::deque<bool> reset_requests;

  runtime::Task<exchange::SendOutcome> send(value::Item row) override { return inner_->send(std::move(row)); }
  runtime::Task<exchange::ErrorResult<errors::Error>> error(errors::Error err) override {
    return inner_->error(std::move(err));
  }
  void close() override { inner_->close(); }
  bool is_closed() const override { return inner_->is_closed(); }
  void stop() override { inner_->stop(); }
  bool is_stopped() const override { return inner_->is_stopped(); }
  std::unique_ptr<exchange::Controller> controller() const override { return inner_->controller(); }
  std::size_t heartbeat_yields() const override { return inner_->heartbeat_yields(); }
  std::size_t yields() const override { return inner_->yields(); }
  runtime::Task<exchange::SendOutcome> send_batch(std::vector<value::Item> rows) override {
    return inner_->send_batch(std::move(rows));
  }
  bool maybe_reset() override {
    if (reset_requests.empty()) return false;
    bool asked = reset_requests.front();
    reset_requests.pop_front();
    return asked;
  }
  void reset() override { inner_->reset(); }

 private:
  std::unique_ptr<FakeSender> inner_;
};

inline types::Value json(const std::string& text) { return *types::Value::from_json_str(text); }
inline value::Item row(const std::string& text) { return execution::testing::row_from_json(text); }
inline types::DocumentId doc_id(const types::Value& v) { return *types::DocumentId::try_from_value(v); }
inline types::DocumentId doc_id(const std::string& s) { return doc_id(types::Value(s)); }

// A row as its value object in JSON; "EOS" for the end of stream.
inline std::string render(const value::Item& r) {
  if (r.is_eos()) return "EOS";
  return types::to_json_string(types::Value(r.to_value_object()));
}
inline std::vector<std::string> render(const std::vector<value::Item>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(render(r));
  return out;
}
inline std::vector<std::string> render(const std::vector<types::DocumentId>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(id.to_string());
  return out;
}

// A map of field mutators as JSON, each field shown by the value it sets.
inline std::string render(const zql_shared::MapMutators& fields) {
  types::Value::Object shown;
  for (const auto& [name, mutator] : fields) {
    if (const auto* set = std::get_if<zql_shared::mutators::SetValue>(&mutator.v)) {
      shown.insert_or_assign(name, set->value);
    } else if (const auto* add = std::get_if<zql_shared::mutators::IncrementCounter>(&mutator.v)) {
      shown.insert_or_assign(name, types::Value("+" + std::to_string(add->amount)));
    } else {
      shown.insert_or_assign(name, types::Value("(other mutator)"));
    }
  }
  return types::to_json_string(types::Value(std::move(shown)));
}

class ModificationFixture : public execution::testing::OperatorFixture {
 protected:
  ModificationFixture() { fresh(); }

  // A new request over a new collection (writable unless a test says otherwise).
  void fresh(types::Value::Object arguments = {}) {
    ExecutionContext::Options options;
    options.arguments = std::move(arguments);
    context_ = ExecutionContext::create(request::testing::blank_request(), RequestIdentity{},
                                        std::make_shared<access::testing::FakeStoreAccess>(), std::move(options));
    collection_ = std::make_shared<access::testing::FakeCollection>();
    collection_->writable = true;
    calls_ = std::make_shared<access::testing::FakeCalls>();
  }

  std::shared_ptr<access::CollectionAccess> access() {
    return std::make_shared<access::testing::FakeCollectionAccess>(collection_, calls_);
  }

  // The operator made from `node` over the collection, between fresh fake ends.
  template <class Op, class Node>
  std::unique_ptr<Op> make(Node node) {
    auto in = std::make_unique<FakeReceiver>();
    auto out = std::make_unique<FakeSender>();
    input_ = in.get();
    output_ = out.get();
    auto asking = std::make_unique<ResetAskingSender>(std::move(out));
    asking_ = asking.get();
    return std::make_unique<Op>(std::move(node), access(), std::move(asking), std::move(in));
  }

  // Feeds the rows, then an end of stream, then ends the input.
  void feed(std::vector<value::Item> rows, bool eos = true, bool end = true) {
    for (auto& r : rows) input_->push_row(std::move(r));
    if (eos) input_->push_row(value::Item::new_eos());
    if (end) input_->end();
  }

  std::vector<std::string> changed_ids() { return render(rt_.block_on(context_->changed_ids())); }
  std::vector<Warning> warnings() { return rt_.block_on(context_->warnings()); }

  std::shared_ptr<access::testing::FakeCollection> collection_;
  std::shared_ptr<access::testing::FakeCalls> calls_;
  ResetAskingSender* asking_ = nullptr;
};

}  // namespace zelto::zql::execution::modification::testing
