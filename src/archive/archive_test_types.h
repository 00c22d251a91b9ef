// Archivable types shared by the archive tests: a record written by hand through the
// extension point, and a recursive tree for depth and overlap cases.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.h"

namespace zelto::archive::testing {

// A record with scalar, text, optional and nested-sequence fields, laid out by hand:
//   0 id u64 | 8 name text | 16 flag bool | 17 score optional<f64> | 26 tags vector<string>
struct Record {
  std::uint64_t id = 0;
  std::string name;
  bool flag = false;
  std::optional<double> score;
  std::vector<std::string> tags;
  friend bool operator==(const Record&, const Record&) = default;
};

// A tree node: a label and children, through a vector (references nest one level per node).
struct Tree {
  std::int32_t label = 0;
  std::vector<Tree> children;
  friend bool operator==(const Tree&, const Tree&) = default;
};

}  // namespace zelto::archive::testing

namespace zelto::archive {

template <>
struct Archive<testing::Record> {
  using R = testing::Record;
  // The fields in record order add up to 34 bytes; the 9 is the optional's flag byte plus an
  // 8-byte double. The offsets written out in View and validate have to change together with this
  // sum.
  static constexpr std::uint32_t kSize = 8 + 8 + 1 + 9 + 8;
  struct Resolver {
    TextResolver name;
    Archive<std::optional<double>>::Resolver score;
    SeqResolver tags;
  };
  class View {
   public:
    explicit View(const std::uint8_t* p) : p_(p) {}
    std::uint64_t id() const { return load_le<std::uint64_t>(p_); }
    TextView name() const { return TextView(p_ + 8); }
    bool flag() const { return p_[16] != 0; }
    OptionalView<double> score() const { return OptionalView<double>(p_ + 17); }
    VectorView<std::string> tags() const { return VectorView<std::string>::from_record(p_ + 26); }

   private:
    const std::uint8_t* p_;
  };
  // Writes the fields' out-of-line data first, so that write_record can append one unbroken
  // 34-byte record. A vector of records relies on this: it runs this step for every element before
  // writing the first record, since data appended in between would leave gaps.
  static Resolver write_children(Writer& w, const R& r) {
    auto name = Archive<std::string>::write_children(w, r.name);
    auto score = Archive<std::optional<double>>::write_children(w, r.score);
    auto tags = Archive<std::vector<std::string>>::write_children(w, r.tags);
    return {name, score, tags};
  }
  // The order of these calls is the layout that View reads. An absent score still takes 9 bytes,
  // which keeps tags at offset 26.
  static void write_record(Writer& w, const R& r, const Resolver& res) {
    w.put(r.id);
    Archive<std::string>::write_record(w, r.name, res.name);
    w.put_bool(r.flag);
    Archive<std::optional<double>>::write_record(w, r.score, res.score);
    Archive<std::vector<std::string>>::write_record(w, r.tags, res.tags);
  }
  static View view(const std::uint8_t* p) { return View(p); }
  // The id at offset 0 has no check because every 8-byte pattern is a valid integer. The first
  // field that fails ends the walk with its error.
  static std::expected<void, Error> validate(Validator& v, std::uint32_t pos) {
    if (auto r = v.check<std::string>(pos + 8); !r) return r;
    if (auto r = v.check<bool>(pos + 16); !r) return r;
    if (auto r = v.check<std::optional<double>>(pos + 17); !r) return r;
    return v.check<std::vector<std::string>>(pos + 26);
  }
  static std::expected<R, Error> to_owned(View v) {
    R r;
    r.id = v.id();
    r.name = std::string(v.name().str());
    r.flag = v.flag();
    if (v.score()) r.score = v.score().value();
    auto tags = Archive<std::vector<std::string>>::to_owned(v.tags());
    if (!tags) return std::unexpected(tags.error());
    r.tags = std::move(*tags);
    return r;
  }
};

template <>
struct Archive<testing::Tree> {
  using T = testing::Tree;
  static constexpr std::uint32_t kSize = 4 + 8;
  using Resolver = SeqResolver;
  struct View {
    const std::uint8_t* p;
    std::int32_t label() const { return load_le<std::int32_t>(p); }
    VectorView<T> children() const { return VectorView<T>::from_record(p + 4); }
  };
  // Recurses through the vector archive, so the deepest nodes come first and a parent follows its
  // children. In an empty writer, a root with two leaves puts them at 0 and 12 and its own record
  // at 24; its offset field at 28 then holds -28.
  static Resolver write_children(Writer& w, const T& t) { return Archive<std::vector<T>>::write_children(w, t.children); }
  static void write_record(Writer& w, const T& t, const Resolver& r) {
    w.put(t.label);
    Archive<std::vector<T>>::write_record(w, t.children, r);
  }
  static View view(const std::uint8_t* p) { return View{p}; }
  static std::expected<void, Error> validate(Validator& v, std::uint32_t pos) { return v.check<std::vector<T>>(pos + 4); }
  // Copies the subtree by recursion, nesting one level deeper per tree level; a failing child
  // discards the partly built node.
  static std::expected<T, Error> to_owned(View v) {
    T t;
    t.label = v.label();
    auto c = Archive<std::vector<T>>::to_owned(v.children());
    if (!c) return std::unexpected(c.error());
    t.children = std::move(*c);
    return t;
  }
};

}  // namespace zelto::archive
