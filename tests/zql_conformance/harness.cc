/*
 * Loads a text file of conformance cases and runs statements against a database instance through
 * its C interface, turning what comes back into rows that compare as text. Documents and arguments
 * start as JSON, go in as CBOR, and results are read back from JSON or CBOR into the same JSON
 * values. Observer callbacks pass their rows to the waiting caller through a mutex, a condition
 * variable and an optional outcome. Functions that receive a result or document list from the
 * library also free it. Set-up trouble is gathered as text beside the outcome of a statement, and
 * a body can run in a forked child so that a crash becomes a verdict.
 */
#include "zql_conformance/harness.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

namespace zelto::zql_conformance {
namespace {

[[noreturn]] void malformed(const std::string& file, int line, const std::string& why) {
  std::fprintf(stderr, "%s:%d: %s\n", file.c_str(), line, why.c_str());
  std::exit(2);
}

std::string file_in_source(const char* name) { return std::string(ZELTO_CONFORMANCE_DIR) + "/" + name; }

// The word before the first space and the rest of the line.
std::pair<std::string, std::string> split_word(const std::string& line) {
  // Only the first space splits, so "docs things {...}" gives "docs" and "things {...}", and a
  // second split parts the collection from its JSON. A line without a space is all word, with an
  // empty rest.
  auto at = line.find(' ');
  if (at == std::string::npos) return {line, ""};
  return {line.substr(0, at), line.substr(at + 1)};
}

// Reads the file line by line with two pieces of state: the current group, which prefixes case
// names, and the last case, to which the lines after it belong. Any line it does not understand
// ends the process, so a returned suite is wholly parsed.
Suite load_suite() {
  const std::string path = file_in_source("cases.txt");
  std::ifstream in(path);
  if (!in) malformed(path, 0, "cannot be read");
  Suite s;
  std::set<std::string> names;
  std::string group;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Counted before blank lines and comments are skipped, so that the number in a message is the
    // line's place in the file.
    ++number;
    if (line.empty() || line.front() == '#') continue;
    auto [word, rest] = split_word(line);
    if (word == "docs") {
      auto [collection, text] = split_word(rest);
      auto parsed = parse_json(text);
      // The text is checked here and kept unparsed; Instance::write later pastes it into a JSON
      // array, where one bad document would spoil the whole insert.
      if (!parsed || !parsed->is_object() || !parsed->as_object().contains("_id")) {
        malformed(path, number, "a document is a JSON object with an _id");
      }
      // A vector of pairs searched by name, not a map, so collections keep the order in which the
      // file first names them. Docs lines of one collection need not be adjacent.
      auto it = std::ranges::find(s.documents, collection, &std::pair<std::string, std::vector<std::string>>::first);
      if (it == s.documents.end()) it = s.documents.insert(s.documents.end(), {collection, {}});
      it->second.push_back(text);
    } else if (word == "index") {
      s.indexes.push_back(rest);
    } else if (word == "group") {
      group = rest;
    } else if (word == "case") {
      if (group.empty()) malformed(path, number, "a case outside a group");
      Case c;
      // Under "group agg", the line "case count" is named "agg.count". Names must be unique
      // because known_faults.txt refers to cases by name alone.
      c.name = group + "." + rest;
      c.line = number;
      if (!names.insert(c.name).second) malformed(path, number, "a second case named " + c.name);
      s.cases.push_back(std::move(c));
    } else {
      // Whatever is not docs, index, group or case describes the last case, so there must be one;
      // back() on an empty vector is undefined.
      if (s.cases.empty()) malformed(path, number, "\"" + word + "\" before the first case");
      Case& c = s.cases.back();
      if (word == "zql") {
        // A repeated zql, args or sqlite line replaces the earlier one, while row and setup lines
        // add up in file order.
        c.zql = rest;
      } else if (word == "args") {
        auto parsed = parse_json(rest);
        if (!parsed || !parsed->is_object()) malformed(path, number, "arguments are a JSON object");
        c.args = rest;
      } else if (word == "ordered") {
        c.ordered = true;
      } else if (word == "row") {
        if (!parse_json(rest)) malformed(path, number, "a row is JSON");
        c.rows.push_back(rest);
      } else if (word == "setup") {
        c.setup.push_back(rest);
      } else if (word == "sqlite") {
        c.sqlite = rest;
      } else {
        malformed(path, number, "unknown line \"" + word + "\"");
      }
    }
  }
  // Done after the whole file because a case's zql line may stand anywhere among its lines. The
  // message names the line where the case began.
  for (const auto& c : s.cases) {
    if (c.zql.empty()) malformed(path, c.line, c.name + " has no statement");
  }
  return s;
}

// ---- CBOR ------------------------------------------------------------------------------------

void head(std::string& out, unsigned major, std::uint64_t n) {
  // Writes a CBOR item's first byte, major type in the top three bits, and its argument in the
  // fewest bytes, most significant first. For a string of 500 bytes (major 3) that is 0x60 | 25 =
  // 79, then 01 F4.
  const auto m = static_cast<char>(major << 5);
  auto put = [&](int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  };
  // Arguments below 24 sit in the first byte itself; 24 to 27 there announce 1, 2, 4 or 8 bytes to
  // follow.
  if (n < 24) {
    out += static_cast<char>(m | static_cast<char>(n));
  } else if (n <= 0xFF) {
    out += static_cast<char>(m | 24);
    put(1);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(m | 25);
    put(2);
  } else if (n <= 0xFFFFFFFFu) {
    out += static_cast<char>(m | 26);
    put(4);
  } else {
    out += static_cast<char>(m | 27);
    put(8);
  }
}

// The half-precision bits of a finite float that half precision holds exactly (normal numbers and
// zeros are enough for the documents here).
std::optional<std::uint16_t> exact_half(double d) {
  // Zero has no normal form, so it is handled before frexp. The sign is taken with signbit because
  // -0.0 == 0 holds.
  if (d == 0) return static_cast<std::uint16_t>(std::signbit(d) ? 0x8000 : 0);
  if (!std::isfinite(d)) return std::nullopt;
  int exp = 0;
  const double frac = std::frexp(std::fabs(d), &exp);  // |d| = frac * 2^exp, frac in [0.5, 1)
  // With frac in [0.5, 1), the smallest normal half, 2^-14, has exp -13 and the largest, 65504,
  // has exp 16. The bounds keep the biased exponent below between 1 and 30, clear of the codes for
  // zero and infinity.
  if (exp < -13 || exp > 16) return std::nullopt;
  const double mant = std::ldexp(frac, 11);  // 11 significant bits
  // A fraction left over means more than 11 significant bits, as for 0.1, so half precision would
  // round it.
  if (mant != std::floor(mant)) return std::nullopt;
  // The leading bit is implied and so taken off. For 40.0, frac is 0.625 and exp 6, so mant is
  // 1280, m is 256, e is 20, and the bits are 0x5000 | 0x100 = 0x5100.
  const auto m = static_cast<std::uint16_t>(static_cast<int>(mant) - 1024);
  const auto e = static_cast<std::uint16_t>(exp + 14);
  return static_cast<std::uint16_t>((std::signbit(d) ? 0x8000 : 0) | (e << 10) | m);
}

// Floats in the shortest form that holds them exactly, as a host's CBOR writer sends them (40.0 is
// F9 51 00), so that the float kind must survive the short forms on the way in.
void to_cbor(const boost::json::value& v, std::string& out) {
  // Appends one item to the output and recurses into arrays and objects. The JSON kind decides the
  // CBOR kind, so 40 goes out as an integer and 40.0 as a float.
  switch (v.kind()) {
    case boost::json::kind::null:
      out += '\xF6';
      return;
    case boost::json::kind::bool_:
      out += v.as_bool() ? '\xF5' : '\xF4';
      return;
    case boost::json::kind::uint64:
      head(out, 0, v.as_uint64());
      return;
    case boost::json::kind::int64: {
      const std::int64_t i = v.as_int64();
      if (i >= 0) {
        head(out, 0, static_cast<std::uint64_t>(i));
      } else {
        // CBOR stores a negative i as -1 - i, so -5 is written as 4. Adding 1 before negating
        // keeps the smallest int64 from overflowing.
        head(out, 1, static_cast<std::uint64_t>(-(i + 1)));
      }
      return;
    }
    case boost::json::kind::double_: {
      const double d = v.as_double();
      if (const auto half = exact_half(d)) {
        out += '\xF9';
        out += static_cast<char>(*half >> 8);
        out += static_cast<char>(*half & 0xFF);
        return;
      }
      const auto single = static_cast<float>(d);
      // Single precision is used only when converting back gives the same double. 65536.0 is too
      // large for a half but exact here, giving FA 47 80 00 00; 0.1 fails both tests and takes
      // eight bytes.
      if (static_cast<double>(single) == d) {
        out += '\xFA';
        const auto bits = std::bit_cast<std::uint32_t>(single);
        for (int i = 3; i >= 0; --i) out += static_cast<char>((bits >> (8 * i)) & 0xFF);
        return;
      }
      out += '\xFB';
      const auto bits = std::bit_cast<std::uint64_t>(d);
      for (int i = 7; i >= 0; --i) out += static_cast<char>((bits >> (8 * i)) & 0xFF);
      return;
    }
    case boost::json::kind::string:
      // The head carries the length in bytes, not characters, which is what CBOR text strings
      // count.
      head(out, 3, v.as_string().size());
      out.append(v.as_string().data(), v.as_string().size());
      return;
    case boost::json::kind::array:
      head(out, 4, v.as_array().size());
      for (const auto& e : v.as_array()) to_cbor(e, out);
      return;
    case boost::json::kind::object:
      // The count is of pairs, and members go out in the order the parsed object holds them.
      head(out, 5, v.as_object().size());
      for (const auto& [k, e] : v.as_object()) {
        head(out, 3, k.size());
        out.append(k.data(), k.size());
        to_cbor(e, out);
      }
      return;
  }
}

// An empty text means no arguments and gives no bytes at all, which differs from "{}", whose CBOR
// is the single byte A0.
std::string cbor_of_json(const std::string& json) {
  std::string out;
  if (json.empty()) return out;
  auto parsed = parse_json(json);
  // The case file's JSON is checked when it is read.
  if (parsed) to_cbor(*parsed, out);
  return out;
}

// The CBOR the older documents come as, read into the same form as item JSON (the library writes
// only what the value model holds: no tags, no indefinite lengths).
struct CborReader {
  // Borrowed bounds of the buffer, which must outlive the reader. The at pointer moves forward as
  // items are read.
  const std::uint8_t* at;
  const std::uint8_t* end;
  // Once false it stays false and the values returned mean nothing, so callers look at it after
  // read(). They also compare at with end, since read() stops after one item.
  bool ok = true;

