#pragma once
// A thin RAII layer over the SQLite C API: a connection with a small cache of prepared
// statements, statements with typed bind and column access, and a transaction guard that
// rolls back whatever it did not commit.
//
//   auto db = sqlite::Connection::open(path);                    // read-write, create, no mutex
//   auto st = db->prepare_cached("SELECT x FROM t WHERE id = ?1");
//   st->bind(1, id_text);
//   while (auto row = st->step(); row && *row) use(st->column_i64(0));
//
// Values reach SQL only through bound parameters: there is no API that splices text into SQL.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace kestrova::project_store::sqlite {

// A failure reported by the library (its result code and message) or by this layer (a value
// of the wrong type, a number out of range), always with a message.
struct Error {
  int code = 0;           // primary result code; 0 for a failure found by this layer
  int extended_code = 0;  // extended result code when the library gave one
  std::string message;

  const std::string& text() const noexcept { return message; }
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// The storage class of a column value.
enum class ColumnType : std::uint8_t { Integer, Float, Text, Blob, Null };

inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr std::size_t kStatementCacheCapacity = 16;

namespace detail {
struct ConnectionState;
}

class Connection;

// One prepared statement. A cached statement goes back to its connection's cache, reset and
// with its bindings cleared, when this object ends; an uncached one is finalised.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  int parameter_count() const;
  int column_count() const;

  // Parameters count from 1.
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, std::uint64_t value);  // fails above the signed 64-bit range
  Result<void> bind(int index, std::uint32_t value) { return bind(index, static_cast<std::int64_t>(value)); }
  Result<void> bind(int index, std::string_view value);  // copied by the library
  Result<void> bind(int index, const std::optional<std::string>& value);
  Result<void> bind_null(int index);

  // True when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, expecting no row.
  Result<void> run();
  void reset();

  // Columns count from 0; the row of the last step.
  ColumnType column_type(int index) const;
  Result<std::string_view> column_text(int index) const;  // valid until the next step
  Result<std::optional<std::string_view>> column_optional_text(int index) const;
  Result<std::int64_t> column_i64(int index) const;
  Result<std::uint64_t> column_u64(int index) const;  // a non-negative integer
  Result<std::uint32_t> column_u32(int index) const;

 private:
  friend class Connection;
  Statement(std::shared_ptr<detail::ConnectionState> owner, sqlite3_stmt* stmt, std::string cache_key,
            bool cached);
  Error error_from_db(int rc) const;
  Error type_error(int index, std::string_view expected) const;
  void release();

  std::shared_ptr<detail::ConnectionState> owner_;
  sqlite3_stmt* stmt_ = nullptr;
  std::string cache_key_;
  bool cached_ = false;
};

// One open database. Statements keep the underlying handle alive, so the connection closes
// when the last of them ends.
class Connection {
 public:
  // Read-write, created when missing, URI names accepted, no per-connection mutex, extended
  // result codes, busy timeout 5000 ms, statement cache of 16. Runs no pragma.
  static Result<Connection> open(const std::filesystem::path& path);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() = default;

  // Runs every statement of a text that takes no parameters.
  Result<void> execute_batch(std::string_view sql);
  // Prepares one statement; the text must hold exactly one.
  Result<Statement> prepare(std::string_view sql);
  // As prepare, through the connection's cache of recently used statements.
  Result<Statement> prepare_cached(std::string_view sql);

  // True outside an explicit transaction.
  bool is_autocommit() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  sqlite3* handle() const;

 private:
  explicit Connection(std::shared_ptr<detail::ConnectionState> state) : state_(std::move(state)) {}
  Result<Statement> prepare_impl(std::string_view sql, bool cached);
  std::shared_ptr<detail::ConnectionState> state_;
};

// "BEGIN DEFERRED" on construction; the guard rolls back (ignoring the outcome) when it ends
// while the connection is still inside a transaction, so an uncommitted write and every read
// transaction end the same way.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection);
  // "BEGIN IMMEDIATE": the write lock at once (waiting up to the busy timeout), for a
  // transaction whose reads decide its writes.
  static Result<Transaction> begin_immediate(Connection& connection);

  Transaction(Transaction&& other) noexcept : connection_(other.connection_) { other.connection_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Connection& connection() const { return *connection_; }
  Result<void> commit();
  // Ends the transaction with "ROLLBACK" when it is still open; the outcome is ignored.
  void rollback() noexcept;

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
};

}  // namespace kestrova::project_store::sqlite
