/*
 * Checks row_of on hand-written CBOR entries, and the collection's count and id lookup over an
 * in-memory backend. The count is taken from a running service, from one that has been shut down
 * and from a no-op one.
 */
#include "system_info_virtual_collection/system_info_collection.h"

#include <gtest/gtest.h>

#include "backend_in_memory/backend.h"
#include "configuration/host_test_support.h"
#include "zql_shared/scalar_expr/scalar_expr.h"

namespace zelto::system_info_virtual_collection {
namespace {

using system_info::DumpEntry;
using system_info::Instant;
using types::Value;

TEST(SystemInfoRows, OneObjectPerEntryOrNone) {
  // 0x19 announces a 16-bit unsigned integer in CBOR, and 0x01F4 is 1 * 256 + 244 = 500, the value
  // expected below.
  auto row = row_of(DumpEntry{{0x19, 0x01, 0xF4}, Instant(std::chrono::seconds(1'700'000'000)), "store", "n[tasks]"});
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(*row, Value::object({{"key", Value(std::string("n[tasks]"))},
                                 {"namespace", Value(std::string("store"))},
                                 {"timestamp", Value::u64(1'700'000'000)},
                                 {"value", Value::u64(500)}}));
  // A map with an integer key has no Value form; an instant before the epoch no timestamp.
  EXPECT_EQ(row_of(DumpEntry{{0xA1, 0x01, 0x02}, Instant(std::chrono::seconds(1)), "core", "a"}), std::nullopt);
  // 0xF5 is CBOR's true, which has a Value form, so the negative instant alone must be what rules
  // this row out.
  EXPECT_EQ(row_of(DumpEntry{{0xF5}, Instant(std::chrono::seconds(-1)), "core", "a"}), std::nullopt);
}

TEST(SystemInfoCollection, CountsEntriesAndFailsAfterShutdown) {
  configuration::test_host::Host host(2);
  auto made = host.run(system_info::SystemInfo::over_backend(backend_in_memory::Backend::create(), host.registry()));
  ASSERT_TRUE(made.has_value());
  auto info = std::make_shared<const system_info::SystemInfo>(std::move(*made));
  SystemInfoCollectionAccess access(info);
  EXPECT_EQ(host.run(access.collection_count(std::nullopt)).value(), 0u);
  EXPECT_TRUE(host.run(access.get_by_id({Value(std::string("a"))})).value().empty());
  (void)host.run(info->shutdown());
  // The collection still shares the service that was shut down, and the service's own message has
  // to come through in the statement's error.
  auto failed = host.run(access.collection_count(std::nullopt));
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find(
                "Attempted to dump a system info series after the Zelto instance was closed"),
            std::string::npos)
      << failed.error().message();

  // Switched off is not the same as shut down: a no-op service counts zero entries and reports no
  // error.
  SystemInfoCollectionAccess off(std::make_shared<const system_info::SystemInfo>(system_info::SystemInfo::noop()));
  EXPECT_EQ(host.run(off.collection_count(std::nullopt)).value(), 0u);
}

}  // namespace
}  // namespace zelto::system_info_virtual_collection
