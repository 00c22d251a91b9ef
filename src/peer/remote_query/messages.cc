/*
 * Reads and writes the CBOR forms of requests and responses, and translates failures into the
 * kinds and letters of the wire. A request payload passes from its envelope to
 * read_compat_request, and JSON is first converted to CBOR so that one reader decides what both
 * encodings accept. Below the envelope, the causes of a failed request decode shrink to Malformed,
 * which read_request turns into one SerializationError; the response readers instead return a text
 * for the cause. One table of kinds serves the constructors of ServiceError, the response writer
 * and the response reader.
 */
#include "peer/remote_query/messages.h"

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <utility>

#include "cbor/reader.h"
#include "cbor/writer.h"
#include "peer/remote_query/errors.h"
#include "tlv/envelope.h"
#include "tlv/packaging.h"
#include "types/value/value_cbor.h"
#include "zql/dto/raw_query.h"

namespace zelto::peer::remote_query {

namespace {

using Kind = ServiceError::Kind;

// One row for each ServiceError::Kind: the name is printed by debug(), the code is the map key of
// a failure in a response, and text says whether the constructors keep a text.
struct KindInfo {
  std::string_view name;
  std::string_view code;
  bool text;
};

// The rows must stand in the order of the enumerators, since info() indexes by the kind's number
// and from_code() casts a row number back to a kind. A new kind needs its row at the same place
// and a larger array size, and its code must differ from the others because from_code() returns
// the first match.
constexpr std::array<KindInfo, 13> kKinds = {{
    {"Denied", "n", true},
    {"DisallowedQueryType", "q", true},
    {"Timeout", "t", false},
    {"RemoteQueryDisabled", "d", false},
    {"UnsatisfactoryRequesterPermissions", "p", false},
    {"MalformedQuery", "m", true},
    {"ExecutionError", "e", true},
    {"ResponseTooLong", "l", false},
    {"ConfigurationError", "g", true},
    {"UnsupportedQueryFormat", "u", true},
    {"CompatibilityError", "c", true},
    {"SerializationError", "w", true},
    {"ReceiveError", "r", true},
}};

// Has no range check, so the kind must be one of the enumerators.
const KindInfo& info(Kind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

ServiceError deserialize_failed() { return ServiceError(Kind::SerializationError, kDeserializeFailed); }

// ---- reading CBOR

// Why a request does not decode; the reader answers every such cause with one text.
struct Malformed {};
// Functions returning Read pass Malformed upward unchanged; only read_request gives it a meaning
// for the requester.
template <class T>
using Read = std::expected<T, Malformed>;

// Drops the reader's own error and keeps the value, so callers can propagate a failure without
// converting its type.
template <class T>
Read<T> decoded(std::expected<T, cbor::Error> r) {
  if (!r) return std::unexpected(Malformed{});
  return std::move(*r);
}

// The End of a container comes back as an ordinary item, so callers have to test for it
// themselves.
Read<cbor::Item> next_item(cbor::Reader& r) {
  auto item = r.next();
  if (!item) return std::unexpected(Malformed{});
  return *item;
}

// Accepts two shapes, the array [secs, nanos] and a map with those names in either order. Two and
// a half seconds is [2, 500000000] or {"secs": 2, "nanos": 500000000}.
Read<RequestDuration> read_duration(std::span<const std::uint8_t> raw) {
  cbor::Reader r(raw);
  auto head = next_item(r);
  if (!head) return std::unexpected(head.error());
  // Kept optional so that a field which is absent can be told from one given as 0; both fields are
  // required.
  std::optional<std::uint64_t> secs;
  std::optional<std::uint64_t> nanos;
  if (head->type == cbor::Type::Array) {
    auto s = decoded(r.read_u64());
    if (!s) return std::unexpected(s.error());
    auto n = decoded(r.read_u64());
    if (!n) return std::unexpected(n.error());
    // A third element shows up here as something other than End and is refused.
    auto end = next_item(r);
    if (!end || end->type != cbor::Type::End) return std::unexpected(Malformed{});
    secs = *s;
    nanos = *n;
  } else if (head->type == cbor::Type::Map) {
    for (;;) {
      auto key = next_item(r);
      if (!key) return std::unexpected(key.error());
      if (key->type == cbor::Type::End) break;
      if (key->type != cbor::Type::Text) return std::unexpected(Malformed{});
      const std::string name = key->text();
      std::optional<std::uint64_t>* slot = name == "secs" ? &secs : name == "nanos" ? &nanos : nullptr;
      if (slot == nullptr) {
        // An unknown key is tolerated, but its value must be stepped over, or the loop would take
        // that value for the next key.
        if (!r.skip()) return std::unexpected(Malformed{});
        continue;
      }
      // A key given twice is refused even when both values are equal.
      if (slot->has_value()) return std::unexpected(Malformed{});
      auto v = decoded(r.read_u64());
      if (!v) return std::unexpected(v.error());
      *slot = *v;
    }
  } else {
    return std::unexpected(Malformed{});
  }
  // The nanoseconds are still 64 bits wide here, so the range check comes before the cast;
  // 4294967296 would otherwise turn into 0.
  if (!secs || !nanos || *nanos > UINT32_MAX || !r.finish()) return std::unexpected(Malformed{});
  return RequestDuration{*secs, static_cast<std::uint32_t>(*nanos)};
}

// Decodes one query from its own encoded bytes. The reader starts at the beginning of the field
// and not of the message, and finish() must accept it after the query.
Read<zql::dto::v1::Statement> read_statement(std::span<const std::uint8_t> raw) {
  cbor::Reader r(raw);
  auto query = zql::dto::read_raw_query_buffered<zql::dto::NeverLegacy>(r);
  if (!query || !r.finish()) return std::unexpected(Malformed{});
  return *query->statement();
}

// Returns an owned string, so the result does not depend on the message buffer.
Read<std::string> read_text(std::span<const std::uint8_t> raw) {
  cbor::Reader r(raw);
  auto text = decoded(r.read_text_owned());
  if (!text || !r.finish()) return std::unexpected(Malformed{});
  return std::move(*text);
}

// The query kind's three fields, from their encoded values.
Read<ServiceRequest> query_request(std::span<const std::uint8_t> i, std::span<const std::uint8_t> q,
                                   std::span<const std::uint8_t> t) {
  // The fields are decoded one after the other and the first failure ends the work. The order does
  // not show outside, because each failure is the same Malformed.
  auto text = read_text(i);
  if (!text) return std::unexpected(text.error());
  auto statement = read_statement(q);
  if (!statement) return std::unexpected(statement.error());
  auto duration = read_duration(t);
  if (!duration) return std::unexpected(duration.error());
  return ServiceRequest{std::move(*text), std::move(*statement), *duration};
}

// The version-1 request: the query kind, or none for any other kind tag.
Read<std::optional<ServiceRequest>> read_v1_request(cbor::Reader& r) {
  // The request may be an array, [tag, i, q, t], or a map with the keys "r", "i", "q" and "t".
  // Both shapes collect the encoded fields first and decode them through query_request only when
  // the tag is "q".
  auto head = next_item(r);
  if (!head) return std::unexpected(head.error());
  if (head->type == cbor::Type::Array) {
    auto tag = decoded(r.read_text_owned());
    if (!tag) return std::unexpected(tag.error());
    // These spans point into the reader's input and own nothing, so the input must live until
    // query_request has decoded them.
    std::vector<std::span<const std::uint8_t>> fields;
    for (;;) {
      // Three fields still pass so that the End after them can be read. A fourth is collected, and
      // the next round then refuses the array, whatever its tag is.
      if (fields.size() > 3) return std::unexpected(Malformed{});
      // The position is taken before the head is read, so that the span covers the whole encoded
      // value, head included.
      const std::size_t at = r.position();
      auto item = next_item(r);
      if (!item) return std::unexpected(item.error());
      if (item->type == cbor::Type::End) break;
      // The head is already consumed, so only the remainder of the item is skipped; for a
      // container that is its contents.
      if (!r.skip_rest(*item)) return std::unexpected(Malformed{});
      fields.push_back(r.input().subspan(at, r.position() - at));
    }
    // Another kind is an empty optional and not an error, which lets read_request answer
    // CompatibilityError instead of SerializationError. Its fields were stepped over but not
    // decoded, so their number may be anything from 0 to 3.
    if (*tag != "q") return std::optional<ServiceRequest>();
    if (fields.size() != 3) return std::unexpected(Malformed{});
    auto request = query_request(fields[0], fields[1], fields[2]);
    if (!request) return std::unexpected(request.error());
    return std::optional<ServiceRequest>(std::move(*request));
  }
  if (head->type != cbor::Type::Map) return std::unexpected(Malformed{});
  // The kind tag may come after the fields, so the fields are kept encoded until it is known.
  std::optional<std::string> tag;
  // Like the array's fields, these are views of the reader's input and are used before this
  // function returns.
  std::optional<std::span<const std::uint8_t>> i, q, t;
  for (;;) {
    auto key = next_item(r);
    if (!key) return std::unexpected(key.error());
    if (key->type == cbor::Type::End) break;
    if (key->type != cbor::Type::Text) return std::unexpected(Malformed{});
    const std::string name = key->text();
    if (name == "r") {
      // A second tag is refused, even one equal to the first.
      if (tag) return std::unexpected(Malformed{});
      auto text = decoded(r.read_text_owned());
      if (!text) return std::unexpected(text.error());
      tag = std::move(*text);
      continue;
    }
    // The value is consumed before its key is looked up, so an unknown key needs no separate skip
    // and the reader already stands at the next key.
    auto raw = decoded(r.read_raw());
    if (!raw) return std::unexpected(raw.error());
    auto* slot = name == "i" ? &i : name == "q" ? &q : name == "t" ? &t : nullptr;
    if (slot == nullptr) continue;
    // A repeated field is refused here, before the tag is considered, so this holds for requests
    // of other kinds as well.
    if (slot->has_value()) return std::unexpected(Malformed{});
    *slot = *raw;
  }
  if (!tag) return std::unexpected(Malformed{});
  // Tested before the required fields, since another kind need not have "i", "q" or "t".
  if (*tag != "q") return std::optional<ServiceRequest>();
  if (!i || !q || !t) return std::unexpected(Malformed{});
  auto request = query_request(*i, *q, *t);
  if (!request) return std::unexpected(request.error());
  return std::optional<ServiceRequest>(std::move(*request));
}

// {"1": request}.
Read<std::optional<ServiceRequest>> read_compat_request(std::span<const std::uint8_t> cbor_bytes) {
  cbor::Reader r(cbor_bytes);
  auto head = next_item(r);
  if (!head || head->type != cbor::Type::Map) return std::unexpected(Malformed{});
  auto key = next_item(r);
  // The version must be the first key; a map that begins with any other key is refused without
  // looking further.
  if (!key || key->type != cbor::Type::Text || key->text() != "1") return std::unexpected(Malformed{});
  auto request = read_v1_request(r);
  // Only a failed read returns here. An empty optional, meaning another kind, goes on to the
  // checks below, so a broken ending is reported as malformed and not as an incompatible kind.
  if (!request) return request;
  auto end = next_item(r);
  // A second version entry would appear in place of End, so the map can hold no more than the one
  // entry.
  if (!end || end->type != cbor::Type::End || !r.finish()) return std::unexpected(Malformed{});
  return request;
}

// ---- JSON requests, read through their CBOR equivalent

// The parser's events written straight as CBOR, so that a key given twice stays twice and is
// refused by the same reader as in CBOR (a JSON tree would keep only one of them). A container's
// head goes in front of its children once their count is known.
class JsonToCbor {
 public:
  // basic_parser takes these four limits from its handler; the largest size_t leaves the sizes
  // without a bound of their own.
  constexpr static std::size_t max_object_size = static_cast<std::size_t>(-1);
  constexpr static std::size_t max_array_size = static_cast<std::size_t>(-1);
  constexpr static std::size_t max_key_size = static_cast<std::size_t>(-1);
  constexpr static std::size_t max_string_size = static_cast<std::size_t>(-1);

  using ec = boost::system::error_code;
  using sv = boost::json::string_view;

  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_array_begin(ec&) { return open(); }
  bool on_array_end(std::size_t n, ec&) { return close(4, n); }
  bool on_object_begin(ec&) { return open(); }
  bool on_object_end(std::size_t n, ec&) { return close(5, n); }
  // The parser may deliver a long string or key in pieces. The pieces wait in pending_ until
  // on_string or on_key brings the last one.
  bool on_string_part(sv s, std::size_t, ec&) { return part(s); }
  bool on_string(sv s, std::size_t, ec&) { return text(s); }
  bool on_key_part(sv s, std::size_t, ec&) { return part(s); }
  bool on_key(sv s, std::size_t, ec&) { return text(s); }
  // Nothing is collected, because the final number callback brings the complete value.
  bool on_number_part(sv, ec&) { return true; }
  // Boost reports each integer that fits in int64 here, positive ones included, and uses on_uint64
  // only above INT64_MAX. The usual "secs" and "nanos" of a JSON request therefore come through
  // this callback and must end up in a form that read_u64 accepts.
  bool on_int64(std::int64_t v, sv, ec&) {
    cbor::Writer w;
    w.i64(v);
    return append(w.take());
  }
  bool on_uint64(std::uint64_t v, sv, ec&) {
    cbor::Writer w;
    w.u64(v);
    return append(w.take());
  }
  bool on_double(double v, sv, ec&) {
    cbor::Writer w;
    w.f64(v);
    return append(w.take());
  }
  bool on_bool(bool v, ec&) {
    // The one-byte CBOR values for true and false; the 0xf6 in on_null is null.
    out_.push_back(v ? 0xf5 : 0xf4);
    return true;
  }
  bool on_null(ec&) {
    out_.push_back(0xf6);
    return true;
  }
  // Comments are off in the parser's default options, which json_as_cbor keeps, but basic_parser
  // still requires the two callbacks.
  bool on_comment_part(sv, ec&) { return true; }
  bool on_comment(sv, ec&) { return true; }

  // Moves the bytes out, so it is meant to be called once, after the parse is done.
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  // Remembers where the container's bytes start; close() puts the head there. Each open() is
  // matched by one close(), which removes the entry again.
  bool open() {
    starts_.push_back(out_.size());
    return true;
  }
  // For [1,[2]] the children give 01 02 with starts 0 and 1. Closing the inner array inserts 81 at
  // 1, giving 01 81 02, and closing the outer one inserts 82 at 0, giving 82 01 81 02.
  bool close(std::uint8_t major, std::size_t n) {
    cbor::Writer w;
    if (major == 4) {
      w.array(n);
    } else {
      w.map(n);
    }
    auto head = w.take();
    // The insertion moves only bytes at or after this start. The starts still on the stack belong
    // to enclosing containers and are not larger, so they stay correct.
    out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(starts_.back()), head.begin(), head.end());
    starts_.pop_back();
    return true;
  }
  bool part(sv s) {
    pending_.append(s.data(), s.size());
    return true;
  }
  bool text(sv s) {
    pending_.append(s.data(), s.size());
    cbor::Writer w;
    w.text(pending_);
    // Must be emptied here, or the next key or string would begin with this one's text.
    pending_.clear();
    return append(w.take());
  }
  bool append(const std::vector<std::uint8_t>& bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return true;
  }

  std::vector<std::uint8_t> out_;
  // A stack with one entry per open container, the innermost last.
  std::vector<std::size_t> starts_;
  std::string pending_;
};

Read<std::vector<std::uint8_t>> json_as_cbor(std::span<const std::uint8_t> json) {
  boost::json::parse_options options;
  // Deeper nesting makes the parser set ec, so the document ends up as Malformed.
  options.max_depth = 127;
  boost::json::basic_parser<JsonToCbor> p(options);
  boost::system::error_code ec;
  const auto* text = reinterpret_cast<const char*>(json.data());
  // The first argument says that no more input follows, so an incomplete document is an error and
  // not a pause.
  const std::size_t used = p.write_some(false, text, json.size(), ec);
  // The count of consumed bytes is compared as well, since a complete document followed by other
  // characters must not pass.
  if (ec || used != json.size() || !p.done()) return std::unexpected(Malformed{});
  return p.handler().take();
}

// ---- writing

void write_value_or_null(cbor::Writer& w, const std::optional<types::Value>& v) {
  if (v) {
    types::write_cbor(w, *v);
  } else {
    w.null();
  }
}

// Each map or array head is written with its count before the contents, so a field added to or
// removed from a branch must change the number given to map() there.
void write_v1_response(cbor::Writer& w, const ServiceResponse& response) {
  if (const auto* ok = response.succeeded()) {
    w.map(4);
    // The status has to be the first entry: read_v1_response recognises the other keys only after
    // it has seen the status, and skips them otherwise.
    w.text("s");
    w.text("s");
    w.text("i");
    w.array(ok->items.size());
    for (const auto& item : ok->items) {
      w.map(item.size());
      for (const auto& [k, v] : item) {
        w.text(k);
        types::write_cbor(w, v);
      }
    }
    w.text("w");
    w.array(ok->warnings.size());
    for (const auto& warning : ok->warnings) {
      w.map(2);
      w.text("i");
      write_value_or_null(w, warning.id);
      w.text("d");
      w.text(warning.description.str());
    }
    w.text("c");
    w.u64(ok->extra_warnings_count);
    return;
  }
  if (const auto* failed = response.failed()) {
    w.map(2);
    w.text("s");
    w.text("f");
    // The code letter is itself the key, so a timeout becomes {"s": "f", "t": null} and an
    // execution error {"s": "f", "e": "..."}.
    w.text(ServiceError::code_of(failed->kind()));
    if (failed->text()) {
      w.text(failed->text()->str());
    } else {
      w.null();
    }
    return;
  }
  // Reached when the response is neither a success nor a failure, which leaves NoOpResponse.
  w.map(1);
  w.text("s");
  w.text("NoOp");
}

// ---- reading responses (the requester's side)

std::string cbor_text(const cbor::Error& e) { return e.message; }

// An array of objects; `what` names an element in the error.
std::expected<std::vector<types::Value::Object>, std::string> read_objects(cbor::Reader& r, std::string_view what) {
  // Only the failure of this read matters; the loop below runs until End, which the reader also
  // reports for arrays of definite length.
  auto n = r.read_array();
  if (!n) return std::unexpected(cbor_text(n.error()));
  std::vector<types::Value::Object> out;
  for (;;) {
    auto item = r.next();
    if (!item) return std::unexpected(cbor_text(item.error()));
    if (item->type == cbor::Type::End) break;
    auto value = types::read_cbor(r, *item);
    if (!value) return std::unexpected(cbor_text(value.error()));
    // Any element that is not an object fails the whole array; none is left out silently.
    auto* object = value->if_object();
    if (object == nullptr) return std::unexpected(std::string(what) + " is not an object");
    out.push_back(std::move(*object));
  }
  return out;
}

// Handles the entries in the order they arrive, with the status deciding what a key means. The
// letters "w" and "c" are the warnings and their extra count after "s", but error codes after "f".
std::expected<ServiceResponse, std::string> read_v1_response(cbor::Reader& r) {
  auto head = r.next();
  if (!head) return std::unexpected(cbor_text(head.error()));
  if (head->type != cbor::Type::Map) return std::unexpected(std::string("a response is a map"));
  std::optional<std::string> status;
  std::optional<QuerySucceeded> ok;
  std::optional<ServiceError> failure;
  // Filled in place during the loop, so a success that lacks "i", "w" or "c" keeps an empty list
  // or a count of 0.
  QuerySucceeded fields;
  std::optional<std::pair<std::string, std::optional<std::string>>> code;
  for (;;) {
    auto key = r.next();
    if (!key) return std::unexpected(cbor_text(key.error()));
    if (key->type == cbor::Type::End) break;
    if (key->type != cbor::Type::Text) return std::unexpected(std::string("a key is not a text"));
    const std::string name = key->text();
    if (name == "s") {
      auto s = r.read_text_owned();
      if (!s) return std::unexpected(cbor_text(s.error()));
      status = std::move(*s);
    } else if (name == "i" && status == "s") {
      auto objects = read_objects(r, "an item");
      if (!objects) return std::unexpected(std::move(objects.error()));
      fields.items = std::move(*objects);
    } else if (name == "w" && status == "s") {
      auto objects = read_objects(r, "a warning");
      if (!objects) return std::unexpected(std::move(objects.error()));
      for (const auto& object : *objects) {
        QueryWarning warning;
        // A description that is absent or not a text leaves the default one; the warning itself is
        // kept.
        if (auto d = object.find("d"); d != object.end() && d->second.if_string() != nullptr) {
          warning.description = LimitedText(*d->second.if_string());
        }
        // An absent id and a null id both become no id, which matches write_value_or_null on the
        // writing side.
        if (auto i = object.find("i"); i != object.end() && !i->second.is_null()) warning.id = i->second;
        fields.warnings.push_back(std::move(warning));
      }
    } else if (name == "c" && status == "s") {
      auto c = r.read_u64();
      if (!c) return std::unexpected(cbor_text(c.error()));
      fields.extra_warnings_count = *c;
    } else if (status == "f" && ServiceError::from_code(name)) {
      auto value = r.next();
      if (!value) return std::unexpected(cbor_text(value.error()));
      std::optional<std::string> text;
      if (value->type == cbor::Type::Text) {
        text = value->text();
      } else if (value->type != cbor::Type::Null) {
        return std::unexpected(std::string("an error's value is neither a text nor null"));
      }
      // Keeps the letter with its optional text, so the error is built after the map has ended.
      code.emplace(name, std::move(text));
    } else {
      // Unknown keys are passed over together with their values, and so is a known key that comes
      // before the status or does not belong to it.
      if (auto skipped = r.skip(); !skipped) return std::unexpected(cbor_text(skipped.error()));
    }
  }
  if (status == "s") return ServiceResponse{std::move(fields)};
  if (status == "f") {
    if (!code) return std::unexpected(std::string("a failure without an error"));
    // The dereference cannot meet an empty optional, because a letter is stored in code only after
    // from_code() has recognised it.
    const Kind kind = *ServiceError::from_code(code->first);
    // The table has the last word on the text: a kind that carries one gets an empty text when
    // null was sent, and a kind without one drops whatever came with it.
    return ServiceResponse{code->second ? ServiceError(kind, *code->second) : ServiceError(kind)};
  }
  if (status == "NoOp") return ServiceResponse{NoOpResponse{}};
  return std::unexpected(std::string("an unknown response status"));
}

}  // namespace

bool ServiceError::carries_text(Kind kind) noexcept { return info(kind).text; }
std::string_view ServiceError::code_of(Kind kind) noexcept { return info(kind).code; }
// Matches the letter against the table and returns the row number as the kind; "e" stands in row 6
// and gives ExecutionError. An unknown letter gives nullopt, which makes the response reader skip
// that key.
std::optional<ServiceError::Kind> ServiceError::from_code(std::string_view code) noexcept {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i].code == code) return static_cast<Kind>(i);
  }
  return std::nullopt;
}

