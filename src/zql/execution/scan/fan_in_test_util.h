// Union and intersect scans under test: the operator between fake ends, with fake children
// whose output rows the test queues in advance.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "types/value/value_json.h"
#include "zql/execution/testing/fake_exchange.h"
#include "zql/execution/testing/operator_fixture.h"
#include "zql/value/item.h"

namespace zelto::zql::execution::scan::testing {

class FanInFixture : public execution::testing::OperatorFixture {
 protected:
  struct Children {
    std::vector<SenderPtr> senders;
    std::vector<ReceiverPtr> receivers;
  };

  // Fresh fake children; child_in_[i] records what child i was fed, child_out_[i] is what it
  // answers.
  Children children(std::size_t n) {
    child_in_.clear();
    child_out_.clear();
    Children out;
    for (std::size_t i = 0; i < n; ++i) {
      auto sender = std::make_unique<execution::testing::FakeSender>();
      auto receiver = std::make_unique<execution::testing::FakeReceiver>();
      child_in_.push_back(sender.get());
      child_out_.push_back(receiver.get());
      out.senders.push_back(std::move(sender));
      out.receivers.push_back(std::move(receiver));
    }
    return out;
  }

  // Queues one pass of child `i`, then its end of stream: per JSON object one row whose parts are
  // its members, its id taken from the parts as a scan's row is.
  void child_pass(std::size_t i, const std::vector<std::string>& rows) {
    for (const auto& r : rows) {
      auto object = types::Value::from_json_str(r)->object_ref();
      auto row = value::Item::new_eos();
      for (auto& [name, member] : object) {
        auto set = row.set_scan_item(name, value::ScanItem::materialised(member));
        EXPECT_TRUE(set.has_value()) << r;
      }
      child_out_[i]->push_row(std::move(row));
    }
    child_out_[i]->push_row(value::Item::new_eos());
  }

  void new_ends() {
    auto in = std::make_unique<execution::testing::FakeReceiver>();
    auto out = std::make_unique<execution::testing::FakeSender>();
    input_ = in.get();
    output_ = out.get();
    own_input_ = std::move(in);
    own_output_ = std::move(out);
  }

  std::vector<execution::testing::FakeSender*> child_in_;
  std::vector<execution::testing::FakeReceiver*> child_out_;
  ReceiverPtr own_input_;
  SenderPtr own_output_;
};

// The row's `part` member of the part `name` (the row's part `name` itself when `part` is
// empty) as JSON, or "EOS".
inline std::vector<std::string> rendered(const std::vector<value::Item>& rows, const std::string& name,
                                         const std::string& member = "") {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    if (r.is_eos()) {
      out.push_back("EOS");
      continue;
    }
    auto v = r.field_as_value(name);
    if (!v) {
      out.push_back("?");
    } else if (member.empty()) {
      out.push_back(types::to_json_string(*v));
    } else {
      out.push_back(types::to_json_string(v->object_ref().at(member)));
    }
  }
  return out;
}

}  // namespace zelto::zql::execution::scan::testing
