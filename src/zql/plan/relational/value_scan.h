// Rows from a list of values: an empty result, or the documents of an INSERT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zql/plan/plan_operator.h"

namespace zelto::zql::plan::value_scan {

struct ValueScanOperator {
  std::uint64_t id = 0;
  std::optional<std::string> alias;
  std::vector<types::Value> values;
  // The values are the documents of an INSERT.
  bool insert_source = false;
  // An INSERT's documents read where its resolved statement holds them, which `owner` keeps
  // alive as long as the scan can run; `values` is then empty. A kept statement is never
  // changed, so a plan run again sees the same documents.
  std::vector<const types::Value*> borrowed;
  std::shared_ptr<const void> owner;
  // The borrowed documents are this run's alone: the statement that holds them was resolved for
  // the run and is never kept for another, nor made const, so the INSERT may take their values
  // over instead of copying them.
  bool given_up = false;
  // Beside `borrowed`, where any INSERT document is held as the CBOR bytes of its object
  // (resolver::ArgumentDocuments): that document's bytes where its `borrowed` entry is null.
  std::vector<types::CheckedObject> bytes;

  std::size_t size() const noexcept { return owner ? borrowed.size() : values.size(); }
  // The bytes of a document held so; null for one held as a value.
  const types::CheckedObject* bytes_of(std::size_t index) const noexcept {
    return owner && !bytes.empty() && borrowed[index] == nullptr ? &bytes[index] : nullptr;
  }
  // The document at `index`; one held as bytes is decoded into `holder`.
  const types::Value& value(std::size_t index, types::Value& holder) const;
  // For a document held as a value only.
  const types::Value& value(std::size_t index) const noexcept { return owner ? *borrowed[index] : values[index]; }

  types::Value::Object to_value_object(const RunStatistics* profile) const;
};

}  // namespace zelto::zql::plan::value_scan