std::string ServiceError::message() const {
  // Kinds without a text ignore this, so the empty string stands only for a missing text.
  const std::string text = text_ ? text_->str() : std::string();
  switch (kind_) {
    case Kind::Denied:
      return "Remote query execution was denied: " + text;
    case Kind::DisallowedQueryType:
      return "Remote query type is disallowed: " + text;
    case Kind::Timeout:
      return "Remote query timed out";
    case Kind::RemoteQueryDisabled:
      return "Remote query is disabled at target";
    case Kind::UnsatisfactoryRequesterPermissions:
      return "Requester doesn't have sufficient permissions to perform a remote query";
    case Kind::MalformedQuery:
      return "Remote query " + text + " is not well-formed";
    case Kind::ExecutionError:
      return "Error when executing remote query: " + text;
    case Kind::ResponseTooLong:
      return "Remote query response is too long";
    case Kind::ConfigurationError:
      return "Configuration error for executing remote query: " + text;
    case Kind::UnsupportedQueryFormat:
      return "Unsupported query format: " + text;
    case Kind::CompatibilityError:
      return "Remote query compatibility error: " + text;
    case Kind::SerializationError:
      return "Remote query serialization error: " + text;
    case Kind::ReceiveError:
      return "Error while receiving remote query: " + text;
  }
  return text;
}

