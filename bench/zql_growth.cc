// How the time of a statement grows with its size, through the C interface a host calls
// (include/zelto.h, libzelto.so): each case runs at N and at 10N and prints both times and their
// ratio. Work that grows linearly gives a ratio near 10; a ratio well above it points at a step
// whose cost grows faster than its input.
//
//   insert   one document of N fields, as a literal in the statement text (at the default size
//            limits 10,000 fields are stored and 100,000 refused for their size)
//   docs     one INSERT of N small documents, as literals in the statement text
//   project  a SELECT of N columns over a small collection
//   and      a WHERE of N conditions on N fields joined by AND
//   order    an ORDER BY of N terms
//   scan     SELECT * of N documents of about 300 bytes, every item's CBOR read by the host
//
// Usage: zql_growth [--n=N] [--case=NAME] [--repeat=R]  (N defaults to 10,000; each time is the
// least of R runs, 1 by default). Times are real time.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "c_host_util.h"
#include "zelto.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "zql_growth failed: %s\n", what.c_str());
  std::exit(1);
}

// Named arguments as CBOR: only what the loading of documents needs.
using Cbor = c_host::CborWriter;

// A document of about 300 bytes.
void write_document(Cbor& c, std::uint64_t i) {
  c.begin_object(6);
  c.text("_id");
  c.text("d" + std::to_string(i));
  c.text("n");
  c.uint(i);
  c.text("group");
  c.uint(i % 100);
  c.text("name");
  c.text("name of document " + std::to_string(i));
  c.text("tags");
  c.begin_array(3);
  c.text("alpha");
  c.text("beta");
  c.text("t" + std::to_string(i % 7));
  c.text("text");
  c.text(std::string(200, static_cast<char>('a' + i % 26)));
}

struct Outcome {
  bool ok = false;
  std::string error;
  std::size_t items = 0;
};

class Instance {
 public:
  Instance() {
    dir_ = std::filesystem::temp_directory_path() / ("zelto_zql_growth_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    slice_boxed_uint8_t config = zeltoffi_zelto_config_default();
    slice_ref_uint8_t config_ref = {config.ptr, config.len};
    FfiResult_Zelto_ptr_t opened =
        zeltoffi_zelto_open_throws(config_ref, TRANSPORT_CONFIG_MODE_PLATFORM_DEPENDENT, dir_.c_str());
    zelto_c_bytes_free(config);
    if (opened.error != nullptr) fail("open: " + take_description(opened.error));
    zelto_ = opened.value;
  }
  ~Instance() {
    zelto_shutdown(zelto_);
    zelto_free(zelto_);
    std::filesystem::remove_all(dir_);
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Runs a statement; with `read_items` the host reads every item's CBOR, as it would to show them.
  Outcome exec(const std::string& statement, const std::vector<std::uint8_t>& args = {}, bool read_items = false) {
    slice_ref_uint8_t a = {args.empty() ? nullptr : args.data(), args.size()};
    FfiResult_FfiQueryResult_ptr_t r = zeltoffi_try_exec_statement(zelto_, statement.c_str(), a);
    Outcome o;
    if (r.error != nullptr) {
      o.error = take_description(r.error);
      return o;
    }
    o.ok = true;
    o.items = zeltoffi_query_result_item_count(r.value);
    if (read_items) {
      for (std::size_t i = 0; i < o.items; ++i) {
        FfiQueryResultItem_t* item = zeltoffi_query_result_item_at(r.value, i);
        slice_boxed_uint8_t cbor = zeltoffi_query_result_item_cbor(item);
        zelto_c_bytes_free(cbor);
        zeltoffi_query_result_item_free(item);
      }
    }
    zeltoffi_query_result_free(r.value);
    return o;
  }

  Outcome must(const std::string& statement, const std::vector<std::uint8_t>& args = {}, bool read_items = false) {
    auto o = exec(statement, args, read_items);
    if (!o.ok) fail(statement.substr(0, 80) + ": " + o.error);
    return o;
  }

  // `count` documents from `first` on, 1,000 to a statement.
  void load(const std::string& collection, std::uint64_t first, std::uint64_t count) {
    for (std::uint64_t at = 0; at < count;) {
      const std::uint64_t n = std::min<std::uint64_t>(1000, count - at);
      Cbor c;
      c.begin_object(1);
      c.text("docs");
      c.begin_array(n);
      for (std::uint64_t j = 0; j < n; ++j) write_document(c, first + at + j);
      must("INSERT INTO " + collection + " DOCUMENTS (:docs)", c.out);
      at += n;
    }
  }

 private:
  static std::string take_description(FfiError_t* error) {
    char_p_boxed_t d = zeltoffi_error_description(error);
    std::string s = d;
    zelto_c_string_free(d);
    zeltoffi_error_free(error);
    return s;
  }

  std::filesystem::path dir_;
  Zelto_t* zelto_ = nullptr;
};

std::string joined(std::size_t n, const char* sep, std::string (*term)(std::size_t)) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += sep;
    out += term(i);
  }
  return out;
}

