/*
 * Wraps SQLite in owning types that return errors as values. Connection and every Statement share
 * one ConnectionState, which owns the handle and a small cache of compiled statements. A statement
 * from prepare_cached leaves the cache while in use and goes back when released; one from prepare
 * is finalized instead. The usual order is prepare, bind, step, then read columns. Transaction
 * works by running SQL on a Connection, and it rolls back on destruction unless the commit
 * succeeded.
 */
#include "kestrova/project_store/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kestrova::project_store::sqlite {

namespace detail {

// The database handle and its cache; statements share ownership so that the handle outlives
// every statement prepared on it.
struct ConnectionState {
  sqlite3* db = nullptr;
  // Least recently returned first.
  std::vector<std::pair<std::string, sqlite3_stmt*>> cache;

  ConnectionState() = default;
  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;
  // Runs once the last connection or statement sharing this state is gone. Cached statements are
  // finalized first, because sqlite3_close_v2 keeps the database open while any statement on it
  // remains.
  ~ConnectionState() {
    for (auto& entry : cache) sqlite3_finalize(entry.second);
    cache.clear();
    if (db != nullptr) sqlite3_close_v2(db);
  }

  // Removes the entry as it hands it over, so no two users ever share a cached statement. Asking
  // for the same text again meanwhile finds nothing and compiles a second copy.
  sqlite3_stmt* take(std::string_view key) {
    auto it = std::find_if(cache.begin(), cache.end(), [&](const auto& e) { return e.first == key; });
    if (it == cache.end()) return nullptr;
    sqlite3_stmt* stmt = it->second;
    cache.erase(it);
    return stmt;
  }

  // Takes ownership of the statement. The reset ends any unfinished query, and clearing the
  // bindings keeps one user's values from reaching the next.
  void give_back(std::string key, sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    auto same = std::find_if(cache.begin(), cache.end(), [&](const auto& e) { return e.first == key; });
    if (same != cache.end()) {
      // Two copies of one text were in use at once; keep the one already cached.
      sqlite3_finalize(stmt);
      return;
    }
    // The front entry was returned longest ago. With room for two, returning A, B and then C
    // finalizes A. The capacity must be at least 1, since front() needs an entry.
    if (cache.size() >= kStatementCacheCapacity) {
      sqlite3_finalize(cache.front().second);
      cache.erase(cache.begin());
    }
    cache.emplace_back(std::move(key), stmt);
  }
};

}  // namespace detail

namespace {

// The low byte of an extended code is the primary code: 517 (SQLITE_BUSY_SNAPSHOT) gives code 5
// (SQLITE_BUSY). Call this right after the failure, because sqlite3_errmsg describes the handle's
// most recent call.
Error db_error(sqlite3* db, int rc) {
  Error e;
  e.code = rc & 0xFF;
  e.extended_code = rc;
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  e.message = msg != nullptr ? msg : "unknown error";
  return e;
}

// For faults found by this wrapper and not by SQLite, so the code fields keep their defaults.
Error layer_error(std::string message) {
  Error e;
  e.message = std::move(message);
  return e;
}

std::string_view type_name(ColumnType t) {
  switch (t) {
    case ColumnType::Integer: return "Integer";
    case ColumnType::Float: return "Real";
    case ColumnType::Text: return "Text";
    case ColumnType::Blob: return "Blob";
    case ColumnType::Null: return "Null";
  }
  return "Null";
}

// Semicolons count as space, so "SELECT 1; ;" is accepted as one statement. An SQL comment after
// the statement does not count as space.
bool only_space(const char* p) {
  if (p == nullptr) return true;
  for (; *p != '\0'; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != '\f' && *p != ';') return false;
  return true;
}

}  // namespace

// ---- Statement -------------------------------------------------------------------------------

Statement::Statement(std::shared_ptr<detail::ConnectionState> owner, sqlite3_stmt* stmt, std::string cache_key,
                     bool cached)
    : owner_(std::move(owner)), stmt_(stmt), cache_key_(std::move(cache_key)), cached_(cached) {}

