/*
 * Runs the SQLite wrapper against a real database file: opening, statement caching and lifetime,
 * typed column reads, binding and the transaction guard. Db gives a test its own folder,
 * connection and table t. The usual path is prepare, step to reach a row, then read columns, with
 * each call returning a result that can hold an error. Cache tests also ask SQLite itself, through
 * the raw handle, which statements are still alive.
 */
#include "kestrova/project_store/sqlite.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <limits>

#include "support/temp_dir.hpp"

namespace kestrova::project_store::sqlite {
namespace {

using testing::TempDir;

struct Db {
  // Declared before the connection, so the folder exists when the database opens and is removed
  // only after it has closed.
  TempDir dir;
  Connection db = *Connection::open(dir / "t.sqlite");
  Db() { EXPECT_TRUE(db.execute_batch("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT, n INTEGER);").has_value()); }

  // Walks SQLite's own list of statements not yet finalised, so idle ones held by the cache count
  // too.
  int statements_alive() const {
    int n = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s != nullptr; s = sqlite3_next_stmt(db.handle(), s))
      ++n;
    return n;
  }
};

TEST(SqliteConnection, OpensWithBusyTimeoutAndRunsNoPragma) {
  Db t;
  auto st = t.db.prepare("PRAGMA busy_timeout");
  // The first check is that prepare succeeded. The dereferenced step result then says whether
  // there is a row.
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->column_i64(0).value(), kBusyTimeoutMs);
  auto mode = t.db.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && *mode->step());
  // "delete" is SQLite's default journal mode, so opening has not switched it.
  EXPECT_EQ(mode->column_text(0).value(), "delete");
}

TEST(SqliteConnection, CachedStatementsAreReusedAndBoundedBySixteen) {
  Db t;
  const std::string first = "SELECT 0";
  const void* first_handle = nullptr;
  {
    auto st = t.db.prepare_cached(first);
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    // This is the only statement alive, so the head of the list is its address.
    first_handle = sqlite3_next_stmt(t.db.handle(), nullptr);
  }
  {
    // Returned to the cache reset: stepping again starts over.
    auto again = t.db.prepare_cached(first);
    // The same address shows that the text was not compiled a second time.
    EXPECT_EQ(sqlite3_next_stmt(t.db.handle(), nullptr), first_handle);
    ASSERT_TRUE(*again->step());
    EXPECT_EQ(again->column_i64(0).value(), 0);
  }
  // With "SELECT 0" this makes 41 different texts, more than the cache holds, so the surplus must
  // have been finalised.
  for (int i = 1; i <= 40; ++i) {
    auto st = t.db.prepare_cached("SELECT " + std::to_string(i));
    ASSERT_TRUE(st);
  }
  EXPECT_EQ(t.statements_alive(), static_cast<int>(kStatementCacheCapacity));
  // Uncached statements are finalised when they end.
  { auto st = t.db.prepare("SELECT 99"); }
  EXPECT_EQ(t.statements_alive(), static_cast<int>(kStatementCacheCapacity));
}

TEST(SqliteConnection, StatementOutlivingItsConnectionStaysUsable) {
  TempDir dir;
  Statement st;
  {
    auto db = Connection::open(dir / "t.sqlite");
    ASSERT_TRUE(db);
    // The connection object ends at the next brace, so the moved-out statement must keep the
    // underlying database open by itself.
    st = std::move(*db->prepare_cached("SELECT 7"));
  }
  ASSERT_TRUE(*st.step());
  EXPECT_EQ(st.column_i64(0).value(), 7);
}

TEST(SqliteConnection, PrepareRefusesTwoStatementsInOneText) {
  Db t;
  auto st = t.db.prepare("SELECT 1; SELECT 2");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "multiple statements provided");
  // Blank text after the semicolon does not count as a second statement.
  EXPECT_TRUE(t.db.prepare("SELECT 1;  ").has_value());
}