  // Counterpart of head(): returns the number inside the first byte or in the 1, 2, 4 or 8 bytes
  // after it, so info 25 followed by 01 F4 gives 500. Info 28 to 31 and a buffer that ends too
  // soon clear ok and return 0.
  std::uint64_t argument(unsigned info) {
    if (info < 24) return info;
    const int bytes = info == 24 ? 1 : info == 25 ? 2 : info == 26 ? 4 : info == 27 ? 8 : -1;
    if (bytes < 0 || end - at < bytes) {
      ok = false;
      return 0;
    }
    std::uint64_t n = 0;
    for (int i = 0; i < bytes; ++i) n = (n << 8) | *at++;
    return n;
  }

  // Reads one whole item, nested ones included, and leaves at just behind it.
  boost::json::value read() {
    if (!ok || at >= end) {
      ok = false;
      return nullptr;
    }
    const std::uint8_t initial = *at++;
    const unsigned major = initial >> 5;
    const unsigned info = initial & 31;
    // Handled before the general argument is read, because here info picks a constant or a float
    // width and the bytes after it are the float's bits.
    if (major == 7) {
      if (info == 20) return false;
      if (info == 21) return true;
      // Null and undefined both become JSON null.
      if (info == 22 || info == 23) return nullptr;
      if (info == 25) {
        const auto half = static_cast<std::uint16_t>(argument(25));
        const int exp = (half >> 10) & 0x1F;
        const int mant = half & 0x3FF;
        // Exponent 0 means zero or a subnormal, 31 infinity or NaN, and the rest add the implied
        // bit. For 0x5100, exp is 20 and mant 256, so d = 1280 * 2^-5 = 40.
        double d = exp == 0    ? std::ldexp(mant, -24)
                   : exp == 31 ? (mant ? NAN : INFINITY)
                               : std::ldexp(mant + 1024, exp - 25);
        return (half & 0x8000) ? -d : d;
      }
      if (info == 26) return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(argument(26))));
      if (info == 27) return std::bit_cast<double>(argument(27));
      ok = false;
      return nullptr;
    }
    const std::uint64_t n = argument(info);
    if (!ok) return nullptr;
    switch (major) {
      case 0:
        return n;
      case 1:
        // Undoes -1 - i, so 4 reads as -5. Negating first and then subtracting lets an argument of
        // 2^63 - 1 reach the smallest int64 without overflow.
        return -static_cast<std::int64_t>(n) - 1;
      // JSON has no byte strings, so they come out as an array of numbers from 0 to 255.
      case 2: {
        boost::json::array bytes;
        for (std::uint64_t i = 0; i < n && at < end; ++i) bytes.push_back(static_cast<std::uint64_t>(*at++));
        return bytes;
      }
      case 3: {
        // The length is compared with the bytes left before the string is built, since a length
        // from the input may point far beyond the buffer.
        if (static_cast<std::uint64_t>(end - at) < n) {
          ok = false;
          return nullptr;
        }
        boost::json::string s(reinterpret_cast<const char*>(at), n);
        at += n;
        return s;
      }
      case 4: {
        boost::json::array a;
        // Stops at the first failed item, so a huge count in a short buffer ends as soon as the
        // input runs out.
        for (std::uint64_t i = 0; i < n && ok; ++i) a.push_back(read());
        return a;
      }
      case 5: {
        boost::json::object o;
        for (std::uint64_t i = 0; i < n && ok; ++i) {
          // Key and member are read in separate statements because their order in the buffer
          // matters. The key's type is tested before as_string() is used, and a repeated key keeps
          // its last member.
          auto key = read();
          auto member = read();
          if (!key.is_string()) ok = false;
          if (ok) o[key.as_string()] = std::move(member);
        }
        return o;
      }
      // The tag number was already consumed as the argument; it is dropped and the tagged item
      // stands for the whole.
      case 6:
        return read();
      default:
        ok = false;
        return nullptr;
    }
  }
};