// The source's pointer is nulled, which makes its destructor do nothing; otherwise both objects
// would release the same statement.
Statement::Statement(Statement&& other) noexcept
    : owner_(std::move(other.owner_)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_key_(std::move(other.cache_key_)),
      cached_(other.cached_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far must be released before its pointer is overwritten, or it would
    // leak.
    release();
    owner_ = std::move(other.owner_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_key_ = std::move(other.cache_key_);
    cached_ = other.cached_;
  }
  return *this;
}

Statement::~Statement() { release(); }

// May run more than once, as the null pointer marks a statement already released. The owner is
// dropped last because it may be the final reference, and the statement has to be dealt with
// before the handle closes.
void Statement::release() {
  if (stmt_ == nullptr) return;
  if (cached_ && owner_)
    owner_->give_back(std::move(cache_key_), stmt_);
  else
    sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  owner_.reset();
}

Error Statement::error_from_db(int rc) const { return db_error(owner_ ? owner_->db : nullptr, rc); }

Error Statement::type_error(int index, std::string_view expected) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return layer_error(fmt::format("invalid column type {} at index: {}, name: {} (expected {})",
                                 type_name(column_type(index)), index, name != nullptr ? name : "", expected));
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }
int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// Parameter indexes start at 1, whereas the column readers below count from 0.
Result<void> Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error_from_db(rc));
  return {};
}

Result<void> Statement::bind(int index, std::uint64_t value) {
  // SQLite integers are signed 64-bit. 9223372036854775807 is stored, and one more is refused
  // instead of turning negative.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(layer_error(fmt::format("integer {} is out of range for a database integer", value)));
  return bind(index, static_cast<std::int64_t>(value));
}

Result<void> Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may go
  // away before the statement runs.
  const int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error_from_db(rc));
  return {};
}

// No value becomes SQL NULL, while a present but empty string stays empty text.
Result<void> Statement::bind(int index, const std::optional<std::string>& value) {
  if (!value) return bind_null(index);
  return bind(index, std::string_view(*value));
}

Result<void> Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(error_from_db(rc));
  return {};
}

// True means a row is ready for the column readers; false means the statement has finished.
Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_from_db(rc));
}

// Steps to the end and discards any rows, for statements run only for their effect.
Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

// Rewinds for another run but keeps the bound values, unlike give_back, which clears them too.
void Statement::reset() { sqlite3_reset(stmt_); }

ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

