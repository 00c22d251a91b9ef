#pragma once
// The documents of a host's arguments kept as the CBOR the host gave them in: an INSERT that
// only writes them whole makes each new document's record from its bytes, the value tree the
// bytes decode to never built. Every other reader of such an argument reads its value, decoded
// into the arguments before anything reads them.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/value/value.h"
#include "types/value/value_cbor_prefix.h"

namespace zelto::zql::resolver {

class ArgumentDocuments {
 public:
  using Bytes = std::span<const std::uint8_t>;
  struct Argument {
    std::string name;
    // The array's elements, each an object in the shapes the arguments are decoded from directly,
    // its top level read on the way there.
    std::vector<types::CheckedObject> documents;
  };

  ArgumentDocuments() = default;
  // `owner` holds the bytes every document is a part of, and keeps their members alive.
  explicit ArgumentDocuments(std::shared_ptr<const std::vector<std::uint8_t>> owner) : owner_(std::move(owner)) {}

  bool empty() const noexcept { return arguments_.empty(); }
  const std::shared_ptr<const std::vector<std::uint8_t>>& owner() const noexcept { return owner_; }
  const std::vector<Argument>& arguments() const noexcept { return arguments_; }
  void add(std::string name, std::vector<types::CheckedObject> documents) {
    arguments_.push_back(Argument{std::move(name), std::move(documents)});
  }
  // The documents of the argument `name`, while they are held as bytes.
  const Argument* find(std::string_view name) const noexcept {
    for (const auto& a : arguments_) {
      if (a.name == name) return &a;
    }
    return nullptr;
  }

  // Decodes the argument `name` into `arguments`, where it stood as null, and holds it as bytes
  // no longer; decode_all_into does so for every one.
  void decode_into(std::map<std::string, types::Value, std::less<>>& arguments, std::string_view name);
  void decode_all_into(std::map<std::string, types::Value, std::less<>>& arguments);

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> owner_;
  std::vector<Argument> arguments_;
};

}  // namespace zelto::zql::resolver