// Each three bytes become four digits, and a tail of one or two is padded with "==" or "=". The
// single byte A0 gives "oA==".
std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Going through uint8_t stops a char of 0x80 or more from being sign-extended into the other
    // bytes' bits.
    const std::uint32_t n =
        (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kDigits[(n >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    const std::uint32_t n = std::uint8_t(bytes[i]) << 16;
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += kDigits[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// ---- The C interface ------------------------------------------------------------------------------

std::string take_error(FfiError_t* error) {
  // Takes over the error: its text is copied into a string first, then both the description and
  // the error are freed, so the pointer is dead after the call.
  char_p_boxed_t description = zeltoffi_error_description(error);
  std::string text = description != nullptr ? description : "(no description)";
  zelto_c_string_free(description);
  zeltoffi_error_free(error);
  return text;
}

// Takes over the result and frees it on both ways out. One item that does not read makes the whole
// outcome an error, not a shorter list of rows.
Outcome rows_of(FfiQueryResult_t* result, Instance::Form form = Instance::Form::Json) {
  Rows rows;
  const std::size_t count = zeltoffi_query_result_item_count(result);
  for (std::size_t i = 0; i < count; ++i) {
    FfiQueryResultItem_t* item = zeltoffi_query_result_item_at(result, i);
    std::optional<boost::json::value> parsed;
    std::string text;
    if (form == Instance::Form::Json) {
      char_p_boxed_t json = zeltoffi_query_result_item_json(item);
      text = json != nullptr ? json : "";
      zelto_c_string_free(json);
      parsed = parse_json(text);
    } else {
      slice_boxed_uint8_t cbor = zeltoffi_query_result_item_cbor(item);
      CborReader reader{cbor.ptr, cbor.ptr + cbor.len};
      auto value = reader.read();
      // Leftover bytes count as failure just as a broken item does. In that case text stays empty
      // and the error below names only the item's index.
      if (reader.ok && reader.at == reader.end) {
        text = canonical_text(value);
        parsed = std::move(value);
      }
      // Freed only after reading, since the reader points into this buffer; the value read owns
      // its own copies.
      zelto_c_bytes_free(cbor);
    }
    zeltoffi_query_result_item_free(item);
    if (!parsed) {
      zeltoffi_query_result_free(result);
      return std::unexpected("item " + std::to_string(i) + " does not read: " + text);
    }
    rows.values.push_back(std::move(*parsed));
    rows.texts.push_back(std::move(text));
  }
  zeltoffi_query_result_free(result);
  return rows;
}

// Borrows the string's bytes, so callers keep the CBOR in a named local that lives through the C
// call. No arguments become a null pointer with length 0.
slice_ref_uint8_t slice_of(const std::string& bytes) {
  if (bytes.empty()) return {nullptr, 0};
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// What an observer's first call hands over, shared with the handler until the observer frees it.
struct FirstResult {
  // Guards outcome, which the callback sets and the waiting caller reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Outcome> outcome;
};

// The rows are read, and the result freed, before the lock is taken. signal_next is released
// without being called, so this handler never asks for another result; should one come anyway, the
// first is kept.
void on_change(void* env, FfiQueryResult_t* result, ArcDynFn0_void_t signal_next) {
  auto& first = **static_cast<std::shared_ptr<FirstResult>*>(env);
  Outcome rows = rows_of(result);
  signal_next.release(signal_next.env_ptr);
  std::lock_guard lock(first.mutex);
  if (!first.outcome) first.outcome = std::move(rows);
  first.changed.notify_all();
}

// Deletes only the handler's shared_ptr. The FirstResult itself lives on while the waiting caller
// still holds its own.
void on_free(void* env) { delete static_cast<std::shared_ptr<FirstResult>*>(env); }

// Every result an observer delivers, in order; the handler asks for the next one at once.
struct AllResults {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Outcome> outcomes;
};

// Stores the rows before asking for the next result, so that outcomes stay in the order of
// delivery.
void on_each_change(void* env, FfiQueryResult_t* result, ArcDynFn0_void_t signal_next) {
  auto& all = **static_cast<std::shared_ptr<AllResults>*>(env);
  Outcome rows = rows_of(result);
  {
    std::lock_guard lock(all.mutex);
    all.outcomes.push_back(std::move(rows));
    all.changed.notify_all();
  }
  // Called before it is released, because the call still needs the environment that the release
  // gives up.
  signal_next.call(signal_next.env_ptr);
  signal_next.release(signal_next.env_ptr);
}

void on_each_free(void* env) { delete static_cast<std::shared_ptr<AllResults>*>(env); }

// The host context of an older live query: counted, since the library retains it once per queued
// call and releases it on its own thread, possibly after the query was stopped.
struct OlderContext {
  // Starts at 1 for the creator's own reference, which first_of_older drops on each of its ways
  // out.
  std::atomic<int> references{1};
  FirstResult first;
};

void retain_context(void* ctx) { static_cast<OlderContext*>(ctx)->references.fetch_add(1); }
void release_context(void* ctx) {
  auto* c = static_cast<OlderContext*>(ctx);
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference and
  // the context can go.
  if (c->references.fetch_sub(1) == 1) delete c;
}

// Shared by both older callbacks. Later results are dropped, so the waiter sees the initial one
// however many follow.
void keep_first(OlderContext& c, Outcome rows) {
  std::lock_guard lock(c.first.mutex);
  if (!c.first.outcome) c.first.outcome = std::move(rows);
  c.first.changed.notify_all();
}

void on_result(void* ctx, FfiQueryResult_t* result) { keep_first(*static_cast<OlderContext*>(ctx), rows_of(result)); }

// Each document's CBOR read as a row; the event is the host's and freed here whole.
Outcome documents_of(Vec_CDocument_ptr_t documents);

void free_documents(Vec_CDocument_ptr_t documents) {
  if (documents.ptr == nullptr) return;
  // The documents go first, because their pointers are stored in the vector freed after them.
  for (std::size_t i = 0; i < documents.len; ++i) zelto_document_free(documents.ptr[i]);
  zelto_sparse_vec_documents_free(documents);
}

void on_event(void* ctx, CLiveQueryEvent_t event) {
  // documents_of frees the new documents itself, so only the old ones and the four index arrays
  // are left to free here.
  Outcome rows = documents_of(event.documents);
  free_documents(event.old_documents);
  for (auto* positions : {&event.insertions, &event.deletions, &event.updates, &event.moves}) {
    zelto_free_indices(positions->ptr, positions->len);
  }
  keep_first(*static_cast<OlderContext*>(ctx), std::move(rows));
}

// Waits for the first result an older live query delivers (bounded, so that a hung query cannot hang
// the test), then stops the query and lets the context go.
Outcome first_of_older(Zelto_t* zelto, FfiResult_int64_t registered, OlderContext* context) {
  // Nothing was registered, so there is no query to stop; only the creator's reference and the
  // error need letting go.
  if (registered.error != nullptr) {
    release_context(context);
    return std::unexpected(take_error(registered.error));
  }
  std::optional<Outcome> got;
  if (zelto_live_query_start(zelto, registered.value) != 0) {
    char_p_boxed_t message = zelto_error_message();
    got = std::unexpected(std::string("start: ") + (message != nullptr ? message : ""));
    zelto_c_string_free(message);
  } else {
    std::unique_lock lock(context->first.mutex);
    // The predicate covers a result that arrived before the wait began, as well as spurious
    // wakeups. The outcome is copied while the lock is held.
    context->first.changed.wait_for(lock, std::chrono::seconds(60), [&] { return context->first.outcome.has_value(); });
    got = context->first.outcome;
  }
  // Runs after a failed start as well. By now the lock is released and the outcome copied, so the
  // context may be deleted by the next line or by a later release from the library.
  zelto_live_query_stop(zelto, registered.value);
  release_context(context);
  // Still empty only when the wait ran out; a failed start has already set its own error.
  if (!got) return std::unexpected("no initial event within 60 s");
  return *got;
}

// The zql(...) text that carries the statement and its arguments to the older interfaces.
std::optional<std::string> zql_call(const std::string& zql, const std::string& args);

}  // namespace

// GoogleTest finds this by argument-dependent lookup and prints a case by its name, not as raw
// bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Suite& suite() {
  // Loaded on first use and shared from then on; a malformed case file therefore ends the process
  // at the first call.
  static const Suite loaded = load_suite();
  return loaded;
}

// Gives the names listed for one of the two tests. Lines for the other test are checked too, so a
// name left behind after a case was renamed is reported whichever test runs.
std::set<std::string> known_faults(const std::string& test) {
  const std::string path = file_in_source("known_faults.txt");
  std::ifstream in(path);
  if (!in) malformed(path, 0, "cannot be read");
  std::set<std::string> names;
  std::set<std::string> cases;
  for (const auto& c : suite().cases) cases.insert(c.name);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line.front() == '#') continue;
    auto [which, name] = split_word(line);
    if (which != "table" && which != "roads") malformed(path, number, "a line is \"table <case>\" or \"roads <case>\"");
    if (!cases.contains(name)) malformed(path, number, "no case is named " + name);
    if (which == test) names.insert(name);
  }
  return names;
}

std::optional<boost::json::value> parse_json(const std::string& text) {
  // This overload reports bad input through ec without throwing. The text must hold exactly one
  // JSON value, so trailing characters are an error.
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

// Gives equal values equal texts whatever their member order, while keeping integers and floats
// apart: 40 stays "40" and 40.0 becomes "40.0".
std::string canonical_text(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::double_: {
      const double d = v.as_double();
      if (!std::isfinite(d)) return "null";
      char buf[64];
      auto end = std::to_chars(buf, buf + sizeof buf, d).ptr;
      std::string s(buf, end);
      // to_chars writes the shortest text that reads back to the same double, which for 40.0 is
      // "40". The suffix marks it as a float; a text with a point or an exponent already shows
      // that.
      if (s.find_first_of(".e") == std::string::npos) s += ".0";
      return s;
    }
    case boost::json::kind::array: {
      std::string s = "[";
      // The text holds just the bracket before the first element, so a size above 1 means a comma
      // is due.
      for (const auto& e : v.as_array()) s += (s.size() > 1 ? "," : "") + canonical_text(e);
      return s + "]";
    }
    case boost::json::kind::object: {
      // Sorts the members by key. It holds pointers into v, which outlives this call.
      std::map<std::string, const boost::json::value*> sorted;
      for (const auto& [k, e] : v.as_object()) sorted.emplace(std::string(k), &e);
      std::string s = "{";
      for (const auto& [k, e] : sorted) {
        s += (s.size() > 1 ? "," : "") + boost::json::serialize(boost::json::string(k)) + ":" + canonical_text(*e);
      }
      return s + "}";
    }
    default:
      return boost::json::serialize(v);
  }
}

// Without an order the texts are sorted, so rows compare as a multiset: position is ignored, but a
// row that appears twice must still appear twice.
std::vector<std::string> comparable(const Rows& rows, bool ordered) {
  std::vector<std::string> out;
  for (const auto& v : rows.values) out.push_back(canonical_text(v));
  if (!ordered) std::ranges::sort(out);
  return out;
}

// Does not throw when opening fails: the reason goes to trouble_ and zelto_ is left unset, after
// which the calls that need it return "no instance".
Instance::Instance(const test_support::SqliteTables& documents) {
  slice_boxed_uint8_t config = zeltoffi_zelto_config_default();
  slice_ref_uint8_t config_ref = {config.ptr, config.len};
  FfiResult_Zelto_ptr_t opened =
      zeltoffi_zelto_open_throws(config_ref, TRANSPORT_CONFIG_MODE_PLATFORM_DEPENDENT, dir_.path().c_str());
  // Freed only after the open call, because config_ref points into the same bytes.
  zelto_c_bytes_free(config);
  if (opened.error != nullptr) {
    trouble_ += "opening: " + take_error(opened.error) + "\n";
    return;
  }
  zelto_ = opened.value;
  write(documents);
}

// Inserts each collection with one statement, binding all its documents as the single argument
// :docs. Two documents give {"docs":[{...},{...}]}. A failure is noted and the next collection is
// still tried.
void Instance::write(const test_support::SqliteTables& documents) {
  for (const auto& [collection, docs] : documents) {
    if (docs.empty()) continue;
    std::string array = "[";
    for (const auto& d : docs) array += (array.size() > 1 ? "," : "") + d;
    array += "]";
    auto written = exec("INSERT INTO " + collection + " DOCUMENTS (:docs)", "{\"docs\":" + array + "}");
    if (!written) trouble_ += "writing " + collection + ": " + written.error() + "\n";
  }
}

Instance::~Instance() {
  if (zelto_ != nullptr) zelto_free(zelto_);
}

// Runs one statement and hands its result to rows_of, which frees it; on failure take_error frees
// the error.
Outcome Instance::exec(const std::string& zql, const std::string& args, Form form) {
  if (zelto_ == nullptr) return std::unexpected("no instance");
  const std::string cbor = cbor_of_json(args);
  FfiResult_FfiQueryResult_ptr_t r = zeltoffi_try_exec_statement(zelto_, zql.c_str(), slice_of(cbor));
  if (r.error != nullptr) return std::unexpected(take_error(r.error));
  return rows_of(r.value, form);
}

// Makes a new result item from each row's text and reads it back in the chosen form, so the caller
// can compare what survived the round trip. It stops at the first row that fails.
Outcome Instance::rebuilt(const Rows& rows, Form form) {
  Rows out;
  for (const auto& text : rows.texts) {
    slice_ref_uint8_t json = {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    FfiResult_FfiQueryResultItem_ptr_t made = zeltoffi_query_result_item_new(json);
    if (made.error != nullptr) return std::unexpected(text + ": " + take_error(made.error));
    std::optional<boost::json::value> parsed;
    std::string again;
    if (form == Form::Json) {
      char_p_boxed_t j = zeltoffi_query_result_item_json(made.value);
      again = j != nullptr ? j : "";
      zelto_c_string_free(j);
      parsed = parse_json(again);
    } else {
      slice_boxed_uint8_t cbor = zeltoffi_query_result_item_cbor(made.value);
      CborReader reader{cbor.ptr, cbor.ptr + cbor.len};
      auto value = reader.read();
      if (reader.ok && reader.at == reader.end) {
        again = canonical_text(value);
        parsed = std::move(value);
      }
      zelto_c_bytes_free(cbor);
    }
    // Freed before parsed is checked, so both outcomes release the item.
    zeltoffi_query_result_item_free(made.value);
    if (!parsed) return std::unexpected("the item made from " + text + " does not read back");
    out.values.push_back(std::move(*parsed));
    out.texts.push_back(std::move(again));
  }
  return out;
}

// For statements whose rows do not matter: a failure is added to trouble_ with the statement's
// text and does not stop the caller.
void Instance::must(const std::string& zql) {
  auto done = exec(zql);
  if (!done) trouble_ += zql + ": " + done.error() + "\n";
}

Outcome Instance::observe_first(const std::string& zql, const std::string& args) {
  if (zelto_ == nullptr) return std::unexpected("no instance");
  const std::string cbor = cbor_of_json(args);
  auto first = std::make_shared<FirstResult>();
  // The handler gets a heap-allocated shared_ptr of its own, deleted by on_free. A callback that
  // runs late, after this function has timed out and returned, thus still finds a live
  // FirstResult.
  BoxDynFnMut2_void_FfiQueryResult_ptr_ArcDynFn0_void_t handler = {new std::shared_ptr<FirstResult>(first), on_change,
                                                                   on_free};
  FfiResult_FfiStoreObserver_ptr_t registered =
      zeltoffi_store_register_observer_throws(zelto_, zql.c_str(), slice_of(cbor), handler);
  if (registered.error != nullptr) return std::unexpected(take_error(registered.error));
  std::optional<Outcome> got;
  {
    // The first result comes after the observer's first evaluation; the bound only keeps a hung
    // observer from hanging the test.
    std::unique_lock lock(first->mutex);
    first->changed.wait_for(lock, std::chrono::seconds(60), [&] { return first->outcome.has_value(); });
    // Copied under the lock, since the observer is not yet cancelled and its handler may still
    // run.
    got = first->outcome;
  }
  zeltoffi_store_observer_cancel(registered.value);
  zeltoffi_store_observer_free(registered.value);
  if (!got) return std::unexpected("no first result within 60 s");
  return *got;
}

Outcome Instance::observe_across(const std::string& zql, const std::string& args,
                                 const std::function<void()>& change) {
  if (zelto_ == nullptr) return std::unexpected("no instance");
  const std::string cbor = cbor_of_json(args);
  auto all = std::make_shared<AllResults>();
  BoxDynFnMut2_void_FfiQueryResult_ptr_ArcDynFn0_void_t handler = {new std::shared_ptr<AllResults>(all),
                                                                   on_each_change, on_each_free};
  FfiResult_FfiStoreObserver_ptr_t registered =
      zeltoffi_store_register_observer_throws(zelto_, zql.c_str(), slice_of(cbor), handler);
  if (registered.error != nullptr) return std::unexpected(take_error(registered.error));
  // The bounds only keep a hung observer from hanging the test.
  auto wait_for = [&](std::size_t results) {
    std::unique_lock lock(all->mutex);
    return all->changed.wait_for(lock, std::chrono::seconds(60), [&] { return all->outcomes.size() >= results; });
  };
  std::optional<Outcome> got;
  if (!wait_for(1)) {
    got = std::unexpected("no first result within 60 s");
  } else {
    // Runs only once the first result is in; otherwise the change might already be part of that
    // result and no second one would have to come.
    change();
    if (!wait_for(2)) {
      got = std::unexpected("no result after the change within 60 s");
    } else {
      std::lock_guard lock(all->mutex);
      // The second result delivered is the answer; any later ones are ignored.
      got = all->outcomes[1];
    }
  }
  zeltoffi_store_observer_cancel(registered.value);
  zeltoffi_store_observer_free(registered.value);
  return *got;
}

namespace {

// Takes over the documents and frees them before either return. A bad document does not end the
// loop, so each CBOR buffer is still freed, and the first bad index is the one reported.
Outcome documents_of(Vec_CDocument_ptr_t documents) {
  Rows rows;
  std::optional<std::string> bad;
  for (std::size_t i = 0; i < documents.len; ++i) {
    slice_boxed_uint8_t cbor = zelto_document_cbor(documents.ptr[i]);
    CborReader reader{cbor.ptr, cbor.ptr + cbor.len};
    auto value = reader.read();
    if (!(reader.ok && reader.at == reader.end) && !bad)
      bad = "document " + std::to_string(i) + " is not one CBOR item";
    zelto_c_bytes_free(cbor);
    // The text must be made before the value is moved away on the next line.
    rows.texts.push_back(canonical_text(value));
    rows.values.push_back(std::move(value));
  }
  free_documents(documents);
  if (bad) return std::unexpected(*bad);
  return rows;
}

std::optional<std::string> zql_call(const std::string& zql, const std::string& args) {
  // The statement is placed between double quotes as it stands, with no escaping, so one that
  // contains a double quote is turned down.
  if (zql.find('"') != std::string::npos) return std::nullopt;
  std::string text = "zql(\"" + zql + "\"";
  // Arguments travel as base64 of their CBOR: with "{}" the text ends in ", "oA==")", and without
  // arguments the second part is left out.
  if (!args.empty()) text += ", \"" + base64(cbor_of_json(args)) + "\"";
  return text + ")";
}

}  // namespace

Outcome Instance::older_live_query_first(const std::string& zql, const std::string& args) {
  if (zelto_ == nullptr) return std::unexpected("no instance");
  const std::string cbor = cbor_of_json(args);
  // Freed by reference count, not by scope; first_of_older drops the reference it is created with.
  auto* context = new OlderContext;
  auto registered = zeltoffi_try_experimental_register_change_observer_str(
      zelto_, zql.c_str(), cbor.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(cbor.data()), cbor.size(), 0,
      context, retain_context, release_context, on_result);
  return first_of_older(zelto_, registered, context);
}

Outcome Instance::older_query(const std::string& collection, const std::string& zql, const std::string& args) {
  if (zelto_ == nullptr) return std::unexpected("no instance");
  const auto text = zql_call(zql, args);
  if (!text) return std::unexpected("a statement with a double quote has no zql(...) text");
  // The arguments are already inside the text, so none are passed separately here.
  DocumentsResult_t found = zelto_collection_exec_query_str(zelto_, collection.c_str(), nullptr, text->c_str(), nullptr,
                                                            0, nullptr, 0, -1, 0);
  if (found.status_code != 0) {
    char_p_boxed_t message = zelto_error_message();
    // The message is copied into the string before it is freed on the next line.
    std::string why = "status " + std::to_string(found.status_code) + ": " + (message != nullptr ? message : "");
    zelto_c_string_free(message);
    return std::unexpected(why);
  }
  return documents_of(found.documents);
}

Outcome Instance::older_documents_live_query_first(const std::string& collection, const std::string& zql,
                                                   const std::string& args) {
  if (zelto_ == nullptr) return std::unexpected("no instance");
  const auto text = zql_call(zql, args);
  if (!text) return std::unexpected("a statement with a double quote has no zql(...) text");
  // Created only after the checks above, so their early returns have no context to release.
  auto* context = new OlderContext;
  auto registered =
      zeltoffi_try_register_store_observer(zelto_, collection.c_str(), text->c_str(), nullptr, 0, nullptr, 0, -1, 0, 0,
                                           context, retain_context, release_context, on_event);
  return first_of_older(zelto_, registered, context);
}

// Runs the body in a child process and gets its verdict through a pipe. A crash in the body ends
// only the child and is returned as a fault of the case, while failures of the pipe or fork count
// as trouble.
Verdict isolated(const std::function<Verdict()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {"no pipe", ""};
  // Output still buffered at the fork would be copied into the child and printed twice.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return {"no child process", ""};
  if (child == 0) {
    ::close(fds[0]);
    const Verdict v = body();
    // The length in front parts the two texts whatever they contain, newlines included: trouble
    // "abc" and fault "xy" are sent as "3", a newline and "abcxy".
    const std::string message = std::to_string(v.trouble.size()) + "\n" + v.trouble + v.fault;
    std::size_t written = 0;
    while (written < message.size()) {
      // A write may take only part of the message, so the loop goes on from where the last one
      // stopped.
      const auto n = ::write(fds[1], message.data() + written, message.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
    // Needed because _exit does not flush stdio; it also skips the exit handlers and static
    // destructors the child inherited from the parent.
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string message;
  char buf[4096];
  // Reads until the write end is closed, which works only because the parent closed its own copy
  // first. Reading comes before waitpid because a child with a message larger than the pipe's
  // buffer would block until someone reads.
  for (;;) {
    const auto n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    message.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A signal or a nonzero status, such as the 2 from malformed, overrides whatever the child
  // managed to send.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string how = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                : "status " + std::to_string(WEXITSTATUS(status));
    return {"", "the process ended (" + how + ") before the case was done"};
  }
  const auto newline = message.find('\n');
  if (newline == std::string::npos) return {"the child process told nothing", ""};
  const auto size = std::stoul(message.substr(0, newline));
  // For "3", a newline and "abcxy", newline is 1 and size 3, so trouble is the three characters
  // from index 2 and fault is the rest from index 5.
  return {message.substr(newline + 1, size), message.substr(newline + 1 + size)};
}

}  // namespace zelto::zql_conformance