// Prints the parentheses whenever a text is present, even an empty one: ExecutionError(""), but
// plain Timeout.
std::string ServiceError::debug() const {
  std::string out(info(kind_).name);
  if (text_) out += "(\"" + text_->str() + "\")";
  return out;
}

ServiceError service_error_from(const zql::access::AllErrors& error) {
  const zql::access::StoreError* store = error.store_error();
  // The error is type-erased, so it is a RemoteExecError only when it is a store error and get_if
  // finds that type inside.
  const RemoteExecError* own = store == nullptr ? nullptr : store->get_if<RemoteExecError>();
  // Other failures of the engine carry no kind known here and travel as an execution error with
  // their full message.
  if (own == nullptr) return ServiceError(Kind::ExecutionError, error.message());
  using E = RemoteExecError::Kind;
  switch (own->kind()) {
    case E::DisallowedQueryType:
      return ServiceError(Kind::DisallowedQueryType, own->detail());
    case E::DisallowedMethod:
    case E::StoreError:
    case E::QueryError:
      // These three kinds send the bare payload, without the display text that message() would
      // give.
      return ServiceError(Kind::ExecutionError, own->detail());
    case E::ParameterStoreError:
      return ServiceError(Kind::ConfigurationError, own->detail());
    case E::PeerUnsupportedError:
      return ServiceError(Kind::UnsupportedQueryFormat, own->detail());
    case E::UnsupportedSystemCollection:
    case E::OffsetLimitUnsupported:
    case E::DocumentIdError:
    case E::SystemCollectionError:
      break;
  }
  // The kinds that broke out of the switch use the display text. OffsetLimitUnsupported shows why:
  // its detail is empty, so sending that would tell the requester nothing.
  return ServiceError(Kind::ExecutionError, own->message());
}

