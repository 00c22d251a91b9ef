// The baseline of the bulk-sync rows of `peer_processes_bench.py --goals`: the same documents the
// sync moves, copied between two stores of one process through the C interface, as a host would
// copy them without replication:
//
//   sync_goals_copy --dir=DIR [--docs=N] [--doc-bytes=B] [--batch=K]
//
// Opens two instances in DIR/a and DIR/b, writes N documents of about B bytes into A's "lines"
// (untimed, K to a statement), then times reading them all from A (one SELECT, every row's CBOR)
// and writing them into B K to a statement (INSERT ... DOCUMENTS (:docs)); prints
// "copy_seconds S documents N".
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "c_host_util.h"
#include "zelto.h"

namespace {

using Clock = std::chrono::steady_clock;

// {"docs": [...]} with room for `count` documents appended after it.
c_host::CborWriter docs_args(std::size_t count) {
  c_host::CborWriter w;
  w.begin_object(1);
  w.key("docs");
  w.begin_array(count);
  return w;
}

Zelto_t* open_instance(const std::string& dir) {
  slice_boxed_uint8_t config = zeltoffi_zelto_config_default();
  const slice_ref_uint8_t ref = {config.ptr, config.len};
  FfiResult_Zelto_ptr_t opened = zeltoffi_zelto_open_throws(ref, TRANSPORT_CONFIG_MODE_PLATFORM_DEPENDENT, dir.c_str());
  zelto_c_bytes_free(config);
  if (opened.error != nullptr) c_host::fail("opening an instance in " + dir + ": " + c_host::error_text(opened.error));
  return opened.value;
}

FfiQueryResult_t* exec(Zelto_t* zelto, const char* statement, const std::vector<std::uint8_t>& args) {
  const slice_ref_uint8_t ref = {args.empty() ? nullptr : args.data(), args.size()};
  FfiResult_FfiQueryResult_ptr_t r = zeltoffi_try_exec_statement(zelto, statement, ref);
  if (r.error != nullptr) c_host::fail(std::string(statement) + ": " + c_host::error_text(r.error));
  return r.value;
}

constexpr const char* kInsert = "INSERT INTO lines DOCUMENTS (:docs)";

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t docs = c_host::flag(argc, argv, "docs", 100'000);
  const std::uint64_t doc_bytes = c_host::flag(argc, argv, "doc-bytes", 1024);
  const std::uint64_t batch = c_host::flag(argc, argv, "batch", 10'000);
  const std::string dir = c_host::text_flag(argc, argv, "dir");
  if (dir.empty() || batch == 0) c_host::fail("usage: sync_goals_copy --dir=DIR [--docs=N] [--doc-bytes=B] [--batch=K]");
  Zelto_t* a = open_instance(dir + "/a");
  Zelto_t* b = open_instance(dir + "/b");

  const std::string pad(doc_bytes > 40 ? doc_bytes - 40 : 0, 'x');
  for (std::uint64_t first = 0; first < docs; first += batch) {
    const std::uint64_t n = std::min(batch, docs - first);
    auto args = docs_args(n);
    for (std::uint64_t i = first; i < first + n; ++i) {
      args.begin_object(3);
      args.key("_id"), args.text("bulk-" + std::to_string(i));
      args.key("n"), args.uint(i);
      args.key("pad"), args.text(pad);
    }
    zeltoffi_query_result_free(exec(a, kInsert, args.out));
  }

  const auto t0 = Clock::now();
  FfiQueryResult_t* all = exec(a, "SELECT * FROM lines", {});
  const std::size_t count = zeltoffi_query_result_item_count(all);
  if (count != docs) c_host::fail("A holds " + std::to_string(count) + " documents, not " + std::to_string(docs));
  for (std::size_t first = 0; first < count; first += batch) {
    const std::size_t n = std::min<std::size_t>(batch, count - first);
    auto args = docs_args(n);
    for (std::size_t i = first; i < first + n; ++i) {
      FfiQueryResultItem_t* item = zeltoffi_query_result_item_at(all, i);
      slice_boxed_uint8_t cbor = zeltoffi_query_result_item_cbor(item);
      args.out.insert(args.out.end(), cbor.ptr, cbor.ptr + cbor.len);
      zelto_c_bytes_free(cbor);
      zeltoffi_query_result_item_free(item);
    }
    zeltoffi_query_result_free(exec(b, kInsert, args.out));
  }
  zeltoffi_query_result_free(all);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();

  FfiQueryResult_t* copied = exec(b, "SELECT _id FROM lines", {});
  const std::size_t in_b = zeltoffi_query_result_item_count(copied);
  zeltoffi_query_result_free(copied);
  if (in_b != docs) c_host::fail("B holds " + std::to_string(in_b) + " documents, not " + std::to_string(docs));
  for (Zelto_t* z : {a, b}) {
    zelto_shutdown(z);
    zelto_free(z);
  }
  std::printf("copy_seconds %.6f documents %llu\n", seconds, static_cast<unsigned long long>(docs));
  return 0;
}
