/*
 * Builds and combines metric keys, hashes them and renders them as text. Equality, hash and text
 * all walk the labels in list order, so two keys with the same labels in a different order are
 * different keys. A hash is computed from the content and then kept in the key's atomic cell.
 */
#include "metrics/key.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

namespace zelto::metrics {

ArcStr ArcStr::shared(std::string text) {
  ArcStr s;
  s.owner_ = std::make_shared<const std::string>(std::move(text));
  // Taken only after the move: a short string keeps its bytes inside the string object, so a
  // pointer into `text` would dangle.
  s.data_ = s.owner_->data();
  s.size_ = s.owner_->size();
  return s;
}

bool operator==(const KeyLabels& a, const KeyLabels& b) noexcept {
  auto x = a.span(), y = b.span();
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (!(x[i] == y[i])) return false;
  return true;
}

std::uint64_t KeyHash::compute(std::string_view name, std::span<const Label> labels) noexcept {
  // Ends each field: {"ab","c"} feeds ab FF c FF, {"a","bc"} feeds a FF bc FF. UTF-8 text never
  // contains this byte.
  static constexpr unsigned char kSep = 0xFF;
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  auto feed = [&](std::string_view s) {
    XXH3_64bits_update(&state, s.data(), s.size());
    XXH3_64bits_update(&state, &kSep, 1);
  };
  feed(name);
  for (const Label& l : labels) {
    feed(l.key().view());
    feed(l.value().view());
  }
  return XXH3_64bits_digest(&state);
}

std::uint64_t Key::compute_hash() const noexcept {
  std::uint64_t h = KeyHash::compute(name_.view(), labels_.span());
  // 0 means "not computed"; storing it would make every later call hash again.
  if (h == 0) h = 0x9E3779B97F4A7C15ull;
  hash_.store(h, std::memory_order_release);
  return h;
}

Key Key::with_labels(std::vector<Label> more) const {
  std::vector<Label> all;
  all.reserve(labels_.size() + more.size());
  all.insert(all.end(), labels_.span().begin(), labels_.span().end());
  for (auto& l : more) all.push_back(std::move(l));
  return Key(name_, KeyLabels(std::move(all)));
}

std::string labels_to_string(const KeyLabels& labels) {
  std::string out;
  bool first = true;
  for (const Label& l : labels.span()) {
    if (!first) out += ", ";
    first = false;
    out += l.key().view();
    out += "=\"";
    out += l.value().view();
    out += '"';
  }
  return out;
}

std::string Key::to_string() const {
  std::string out(name_.view());
  if (labels_.empty()) return out;
  out += '{';
  out += labels_to_string(labels_);
  out += '}';
  return out;
}

}  // namespace zelto::metrics