QuerySucceeded QuerySucceeded::from(const zql::request::ExecuteResponse& response) {
  QuerySucceeded out;
  out.items.reserve(response.items.size());
  for (const auto& item : response.items) out.items.push_back(item.to_value_object());
  out.warnings.reserve(response.warnings.size());
  for (const auto& warning : response.warnings) {
    QueryWarning w{LimitedText(warning.text), std::nullopt};
    // A null value becomes no id, so a result built here equals the same result after it was
    // written and read back in this respect.
    if (!warning.value.is_null()) w.id = warning.value;
    out.warnings.push_back(std::move(w));
  }
  const std::uint64_t kept = response.warnings.size();
  // Counts the warnings the engine did not keep: a total of 10 with 3 kept gives 7. The comparison
  // comes first because the numbers are unsigned, and a total below the kept count would wrap
  // round instead of giving 0.
  out.extra_warnings_count = response.total_warnings_count > kept ? response.total_warnings_count - kept : 0;
  return out;
}

std::string QuerySucceeded::debug() const {
  std::string out = "QuerySucceeded { items: [";
  for (std::size_t n = 0; n < items.size(); ++n) {
    if (n > 0) out += ", ";
    out += types::Value(items[n]).debug_string();
  }
  out += "], warnings: [";
  for (std::size_t n = 0; n < warnings.size(); ++n) {
    if (n > 0) out += ", ";
    out += "QueryWarning { id: ";
    out += warnings[n].id ? "Some(" + warnings[n].id->debug_string() + ")" : std::string("None");
    out += ", description: \"" + warnings[n].description.str() + "\" }";
  }
  out += "], extra_warnings_count: " + std::to_string(extra_warnings_count) + " }";
  return out;
}

