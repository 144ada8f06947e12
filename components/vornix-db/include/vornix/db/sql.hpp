#pragma once

// A thin RAII layer over SQLite. sqlite3.h stays out of here: the handles are
// forward-declared and owned by move-only wrappers; every failure is an Error
// whose message is SQLite's own text and whose code() carries the extended
// result code in sql::sqlite_category().

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "vornix/base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vornix::sql {

[[nodiscard]] const std::error_category& sqlite_category();

// SQLite's primary result code of an error made by this layer (rc & 0xff), or 0.
[[nodiscard]] int primary_code(const Error& e);
// Builds the layer's error from a result code and message (also for own refusals).
[[nodiscard]] Error make_error(int result_code, std::string message);

// SQLite open flags, as the callers name them.
// A write refused because the library is open for reading only.
inline constexpr std::string_view kReadOnlyLibraryText =
    "la biblioteca está abierta solo para leer: libera espacio en el disco y reinicia Vornix para guardar cambios";

enum class OpenMode {
  ReadOnly,        // SQLITE_OPEN_READONLY (1)
  ReadWriteCreate, // SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE (6)
  Default,         // read-write, create, URI, no mutex
  // Read-only, the file taken as unchanging (URI immutable=1): no lock, no -wal or -shm beside it,
  // nothing written. Only for a file no process is writing; a write-ahead log left beside it is not read.
  Untouched,
};

enum class ColumnType { Integer, Real, Text, Blob, Null };

// A dynamically typed value for conditions built at run time.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

class Statement;
class StatementCache;

class Connection {
public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens once with exactly these flags and a busy wait of 5,000 ms. A path that
  // is not valid UTF-8 or holds a NUL fails without touching the file system.
  [[nodiscard]] static Result<Connection> open(const std::filesystem::path& path, OpenMode mode);

  [[nodiscard]] bool is_open() const { return db_ != nullptr; }
  [[nodiscard]] sqlite3* raw() const { return db_; }

  // Runs a multi-statement text; rows of any statement are discarded.
  [[nodiscard]] Status execute_batch(std::string_view sql);
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);
  // Like prepare, but the compiled statement goes back to this connection's cache when the
  // Statement ends, so fixed SQL texts used again and again are compiled once.
  [[nodiscard]] Result<Statement> prepare_cached(std::string_view sql);

  // Prepares (cached), binds the values to ?1.. and runs to completion; returns the changed row count.
  template <class... Args>
  [[nodiscard]] Result<std::int64_t> execute(std::string_view sql, const Args&... args);
  [[nodiscard]] Result<std::int64_t> execute_values(std::string_view sql, std::span<const Value> values);

  // The first column of the first row; fails with "Query returned no rows" when there is none.
  template <class... Args>
  [[nodiscard]] Result<std::int64_t> query_int64(std::string_view sql, const Args&... args);
  template <class... Args>
  [[nodiscard]] Result<std::string> query_text(std::string_view sql, const Args&... args);

  [[nodiscard]] std::int64_t last_insert_rowid() const;
  [[nodiscard]] std::int64_t changes() const;
  [[nodiscard]] bool autocommit() const;
  [[nodiscard]] Status set_busy_timeout(int millis);

private:
  explicit Connection(sqlite3* db);
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
};