// The view points into SQLite's own memory and is valid only until the statement is next stepped,
// reset or released, so copy it to keep it.
Result<std::string_view> Statement::column_text(int index) const {
  if (index < 0 || index >= column_count())
    return std::unexpected(layer_error(fmt::format("invalid column index: {}", index)));
  // Checked before reading, because sqlite3_column_text would quietly convert a number to text.
  if (column_type(index) != ColumnType::Text) return std::unexpected(type_error(index, "Text"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // Asked for after the text, so the length belongs to the UTF-8 form; using it also preserves
  // embedded zero bytes.
  const int n = sqlite3_column_bytes(stmt_, index);
  if (p == nullptr) return std::string_view{};
  return std::string_view(p, static_cast<std::size_t>(n));
}

Result<std::optional<std::string_view>> Statement::column_optional_text(int index) const {
  // A bad index skips this shortcut and gets its error from column_text.
  if (index >= 0 && index < column_count() && column_type(index) == ColumnType::Null)
    return std::optional<std::string_view>{};
  auto text = column_text(index);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string_view>(*text);
}

// Strict like column_text: a text value "5" is a type error, not 5.
Result<std::int64_t> Statement::column_i64(int index) const {
  if (index < 0 || index >= column_count())
    return std::unexpected(layer_error(fmt::format("invalid column index: {}", index)));
  if (column_type(index) != ColumnType::Integer) return std::unexpected(type_error(index, "Integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::uint64_t> Statement::column_u64(int index) const {
  auto v = column_i64(index);
  if (!v) return std::unexpected(std::move(v.error()));
  // The counterpart of the bind check: a negative value is an error and does not wrap to a huge
  // number.
  if (*v < 0) return std::unexpected(layer_error(fmt::format("integer {} out of range at index {}", *v, index)));
  return static_cast<std::uint64_t>(*v);
}

Result<std::uint32_t> Statement::column_u32(int index) const {
  auto v = column_i64(index);
  if (!v) return std::unexpected(std::move(v.error()));
  // Compared as 64-bit before narrowing, so 4294967295 passes and 4294967296 fails instead of
  // becoming 0.
  if (*v < 0 || *v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
    return std::unexpected(layer_error(fmt::format("integer {} out of range at index {}", *v, index)));
  return static_cast<std::uint32_t>(*v);
}

// ---- Connection ------------------------------------------------------------------------------

Result<Connection> Connection::open(const std::filesystem::path& path) {
  auto state = std::make_shared<detail::ConnectionState>();
  // SQLITE_OPEN_NOMUTEX turns off SQLite's locking per connection, so a connection and its
  // statements must not be used by two threads at once.
  constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &state->db, kFlags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails. The message is copied from it here,
    // before the state is destroyed.
    Error e = db_error(state->db, rc);
    return std::unexpected(std::move(e));  // the state closes the handle
  }
  sqlite3_extended_result_codes(state->db, 1);
  // Makes SQLite wait for a lock up to this long before it reports the database as busy.
  const int brc = sqlite3_busy_timeout(state->db, kBusyTimeoutMs);
  if (brc != SQLITE_OK) return std::unexpected(db_error(state->db, brc));
  return Connection(std::move(state));
}

// Runs the statements in turn and stops at the first error. Outside a transaction, those already
// completed stay in effect.
Result<void> Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  const std::string text(sql);
  char* msg = nullptr;
  const int rc = sqlite3_exec(state_->db, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error e;
    e.code = rc & 0xFF;
    e.extended_code = rc;
    e.message = msg != nullptr ? msg : sqlite3_errstr(rc);
    // The message was allocated by SQLite and must be freed by it; a null pointer is harmless
    // here.
    sqlite3_free(msg);
    return std::unexpected(std::move(e));
  }
  return {};
}

Result<Statement> Connection::prepare_impl(std::string_view sql, bool cached) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(state_->db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(db_error(state_->db, rc));
  }
  // Empty text or a lone comment compiles without error yet yields no statement.
  if (stmt == nullptr) return std::unexpected(layer_error("the SQL text holds no statement"));
  // The tail must hold nothing but white space: one text, one statement.
  const std::string rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (!only_space(rest.c_str())) {
    sqlite3_finalize(stmt);
    return std::unexpected(layer_error("multiple statements provided"));
  }
  // The full text becomes the cache key only for cached statements, since the others are never
  // given back.
  return Statement(state_, stmt, cached ? std::string(sql) : std::string(), cached);
}

Result<Statement> Connection::prepare(std::string_view sql) { return prepare_impl(sql, false); }

// Matches the text exactly, so a difference in spacing compiles a separate entry.
Result<Statement> Connection::prepare_cached(std::string_view sql) {
  if (sqlite3_stmt* stmt = state_->take(sql)) return Statement(state_, stmt, std::string(sql), true);
  return prepare_impl(sql, true);
}

// False while a transaction is open, which is what Transaction::rollback relies on.
bool Connection::is_autocommit() const { return sqlite3_get_autocommit(state_->db) != 0; }

std::int64_t Connection::changes() const { return sqlite3_changes64(state_->db); }

// Still owned by the shared state; the caller must not close it.
sqlite3* Connection::handle() const { return state_->db; }

// ---- Transaction -----------------------------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& connection) {
  // DEFERRED takes no lock until the first read or write, so a busy error can still appear later.
  auto r = connection.execute_batch("BEGIN DEFERRED");
  if (!r) return std::unexpected(std::move(r.error()));
  return Transaction(connection);
}

Result<Transaction> Transaction::begin_immediate(Connection& connection) {
  // IMMEDIATE claims the write lock now, so a competing writer shows up here and not halfway
  // through the work.
  auto r = connection.execute_batch("BEGIN IMMEDIATE");
  if (!r) return std::unexpected(std::move(r.error()));
  return Transaction(connection);
}

Transaction::~Transaction() { rollback(); }

Result<void> Transaction::commit() {
  auto r = connection_->execute_batch("COMMIT");
  if (!r) {
    // A failed COMMIT, for instance on a busy database, can leave the transaction open. It is
    // undone here, and the caller gets the commit's own error.
    rollback();
    return r;
  }
  return {};
}

void Transaction::rollback() noexcept {
  // SQLite ends the transaction itself after some errors, and a successful commit ends it too. The
  // autocommit test makes this a no-op in both cases, so the destructor can call it
  // unconditionally.
  if (connection_ != nullptr && !connection_->is_autocommit()) (void)connection_->execute_batch("ROLLBACK");
}

}  // namespace kestrova::project_store::sqlite