std::string ServiceResponse::debug() const {
  if (const auto* ok = succeeded()) return "QuerySucceeded(" + ok->debug() + ")";
  if (const auto* e = failed()) return "QueryFailed(" + e->debug() + ")";
  // The remaining alternative has no payload, so its name is the whole text.
  return "NoOp";
}

time::Duration RequestDuration::to_duration() const noexcept {
  // A span beyond what the clock can hold bounds nothing.
  constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(INT64_MAX / 1'000'000'000) - 1;
  if (secs >= kMaxSecs) return time::Duration::max();
  return std::chrono::seconds(static_cast<std::int64_t>(secs)) + std::chrono::nanoseconds(nanos);
}

// Works from the outside in: envelope, packaging, encoding, version and kind. The step that fails
// decides which ServiceError the requester gets.
std::expected<ServiceRequest, ServiceError> read_request(std::span<const std::uint8_t> payload) {
  auto envelope = tlv::decode_lenient(payload);
  if (!envelope) return std::unexpected(ServiceError(Kind::ReceiveError, envelope.error().message()));
  if (!tlv::unpackage(*envelope)) return std::unexpected(deserialize_failed());
  const std::uint64_t encoding = tlv::types::to_u64(envelope->primary());
  // Starts as a failure, so an encoding other than CBOR or JSON, and JSON that does not convert,
  // reach the SerializationError below without branches of their own.
  Read<std::optional<ServiceRequest>> request = std::unexpected(Malformed{});
  if (encoding == static_cast<std::uint64_t>(tlv::TypeTag::CBOR)) {
    request = read_compat_request(envelope->value.bytes());
  } else if (encoding == static_cast<std::uint64_t>(tlv::TypeTag::JSON)) {
    auto converted = json_as_cbor(envelope->value.bytes());
    // The converted bytes are a local of this branch, and read_compat_request finishes with them
    // before the branch ends.
    if (converted) request = read_compat_request(*converted);
  }
  if (!request) return std::unexpected(deserialize_failed());
  // The outer result holds a value, but the optional inside is empty: the request was well formed
  // and of a kind other than "q".
  if (!*request) return std::unexpected(ServiceError(Kind::CompatibilityError, kNoOpReceived));
  return std::move(**request);
}

// Returns the bare CBOR; it becomes a channel payload only after wrap_cbor_envelope.
std::vector<std::uint8_t> response_cbor(const ServiceResponse& response) {
  cbor::Writer w;
  w.map(1);
  w.text("1");
  write_v1_response(w, response);
  return w.take();
}

// Takes the bytes by value and moves them into the envelope, so a caller that no longer needs them
// can avoid a copy.
std::vector<std::uint8_t> wrap_cbor_envelope(std::vector<std::uint8_t> cbor_bytes) {
  tlv::TLV envelope(std::nullopt, {tlv::TypeTag::CBOR}, tlv::Value(std::move(cbor_bytes)));
  return tlv::encode_to_vec(envelope);
}

// Uses the map form with the tag first, and the map form of the duration. The keys are the ones
// read_v1_request and read_duration look for, so both sides have to change together.
std::vector<std::uint8_t> write_request(const ServiceRequest& request) {
  cbor::Writer w;
  w.map(1);
  w.text("1");
  w.map(4);
  w.text("r");
  w.text("q");
  w.text("i");
  w.text(request.i);
  w.text("q");
  zql::dto::cbor_encode(w, zql::dto::RawQuery<zql::dto::NeverLegacy>(request.q));
  w.text("t");
  w.map(2);
  w.text("secs");
  w.u64(request.t.secs);
  w.text("nanos");
  w.u64(request.t.nanos);
  return wrap_cbor_envelope(w.take());
}

// Stricter than read_request: the envelope goes through decode_strict, and a primary type other
// than CBOR is refused, JSON included.
std::expected<ServiceResponse, std::string> read_response(std::span<const std::uint8_t> payload) {
  auto envelope = tlv::decode_strict(payload);
  if (!envelope) return std::unexpected(envelope.error().message());
  if (envelope->primary() != tlv::TypeTag::CBOR) return std::unexpected(std::string("a response is CBOR"));
  cbor::Reader r(envelope->value.bytes());
  auto head = r.next();
  if (!head) return std::unexpected(head.error().message);
  if (head->type != cbor::Type::Map) return std::unexpected(std::string("a response is a map"));
  auto key = r.read_text_owned();
  // A key that cannot be read and a version other than "1" give the same text.
  if (!key || *key != "1") return std::unexpected(std::string("a response of version 1"));
  auto response = read_v1_response(r);
  if (!response) return response;
  auto end = r.next();
  // Whatever follows the version entry makes the whole response an error, although its contents
  // were already read.
  if (!end || end->type != cbor::Type::End || !r.finish()) return std::unexpected(std::string("one version entry"));
  return response;
}

}  // namespace zelto::peer::remote_query