std::string insert_statement(std::size_t n, std::size_t run) {
  return "INSERT INTO wide DOCUMENTS ({'_id': 'w" + std::to_string(n) + "_" + std::to_string(run) + "', " +
         joined(n, ", ", [](std::size_t i) { return "'f" + std::to_string(i) + "': " + std::to_string(i); }) + "})";
}
std::string docs_statement(std::size_t n, std::size_t run) {
  const std::string prefix = "'m" + std::to_string(run) + "_";
  std::string out = "INSERT INTO many DOCUMENTS ";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += ", ";
    out += "({'_id': " + prefix + std::to_string(i) + "', 'n': " + std::to_string(i) + ", 'name': 'doc'})";
  }
  return out;
}
std::string project_statement(std::size_t n) {
  return "SELECT " + joined(n, ", ", [](std::size_t i) { return "f" + std::to_string(i); }) + " FROM few";
}
std::string and_statement(std::size_t n) {
  return "SELECT * FROM few WHERE " +
         joined(n, " AND ", [](std::size_t i) { return "f" + std::to_string(i) + " = " + std::to_string(i); });
}
std::string order_statement(std::size_t n) {
  return "SELECT * FROM few ORDER BY " + joined(n, ", ", [](std::size_t i) { return "f" + std::to_string(i); });
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Options {
  std::size_t n = 10'000;
  std::string only;
  int repeat = 1;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--n=")) {
      o.n = std::strtoull(argv[i] + 4, nullptr, 10);
    } else if (a.starts_with("--case=")) {
      o.only = std::string(a.substr(7));
    } else if (a.starts_with("--repeat=")) {
      o.repeat = std::max(1, std::atoi(argv[i] + 9));
    } else {
      std::fprintf(stderr, "usage: %s [--n=N] [--case=insert|docs|project|and|order|scan] [--repeat=R]\n", argv[0]);
      std::exit(2);
    }
  }
  if (o.n == 0) fail("--n must be at least 1");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  Instance db;
  // A few documents for the statements whose size is in their text.
  db.load("few", 0, 10);

  std::printf("%-8s %12s %12s %12s %12s %8s\n", "case", "N", "time(N) s", "10N", "time(10N) s", "ratio");
  std::size_t insert_runs = 0;
  auto run_case = [&](const char* name, auto&& one_run) {
    if (!options.only.empty() && options.only != name) return;
    double times[2];
    std::string notes;
    for (int k = 0; k < 2; ++k) {
      const std::size_t n = k == 0 ? options.n : options.n * 10;
      double best = 0;
      for (int r = 0; r < options.repeat; ++r) {
        std::string note;
        const double t = one_run(n, note);
        if (r == 0 || t < best) best = t;
        if (r == 0 && !note.empty()) notes += " [" + std::to_string(n) + ": " + note + "]";
      }
      times[k] = best;
    }
    std::printf("%-8s %12zu %12.4f %12zu %12.4f %8.2f%s\n", name, options.n, times[0], options.n * 10, times[1],
                times[1] / times[0], notes.c_str());
    std::fflush(stdout);
  };

  run_case("insert", [&](std::size_t n, std::string& note) {
    const std::string statement = insert_statement(n, insert_runs++);
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = db.exec(statement);
    const double t = seconds_since(start);
    note = o.ok ? "stored" : "refused: " + o.error.substr(0, 90);
    return t;
  });
  std::size_t docs_runs = 0;
  run_case("docs", [&](std::size_t n, std::string&) {
    const std::string statement = docs_statement(n, docs_runs++);
    const auto start = std::chrono::steady_clock::now();
    db.must(statement);
    return seconds_since(start);
  });
  run_case("project", [&](std::size_t n, std::string&) {
    const std::string statement = project_statement(n);
    const auto start = std::chrono::steady_clock::now();
    db.must(statement);
    return seconds_since(start);
  });
  run_case("and", [&](std::size_t n, std::string&) {
    const std::string statement = and_statement(n);
    const auto start = std::chrono::steady_clock::now();
    db.must(statement);
    return seconds_since(start);
  });
  run_case("order", [&](std::size_t n, std::string&) {
    const std::string statement = order_statement(n);
    const auto start = std::chrono::steady_clock::now();
    db.must(statement);
    return seconds_since(start);
  });
  std::uint64_t loaded = 0;
  run_case("scan", [&](std::size_t n, std::string& note) {
    const std::string collection = "docs" + std::to_string(n);
    if (loaded != n) {
      db.load(collection, 0, n);
      loaded = n;
    }
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = db.must("SELECT * FROM " + collection, {}, /*read_items=*/true);
    const double t = seconds_since(start);
    if (o.items != n) fail("scan returned " + std::to_string(o.items) + " items");
    (void)note;
    return t;
  });
  return 0;
}
