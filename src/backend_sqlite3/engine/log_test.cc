/*
 * Checks the SQLite log callback in two ways: by calling it directly with chosen result codes, and
 * by letting SQLite itself send a message through the routing that the process set-up installs. A
 * capture sink, installed for a short scope, collects the events, and the assertions read them
 * after that scope has closed. The direct calls need no SQLite set-up, so they can run ahead of
 * the routing test, which has to be the first to bring SQLite into use in its process.
 */
#include "backend_sqlite3/engine/log.h"

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include "logging/dispatch.h"
#include "logging/test_sink.h"

namespace zelto::backend_sqlite3 {
namespace {

TEST(SqliteLog, EachResultCodeHasItsLevel) {
  struct Case {
    int code;
    std::optional<logging::Level> level;  // none: dropped
    std::string message;
    const char* field;
  };
  const Case cases[] = {
      {SQLITE_SCHEMA, std::nullopt, "", nullptr},
      {SQLITE_OK, logging::Level::Info, "text", nullptr},
      {SQLITE_NOTICE_RECOVER_WAL, logging::Level::Debug,
       "sqlite successfully recovered from a previous abnormal shutdown: text", "result_code"},
      {SQLITE_NOTICE_RECOVER_ROLLBACK, logging::Level::Debug,
       "sqlite successfully recovered from a previous abnormal shutdown: text", "result_code"},
      {SQLITE_BUSY, logging::Level::Warn, "text", "error_code"},
      {SQLITE_CORRUPT, logging::Level::Warn, "text", "error_code"},
      {SQLITE_WARNING_AUTOINDEX, logging::Level::Warn, "text", "error_code"},
  };
  for (const auto& c : cases) {
    // A fresh sink per case keeps the events of one code from being counted with the next. It
    // takes Debug so that the recovery notices, logged at that level, reach it.
    auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
    {
      logging::ScopedSinks capture(logging::installed_sinks_and(sink));
      sqlite_log_callback(nullptr, c.code, "text");
    }
    auto events = sink->events();
    if (!c.level) {
      EXPECT_TRUE(events.empty()) << c.code;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << c.code;
    EXPECT_EQ(events[0].target, "sqlite");
    EXPECT_EQ(events[0].level, *c.level) << c.code;
    EXPECT_EQ(events[0].message, c.message);
    if (c.field == nullptr) {
      EXPECT_TRUE(events[0].fields.empty());
    } else {
      ASSERT_EQ(events[0].fields.size(), 1u);
      EXPECT_EQ(events[0].fields[0].name, c.field);
      // The field must hold the extended code whole: SQLITE_WARNING_AUTOINDEX is 284 (28 | 1 <<
      // 8), not its primary code 28.
      EXPECT_EQ(std::get<std::int64_t>(events[0].fields[0].value), c.code);
    }
  }
}

TEST(SqliteLog, TextsAreWithheldBesideAnEncryptedInstance) {
  // SQLite quotes the failing statement, whose table names are made of collection names.
  const char* text = "statement aborts at 5: [REPLACE INTO coll_736563726574 VALUES (?1, ?2)] disk I/O error";
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  {
    logging::ScopedSinks capture(logging::installed_sinks_and(sink));
    sqlite_log_callback(nullptr, SQLITE_IOERR, text);
    // From here to the end of the scope a secret schema counts as open, so the first call shows
    // the text and the next two must hide it. The recovery prefix is the callback's own wording
    // and stays readable.
    logging::SecretSchema encrypted_instance_open;
    sqlite_log_callback(nullptr, SQLITE_IOERR, text);
    sqlite_log_callback(nullptr, SQLITE_NOTICE_RECOVER_WAL, text);
  }
  auto events = sink->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].message, text);
  EXPECT_EQ(events[1].message, logging::kRedacted);
  EXPECT_EQ(events[1].level, logging::Level::Warn);
  ASSERT_EQ(events[1].fields.size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(events[1].fields[0].value), SQLITE_IOERR);
  EXPECT_EQ(events[2].message,
            std::string("sqlite successfully recovered from a previous abnormal shutdown: ") + std::string(logging::kRedacted));
}

TEST(SqliteLog, RoutedWhenSetUpBeforeSqliteIsUsed) {
  // Nothing in this process touched SQLite before: the routing is accepted.
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  {
    logging::ScopedSinks capture(logging::installed_sinks_and(sink));
    ensure_process_setup();
    sqlite3_log(SQLITE_NOTICE, "hello from sqlite");
  }
  bool routed = false;
  for (const auto& e : sink->events()) {
    EXPECT_NE(e.message, "failed to setup sqlite logging");
    routed = routed || (e.target == "sqlite" && e.message == "hello from sqlite");
  }
  EXPECT_TRUE(routed);
}

}  // namespace
}  // namespace zelto::backend_sqlite3