class Statement {
public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)), home_(std::move(other.home_)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds by position, 1-based.
  [[nodiscard]] Status bind(int index, std::nullptr_t);
  [[nodiscard]] Status bind(int index, std::int64_t v);
  [[nodiscard]] Status bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
  [[nodiscard]] Status bind(int index, unsigned v) { return bind(index, static_cast<std::int64_t>(v)); }
  [[nodiscard]] Status bind(int index, bool v) { return bind(index, static_cast<std::int64_t>(v ? 1 : 0)); }
  [[nodiscard]] Status bind(int index, double v);
  [[nodiscard]] Status bind(int index, float v) { return bind(index, static_cast<double>(v)); }
  [[nodiscard]] Status bind(int index, std::string_view v);
  [[nodiscard]] Status bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  [[nodiscard]] Status bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  [[nodiscard]] Status bind(int index, std::span<const std::uint8_t> blob);
  [[nodiscard]] Status bind(int index, const Value& v);
  template <class T>
  [[nodiscard]] Status bind(int index, const std::optional<T>& v) {
    if (!v) return bind(index, nullptr);
    return bind(index, *v);
  }

  // Binds ?1..?N in order; fails when the count differs from the statement's parameters.
  template <class... Args>
  [[nodiscard]] Status bind_all(const Args&... args) {
    if (static_cast<int>(sizeof...(Args)) != parameter_count()) return fail(wrong_parameter_count(sizeof...(Args)));
    Status st;
    int i = 0;
    ((st ? (st = bind(++i, args), 0) : 0), ...);
    return st;
  }
  [[nodiscard]] Status bind_values(std::span<const Value> values);

  [[nodiscard]] int parameter_count() const;

  // true: a row is ready; false: done.
  [[nodiscard]] Result<bool> step();
  // Steps to the end, discarding rows; returns the changed row count of the connection.
  [[nodiscard]] Result<std::int64_t> run();
  // Ready to step again; bindings stay.
  void reset();

  [[nodiscard]] int column_count() const;
  [[nodiscard]] std::string column_name(int i) const;
  [[nodiscard]] ColumnType column_type(int i) const;
  [[nodiscard]] bool is_null(int i) const { return column_type(i) == ColumnType::Null; }

  // Strict reads: a NULL or another storage class fails with the conversion error
  // ("Invalid column type Null at index: 1, name: title"); text must be UTF-8.
  [[nodiscard]] Result<std::string> text(int i) const;
  [[nodiscard]] Result<double> real(int i) const; // an INTEGER converts
  [[nodiscard]] Result<std::int64_t> int64(int i) const;
  [[nodiscard]] Result<std::int32_t> int32(int i) const; // out of range fails
  [[nodiscard]] Result<std::vector<std::uint8_t>> blob(int i) const;

  // Text kept byte for byte whatever its encoding (file paths and keys, which name things
  // exactly), and text made valid UTF-8 for showing (each ill-formed byte becomes U+FFFD).
  [[nodiscard]] Result<std::string> exact_text(int i) const;
  [[nodiscard]] Result<std::string> display_text(int i) const;
  [[nodiscard]] Result<std::optional<std::string>> opt_exact_text(int i) const;
  [[nodiscard]] Result<std::optional<std::string>> opt_display_text(int i) const;

  // Strict optional reads: NULL is absent, another wrong type fails.
  [[nodiscard]] Result<std::optional<std::string>> opt_text(int i) const;
  [[nodiscard]] Result<std::optional<double>> opt_real(int i) const;
  [[nodiscard]] Result<std::optional<std::int64_t>> opt_int64(int i) const;
  [[nodiscard]] Result<std::optional<std::int32_t>> opt_int32(int i) const;

  // Lenient reads: anything that does not fit is absent.
  [[nodiscard]] std::optional<std::string> lenient_text(int i) const;
  [[nodiscard]] std::optional<double> lenient_real(int i) const;
  [[nodiscard]] std::optional<std::int32_t> lenient_int32(int i) const;
  [[nodiscard]] std::optional<bool> lenient_flag(int i) const;

  [[nodiscard]] Value value(int i) const;
  [[nodiscard]] sqlite3_stmt* raw() const { return stmt_; }

private:
  friend class Connection;
  explicit Statement(sqlite3_stmt* s) : stmt_(s) {}
  Statement(sqlite3_stmt* s, std::weak_ptr<StatementCache> home) : stmt_(s), home_(std::move(home)) {}
  void release();
  [[nodiscard]] Error wrong_parameter_count(std::size_t given) const;
  [[nodiscard]] Error conversion_error(int i) const;
  [[nodiscard]] Error error_here(int rc) const;
  sqlite3_stmt* stmt_ = nullptr;
  std::weak_ptr<StatementCache> home_; // set for a statement borrowed from a connection's cache
};

enum class TxMode { Deferred, Immediate };

// Rolls back on destruction unless committed. Only one may be open per connection.
class Transaction {
public:
  [[nodiscard]] static Result<Transaction> begin(Connection& conn, TxMode mode = TxMode::Deferred);
  ~Transaction();
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;

  [[nodiscard]] Connection& connection() const { return *conn_; }
  [[nodiscard]] Status commit();
  void rollback();

private:
  explicit Transaction(Connection* c) : conn_(c) {}
  Connection* conn_ = nullptr;
};

template <class... Args>
Result<std::int64_t> Connection::execute(std::string_view sql, const Args&... args) {
  auto st = TRY(prepare_cached(sql));
  TRY(st.bind_all(args...));
  return st.run();
}

template <class... Args>
Result<std::int64_t> Connection::query_int64(std::string_view sql, const Args&... args) {
  auto st = TRY(prepare_cached(sql));
  TRY(st.bind_all(args...));
  auto row = TRY(st.step());
  if (!row) return std::unexpected(make_error(0, "Query returned no rows"));
  return st.int64(0);
}

template <class... Args>
Result<std::string> Connection::query_text(std::string_view sql, const Args&... args) {
  auto st = TRY(prepare_cached(sql));
  TRY(st.bind_all(args...));
  auto row = TRY(st.step());
  if (!row) return std::unexpected(make_error(0, "Query returned no rows"));
  return st.text(0);
}

} // namespace vornix::sql