TEST(SqliteStatement, ColumnReadsCheckTypeAndRange) {
  Db t;
  // 4294967296 is 2^32: too large for column_u32 but fine for column_u64. The -5 is refused by
  // column_u64.
  ASSERT_TRUE(t.db.execute_batch("INSERT INTO t VALUES (1, 'text', -5), (2, NULL, 4294967296);"));
  auto st = t.db.prepare("SELECT v, n FROM t ORDER BY k");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_text(0).value(), "text");
  // SQLite would convert the number to text by itself; the wrapper reports an error instead.
  EXPECT_FALSE(st->column_text(1).has_value());
  EXPECT_EQ(st->column_i64(1).value(), -5);
  EXPECT_FALSE(st->column_u64(1).has_value());
  ASSERT_TRUE(*st->step());
  EXPECT_FALSE(st->column_text(0).has_value());
  EXPECT_EQ(st->column_optional_text(0).value(), std::nullopt);
  EXPECT_FALSE(st->column_u32(1).has_value());
  EXPECT_EQ(st->column_u64(1).value(), 4294967296u);
  // False means that the rows have run out, which is not an error.
  EXPECT_FALSE(*st->step());
}

TEST(SqliteStatement, BindRefusesUnsignedPastTheSignedRange) {
  Db t;
  auto st = t.db.prepare("INSERT INTO t (n) VALUES (?1)");
  EXPECT_TRUE(st->bind(1, std::uint64_t{std::numeric_limits<std::int64_t>::max()}).has_value());
  // SQLite integers are signed 64-bit, so 2^63 is refused instead of wrapping to a negative
  // number.
  EXPECT_FALSE(st->bind(1, std::uint64_t{std::numeric_limits<std::int64_t>::max()} + 1).has_value());
}

TEST(SqliteStatement, TextIsBoundAsDataNeverAsSql) {
  Db t;
  const std::string hostile = "x'); DROP TABLE t; --";
  auto st = t.db.prepare("INSERT INTO t (v) VALUES (?1)");
  ASSERT_TRUE(st->bind(1, std::string_view(hostile)));
  ASSERT_TRUE(st->run());
  auto back = t.db.prepare("SELECT v FROM t");
  ASSERT_TRUE(*back->step());
  EXPECT_EQ(back->column_text(0).value(), hostile);
}

TEST(SqliteTransaction, UncommittedWorkIsRolledBackWhenTheGuardEnds) {
  Db t;
  {
    auto tx = Transaction::begin(t.db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(t.db.execute_batch("INSERT INTO t (v) VALUES ('lost')"));
    EXPECT_FALSE(t.db.is_autocommit());
  }
  EXPECT_TRUE(t.db.is_autocommit());
  {
    auto tx = Transaction::begin(t.db);
    ASSERT_TRUE(t.db.execute_batch("INSERT INTO t (v) VALUES ('kept')"));
    ASSERT_TRUE(tx->commit());
  }
  // Had the first insert survived, both values would be joined here, so one comparison covers the
  // rollback and the commit.
  auto st = t.db.prepare("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_text(0).value(), "kept");
}

TEST(SqliteTransaction, FailedCommitLeavesNoTransactionOpen) {
  Db t;
  ASSERT_TRUE(t.db.execute_batch(
      "CREATE TABLE p (id INTEGER PRIMARY KEY); "
      "CREATE TABLE c (p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED); PRAGMA foreign_keys = ON;"));
  auto tx = Transaction::begin(t.db);
  ASSERT_TRUE(t.db.execute_batch("INSERT INTO c VALUES (42)"));
  auto committed = tx->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().message, "FOREIGN KEY constraint failed");
  // SQLite keeps a transaction open after such a failed commit, so the wrapper must have rolled it
  // back while tx is still in scope.
  EXPECT_TRUE(t.db.is_autocommit());
}

}  // namespace
}  // namespace kestrova::project_store::sqlite
