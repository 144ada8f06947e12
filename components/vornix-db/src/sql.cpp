/*
 * Wraps SQLite connections, statements and transactions so that failures come back as Error values
 * carrying SQLite's result code. A connection opens the file, registers two path functions for use
 * in SQL and compiles statements. A statement is bound, stepped and read column by column, and on
 * destruction goes back to its connection's cache or is finalized. The connection owns the cache
 * and statements refer to it only weakly, so a statement that outlives its connection finalizes
 * itself. A transaction borrows its connection and rolls back on destruction unless it was
 * committed or rolled back before.
 */
#include "vornix/db/sql.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"
#include "vornix/db/vault_paths.hpp"

namespace vornix::sql {
namespace {

// SQLite's memory statistics hold one lock of the whole process around every allocation and free of every
// connection, the allocator's own work inside it: a long read on one thread then keeps every other
// connection's queries waiting in turn. Nothing reads them. Set before main, ahead of SQLite's first use.
[[maybe_unused]] const int memory_statistics_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

class SqliteCategory final : public std::error_category {
public:
  const char* name() const noexcept override { return "sqlite"; }
  std::string message(int rc) const override { return sqlite3_errstr(rc); }
};

// vornix_vault_path_under(path, folder_key): the vault's one path rule, so that SQL hides exactly what
// the in-memory test hides.
void vault_path_under_sql(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // A NULL path gives NULL, as SQL's own operators do, while a NULL key further down gives 0.
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  const auto* path = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const auto* key = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  if (path == nullptr || key == nullptr) return sqlite3_result_int(ctx, 0);
  // The byte count is asked for after sqlite3_value_text, since that call may convert the value to
  // UTF-8 and change its length.
  const std::string_view path_text(path, static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
  const std::string_view key_text(key, static_cast<std::size_t>(sqlite3_value_bytes(argv[1])));
  sqlite3_result_int(ctx, vault_path_under(path_text, key_text) ? 1 : 0);
}

// vornix_vault_path_under_any(path, keys_json): the same rule over a whole set of folders. The set is read
// from its JSON once and kept with the statement while the argument stays the same (a bound parameter does).
void vault_path_under_any_sql(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  // The stored set belongs to argument 1, the key list. SQLite drops it when that argument is not
  // constant, so a list taken from a column is parsed again for new rows.
  auto* set = static_cast<VaultFolderSet*>(sqlite3_get_auxdata(ctx, 1));
  if (set == nullptr) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
    std::vector<std::string> keys;
    // A NULL list skips the parsing and leaves the set without folders.
    if (text != nullptr) {
      auto parsed = json::parse(std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(argv[1]))));
      if (!parsed || !parsed->is_array())
        return sqlite3_result_error(ctx, "vornix_vault_path_under_any: se esperaba una lista JSON", -1);
      for (auto& item : parsed->items) {
        // One item that is not a string rejects the whole list: ["a",1] raises an SQL error and no
        // set is stored.
        if (!item.is_string()) return sqlite3_result_error(ctx, "vornix_vault_path_under_any: se esperaba una lista JSON", -1);
        keys.push_back(std::move(item.text));
      }
    }
    set = new VaultFolderSet(VaultFolderSet::from_keys(std::move(keys)));
    // Ownership passes to SQLite here, which calls the deleter when the statement ends or the
    // argument changes; this function must not delete the set itself.
    sqlite3_set_auxdata(ctx, 1, set, [](void* p) { delete static_cast<VaultFolderSet*>(p); });
    // SQLite may drop the set at once (out of memory): look it up again rather than trust the pointer.
    set = static_cast<VaultFolderSet*>(sqlite3_get_auxdata(ctx, 1));
    if (set == nullptr) return sqlite3_result_error_nomem(ctx);
  }
  const auto* path = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  if (path == nullptr) return sqlite3_result_int(ctx, 0);
  sqlite3_result_int(ctx, set->covers(std::string_view(path, static_cast<std::size_t>(sqlite3_value_bytes(argv[0])))) ? 1 : 0);
}

// Must run before any further call on the same connection, because SQLite keeps only the latest
// error there. Without a connection it falls back to the generic text for rc.
Error connection_error(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  // The connection may have no error recorded although the call failed; the code the caller saw is
  // then used, so an Error never carries OK in place of a failure code.
  if (code == SQLITE_OK) code = rc;
  // A full disk reaches the user in the program's words, whichever of its errors SQLite chose for it.
  const int system = db != nullptr ? sqlite3_system_errno(db) : 0;
  // The low byte of an extended code is its primary code: 778, a failed write, is 3 * 256 + 10,
  // and 10 is SQLITE_IOERR. An I/O error counts as a full disk only when the system error says no
  // space or quota exceeded.
  if ((code & 0xff) == SQLITE_FULL || ((code & 0xff) == SQLITE_IOERR && (system == ENOSPC || system == EDQUOT)))
    return make_error(code, std::string(kDiskFullText));
  // The library opened for reading only (a full disk at the start): said in the program's words too.
  if ((code & 0xff) == SQLITE_READONLY) return make_error(code, std::string(sql::kReadOnlyLibraryText));
  return make_error(code, msg != nullptr ? msg : sqlite3_errstr(rc));
}

const char* type_name(int t) {
  switch (t) {
  case SQLITE_INTEGER: return "Integer";
  case SQLITE_FLOAT: return "Real";
  case SQLITE_TEXT: return "Text";
  case SQLITE_BLOB: return "Blob";
  default: return "Null";
  }
}

} // namespace

// Error categories compare by address, so the whole program must share this one instance;
// primary_code depends on that.
const std::error_category& sqlite_category() {
  static const SqliteCategory cat;
  return cat;
}

Error make_error(int result_code, std::string message) {
  return Error(std::move(message), std::error_code(result_code, sqlite_category()));
}

// Gives 0 for errors of another category, whose numbers would mean something else. An extended
// code is cut to its low byte: 2067, a unique constraint, gives 19, SQLITE_CONSTRAINT.
int primary_code(const Error& e) {
  if (e.code().category() != sqlite_category()) return 0;
  return e.code().value() & 0xff;
}

// ---- Connection ----

// Compiled statements of one connection, keyed by their SQL text. A statement is taken out while
// borrowed, so the same text can be in use twice (nested calls) without sharing one handle.
class StatementCache {
public:
  // Limits idle statements over all SQL texts together; borrowed ones are not counted.
  static constexpr std::size_t kMaxStatements = 128;

  ~StatementCache() { clear(); }

  sqlite3_stmt* take(std::string_view sql) {
    std::lock_guard lock(mutex_);
    // The last one returned is handed out first. Null means that the caller has to compile the
    // text itself.
    auto it = pool_.find(std::string(sql));
    if (it == pool_.end() || it->second.empty()) return nullptr;
    sqlite3_stmt* s = it->second.back();
    it->second.pop_back();
    --size_;
    return s;
  }

  void give_back(sqlite3_stmt* s) {
    // Reset ends the statement's read or write, so a pooled statement holds no lock on the
    // database; clearing the bindings keeps old values from showing up in the next use. The result
    // of reset is ignored, as it only repeats the error of the last step.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    std::lock_guard lock(mutex_);
    // A full pool finalizes the newcomer and evicts nothing.
    if (size_ >= kMaxStatements) {
      sqlite3_finalize(s);
      return;
    }
    pool_[sqlite3_sql(s)].push_back(s);
    ++size_;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    for (auto& [sql, list] : pool_)
      for (auto* s : list) sqlite3_finalize(s);
    pool_.clear();
    size_ = 0;
  }

private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> pool_;
  std::size_t size_ = 0;
};

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_shared<StatementCache>()) {}

// Idle statements are finalized first. With sqlite3_close_v2, statements still borrowed keep the
// underlying handle alive until the last of them is finalized, where plain sqlite3_close would
// refuse with a busy error.
Connection::~Connection() {
  if (cache_) cache_->clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (cache_) cache_->clear();
    if (db_ != nullptr) sqlite3_close_v2(db_);
    // The source is left with a null handle, so its destructor closes nothing; the old connection
    // had to be closed before this line, or its handle would be lost.
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

namespace {

// "file:" and the absolute path, every byte but unreserved ones and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  // If the absolute path cannot be worked out, the path is encoded as it was given.
  const std::string& text = ec ? path.native() : full.native();
  std::string out = "file:";
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The byte is unsigned so that the shift below yields 0 to 15 for bytes above 127 too. "/a
  // b?.db" becomes "file:/a%20b%3F.db"; a bare "?" would start the URI's query and cut the name
  // short.
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Drops the group's and others' bits of a file of ours. Through an O_PATH descriptor: closing any
// ordinary descriptor of a database drops every fcntl lock this process holds on it, SQLite's included.
void make_private(const std::string& name) {
  // With O_PATH and O_NOFOLLOW a symbolic link opens as the link itself, which the regular-file
  // test below then turns away.
  const int fd = ::open(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    // fchmod refuses an O_PATH descriptor, so the mode is set through its /proc name, which still
    // points to the very file just checked. The mask only removes bits: 0644 becomes 0600, and
    // 0400 would stay as it is.
    const std::string by_fd = "/proc/self/fd/" + std::to_string(fd);
    (void)::chmod(by_fd.c_str(), st.st_mode & 0700);
  }
  ::close(fd);
}

// A missing file is made empty with mode 0600 before SQLite opens it (SQLite would make it 0644), under a
// name of its own and then linked into place, so that no descriptor of the real name is ever closed here;
// an existing one of ours loses the group's and others' bits, and so do its -wal and -shm.
void create_private_file(const std::string& native) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link counts as present and nothing is
  // created.
  if (::lstat(native.c_str(), &st) != 0 && errno == ENOENT) {
    // The temporary name lies in the same directory because a hard link cannot cross file systems.
    // link also fails on an existing name, where rename would replace a database created in the
    // meantime.
    std::string temp = native + ".new-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      (void)::link(temp.c_str(), native.c_str()); // EEXIST: made meanwhile, and it is kept
      ::unlink(temp.c_str());
    }
  }
  for (const char* suffix : {"", "-wal", "-shm"}) make_private(native + suffix);
}

} // namespace

// Checks the name, prepares the file's mode, opens it and sets up the handle; a failure after
// sqlite3_open_v2 closes the handle before returning. The Connection is built last, so the caller
// never receives one without the path functions.
Result<Connection> Connection::open(const std::filesystem::path& path, OpenMode mode) {
  const std::string& native = path.native();
  // SQLite takes the name as a C string, so a nul byte would silently open a different, shorter
  // path.
  if (native.find('\0') != std::string::npos) return fail(make_error(SQLITE_MISUSE, "nul byte found in provided data"));
  if (!is_valid_utf8(native)) return fail(make_error(SQLITE_MISUSE, "Could not convert path to a UTF-8 C string"));
  int flags = 0;
  std::string name = native;
  switch (mode) {
  case OpenMode::ReadOnly: flags = SQLITE_OPEN_READONLY; break;
  case OpenMode::ReadWriteCreate: flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
  // NOMUTEX leaves out SQLite's lock around the connection, so callers must keep two threads from
  // using it at the same time. URI lets a name starting with "file:" carry options.
  case OpenMode::Default: flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX; break;
  case OpenMode::Untouched:
    flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
    // immutable tells SQLite that the file cannot change, so it takes no locks and looks for no
    // changes. The option works only through a URI, hence the encoded name.
    name = file_uri(path) + "?immutable=1";
    break;
  }
  // A library the program creates is the user's alone; SQLite gives its -wal and -shm the same mode.
  if ((flags & SQLITE_OPEN_CREATE) != 0 && !native.starts_with("file:") && native != ":memory:" && !native.empty())
    create_private_file(native);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  // SQLite usually hands back a handle even when opening fails: the error is read from it first,
  // and it still has to be closed.
  if (rc != SQLITE_OK) {
    Error e = connection_error(db, rc);
    if (db != nullptr) sqlite3_close_v2(db);
    return fail(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  // A locked database is retried for up to 5000 milliseconds before a call fails as busy;
  // set_busy_timeout replaces this value.
  sqlite3_busy_timeout(db, 5000);
  const std::string fn(kVaultPathUnderSql);
  // DETERMINISTIC promises the same answer for the same arguments, so neither function may come to
  // depend on outside state. INNOCUOUS lets views and triggers call them even where the schema is
  // not trusted.
  rc = sqlite3_create_function_v2(db, fn.c_str(), 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                  vault_path_under_sql, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    const std::string any(kVaultPathUnderAnySql);
    rc = sqlite3_create_function_v2(db, any.c_str(), 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                    vault_path_under_any_sql, nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    Error e = connection_error(db, rc);
    sqlite3_close_v2(db);
    return fail(std::move(e));
  }
  return Connection(db);
}

// Runs the statements in order and throws their rows away. The first error stops the batch, and
// earlier statements keep their effect unless a surrounding transaction is rolled back.
Status Connection::execute_batch(std::string_view sql) {
  // Statement by statement, so that pragmas returning rows do not stop the batch.
  const char* tail = sql.data();
  const char* end = sql.data() + sql.size();
  while (tail < end) {
    sqlite3_stmt* s = nullptr;
    const char* next = nullptr;
    int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &s, &next);
    if (rc != SQLITE_OK) return fail(connection_error(db_, rc));
    if (s == nullptr) break; // only whitespace or comments left
    // Without a home cache, the wrapper finalizes the statement on every way out, the early return
    // inside TRY included.
    Statement st(s);
    while (true) {
      auto r = TRY(st.step());
      if (!r) break;
    }
    tail = next;
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (db_ == nullptr) return fail(make_error(SQLITE_MISUSE, "connection closed"));
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, &tail);
  if (rc != SQLITE_OK) return fail(connection_error(db_, rc));
  if (s == nullptr) return fail(make_error(SQLITE_MISUSE, "empty statement"));
  // A second statement in the text would be silently ignored; refuse it.
  std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  // Trailing blanks and semicolons pass: "SELECT 1; " is accepted, "SELECT 1; SELECT 2" is not.
  // The finalize is needed because no Statement owns the handle yet.
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    sqlite3_finalize(s);
    return fail(make_error(SQLITE_MISUSE, "Multiple statements provided"));
  }
  return Statement(s);
}

// A hit skips compilation and comes back reset with no values bound, as give_back left it. On a
// miss the new statement is only marked with its home and enters the pool when it is released.
Result<Statement> Connection::prepare_cached(std::string_view sql) {
  if (cache_) {
    if (sqlite3_stmt* s = cache_->take(sql)) return Statement(s, cache_);
  }
  auto st = TRY(prepare(sql));
  // Cache under the statement's own text, which is what give_back keys by.
  if (cache_ && std::string_view(sqlite3_sql(st.stmt_)) == sql) st.home_ = cache_;
  return st;
}

Result<std::int64_t> Connection::execute_values(std::string_view sql, std::span<const Value> values) {
  auto st = TRY(prepare(sql));
  TRY(st.bind_values(values));
  return st.run();
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

Status Connection::set_busy_timeout(int millis) {
  int rc = sqlite3_busy_timeout(db_, millis);
  if (rc != SQLITE_OK) return fail(connection_error(db_, rc));
  return {};
}

// ---- Statement ----

void Statement::release() {
  if (stmt_ == nullptr) return;
  sqlite3_stmt* s = std::exchange(stmt_, nullptr);
  if (auto home = home_.lock()) home->give_back(s);
  else sqlite3_finalize(s);
  home_.reset();
}

Statement::~Statement() { release(); }

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far must be released before the handle is overwritten, or it would
    // neither return to its cache nor be finalized.
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    home_ = std::move(other.home_);
  }
  return *this;
}

Error Statement::error_here(int rc) const { return connection_error(sqlite3_db_handle(stmt_), rc); }

Status Statement::bind(int index, std::nullptr_t) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return fail(error_here(rc));
  return {};
}

Status Statement::bind(int index, std::int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, index, v);
  if (rc != SQLITE_OK) return fail(error_here(rc));
  return {};
}

Status Statement::bind(int index, double v) {
  int rc = sqlite3_bind_double(stmt_, index, v);
  if (rc != SQLITE_OK) return fail(error_here(rc));
  return {};
}

Status Statement::bind(int index, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may die before the
  // statement is stepped.
  int rc = sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return fail(error_here(rc));
  return {};
}

Status Statement::bind(int index, std::span<const std::uint8_t> blob) {
  int rc = sqlite3_bind_blob64(stmt_, index, blob.data(), blob.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return fail(error_here(rc));
  return {};
}

Status Statement::bind(int index, const Value& v) {
  return std::visit(
      [&](const auto& x) -> Status {
        using T = std::decay_t<decltype(x)>;
        // monostate stands for SQL NULL. The byte vector is turned into a span to reach the blob
        // overload; the remaining alternatives pass through as they are.
        if constexpr (std::is_same_v<T, std::monostate>) return bind(index, nullptr);
        else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) return bind(index, std::span<const std::uint8_t>(x));
        else return bind(index, x);
      },
      v);
}

Status Statement::bind_values(std::span<const Value> values) {
  // SQLite treats an unbound parameter as NULL, so a short list would run with wrong values unless
  // the count is checked first.
  if (static_cast<int>(values.size()) != parameter_count()) return fail(wrong_parameter_count(values.size()));
  // Parameters count from 1, so values[0] goes to ?1. The first failing bind ends the loop.
  for (std::size_t i = 0; i < values.size(); ++i) TRY(bind(static_cast<int>(i) + 1, values[i]));
  return {};
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

Error Statement::wrong_parameter_count(std::size_t given) const {
  return make_error(SQLITE_RANGE, fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", given, parameter_count()));
}

// True means that a row is ready to read, false that the statement has finished. Stepping again
// after false would run it from the start, so loops must stop there.
Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is built before the reset, while the connection still describes this failure.
  Error e = error_here(rc);
  sqlite3_reset(stmt_);
  return fail(std::move(e));
}

Result<std::int64_t> Statement::run() {
  while (true) {
    auto r = TRY(step());
    if (!r) break;
  }
  // SQLite changes this count only on INSERT, UPDATE and DELETE; after any other statement it is
  // still the count of the last such change on the connection.
  return sqlite3_changes64(sqlite3_db_handle(stmt_));
}

// Needed before binding new values to a statement that has been stepped, as SQLite otherwise
// answers with a misuse error. Bound values survive it.
void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n != nullptr ? n : "";
}

ColumnType Statement::column_type(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
  case SQLITE_INTEGER: return ColumnType::Integer;
  case SQLITE_FLOAT: return ColumnType::Real;
  case SQLITE_TEXT: return ColumnType::Text;
  case SQLITE_BLOB: return ColumnType::Blob;
  default: return ColumnType::Null;
  }
}

// The index is checked first because the type and name used in the second message exist only for a
// real column.
Error Statement::conversion_error(int i) const {
  if (i < 0 || i >= column_count()) return make_error(SQLITE_RANGE, fmt::format("Invalid column index: {}", i));
  return make_error(SQLITE_MISMATCH,
                    fmt::format("Invalid column type {} at index: {}, name: {}", type_name(sqlite3_column_type(stmt_, i)), i, column_name(i)));
}

namespace {
// The text is fetched before its length, since fetching may convert it to UTF-8. The view points
// into SQLite's memory and ends with the next step, reset or finalize, so callers copy it at once.
std::string_view raw_text(sqlite3_stmt* s, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  int n = sqlite3_column_bytes(s, i);
  return p != nullptr ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view{};
}
} // namespace

Result<std::string> Statement::text(int i) const {
  // The type is tested before the text is fetched: SQLite would otherwise turn a number into text
  // and the mismatch would go unnoticed.
  if (i < 0 || i >= column_count() || sqlite3_column_type(stmt_, i) != SQLITE_TEXT) return fail(conversion_error(i));
  auto t = raw_text(stmt_, i);
  if (!is_valid_utf8(t)) return fail(make_error(SQLITE_MISMATCH, fmt::format("invalid utf-8 sequence at index: {}", i)));
  return std::string(t);
}

// Keeps the stored bytes even when they are not valid UTF-8. For the bytes "caf" plus E9, text
// fails, this returns all four bytes, and display_text passes them through utf8_lossy.
Result<std::string> Statement::exact_text(int i) const {
  if (i < 0 || i >= column_count() || sqlite3_column_type(stmt_, i) != SQLITE_TEXT) return fail(conversion_error(i));
  return std::string(raw_text(stmt_, i));
}

Result<std::string> Statement::display_text(int i) const {
  if (i < 0 || i >= column_count() || sqlite3_column_type(stmt_, i) != SQLITE_TEXT) return fail(conversion_error(i));
  auto t = raw_text(stmt_, i);
  if (is_valid_utf8(t)) return std::string(t);
  return utf8_lossy(t);
}

Result<std::optional<std::string>> Statement::opt_exact_text(int i) const {
  // Only a NULL in an existing column gives an empty optional; a wrong type or index still fails
  // in the strict reader. The other opt_ readers follow the same rule.
  if (i >= 0 && i < column_count() && sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::optional<std::string>{};
  auto v = TRY(exact_text(i));
  return std::optional<std::string>(std::move(v));
}

Result<std::optional<std::string>> Statement::opt_display_text(int i) const {
  if (i >= 0 && i < column_count() && sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::optional<std::string>{};
  auto v = TRY(display_text(i));
  return std::optional<std::string>(std::move(v));
}

Result<double> Statement::real(int i) const {
  if (i < 0 || i >= column_count()) return fail(conversion_error(i));
  int t = sqlite3_column_type(stmt_, i);
  if (t == SQLITE_FLOAT) return sqlite3_column_double(stmt_, i);
  // Integers are accepted, as a whole number may be stored without a fraction: 3 reads as 3.0.
  // Beyond 2^53 the conversion may round.
  if (t == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, i));
  return fail(conversion_error(i));
}

Result<std::int64_t> Statement::int64(int i) const {
  if (i < 0 || i >= column_count() || sqlite3_column_type(stmt_, i) != SQLITE_INTEGER) return fail(conversion_error(i));
  return sqlite3_column_int64(stmt_, i);
}

Result<std::int32_t> Statement::int32(int i) const {
  auto v = TRY(int64(i));
  // Range is checked before narrowing, so 2147483648 fails instead of wrapping to a negative
  // number.
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return fail(make_error(SQLITE_RANGE, fmt::format("Integer {} out of range at index {}", v, i)));
  return static_cast<std::int32_t>(v);
}

Result<std::vector<std::uint8_t>> Statement::blob(int i) const {
  if (i < 0 || i >= column_count() || sqlite3_column_type(stmt_, i) != SQLITE_BLOB) return fail(conversion_error(i));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
  // An empty blob comes back as a null pointer with length 0, which gives an empty vector.
  int n = sqlite3_column_bytes(stmt_, i);
  return std::vector<std::uint8_t>(p, p + n);
}

Result<std::optional<std::string>> Statement::opt_text(int i) const {
  if (i >= 0 && i < column_count() && sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::optional<std::string>{};
  auto v = TRY(text(i));
  return std::optional<std::string>(std::move(v));
}

Result<std::optional<double>> Statement::opt_real(int i) const {
  if (i >= 0 && i < column_count() && sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::optional<double>{};
  auto v = TRY(real(i));
  return std::optional<double>(v);
}

Result<std::optional<std::int64_t>> Statement::opt_int64(int i) const {
  if (i >= 0 && i < column_count() && sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::optional<std::int64_t>{};
  auto v = TRY(int64(i));
  return std::optional<std::int64_t>(v);
}

Result<std::optional<std::int32_t>> Statement::opt_int32(int i) const {
  if (i >= 0 && i < column_count() && sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::optional<std::int32_t>{};
  auto v = TRY(int32(i));
  return std::optional<std::int32_t>(v);
}

// Gives none for NULL, another type, a bad index or invalid UTF-8 alike, so a caller cannot tell
// these cases apart.
std::optional<std::string> Statement::lenient_text(int i) const {
  if (i < 0 || i >= column_count() || sqlite3_column_type(stmt_, i) != SQLITE_TEXT) return std::nullopt;
  auto t = raw_text(stmt_, i);
  if (!is_valid_utf8(t)) return std::nullopt;
  return std::string(t);
}

// A NULL reads as none here before the strict reader would build its error text only to drop it.
std::optional<double> Statement::lenient_real(int i) const {
  if (i < 0 || i >= column_count() || sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
  auto v = real(i);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<std::int32_t> Statement::lenient_int32(int i) const {
  if (i < 0 || i >= column_count() || sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
  auto v = int32(i);
  if (!v) return std::nullopt;
  return *v;
}

// Any nonzero integer within int32 is true, so 2 and -1 both count; 4294967296 does not fit and
// gives none, not true.
std::optional<bool> Statement::lenient_flag(int i) const {
  auto v = lenient_int32(i);
  if (!v) return std::nullopt;
  return *v != 0;
}

// Follows the type stored in the row, not one the caller expects. Text is copied without a UTF-8
// check.
Value Statement::value(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
  case SQLITE_INTEGER: return sqlite3_column_int64(stmt_, i);
  case SQLITE_FLOAT: return sqlite3_column_double(stmt_, i);
  case SQLITE_TEXT: return std::string(raw_text(stmt_, i));
  case SQLITE_BLOB: {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
    return std::vector<std::uint8_t>(p, p + sqlite3_column_bytes(stmt_, i));
  }
  default: return std::monostate{};
  }
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& conn, TxMode mode) {
  // IMMEDIATE takes the write lock now, so waiting or a busy error happens here; DEFERRED takes no
  // lock until the first statement needs one. The returned object keeps a pointer, so the
  // connection must neither move nor die before it.
  TRY(conn.execute_batch(mode == TxMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
  return Transaction(&conn);
}

Transaction::~Transaction() { rollback(); }

Status Transaction::commit() {
  if (conn_ == nullptr) return fail(make_error(SQLITE_MISUSE, "transaction already finished"));
  TRY(conn_->execute_batch("COMMIT")); // on failure still open: the destructor rolls back
  // Clearing the pointer marks the transaction as finished: the destructor then does nothing, and
  // a second commit reports misuse.
  conn_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (conn_ == nullptr) return;
  // SQLite ends a transaction by itself after some errors, such as a full disk. Autocommit is then
  // on again and a ROLLBACK would only fail, so it is skipped.
  if (!conn_->autocommit()) (void)conn_->execute_batch("ROLLBACK");
  conn_ = nullptr;
}

} // namespace vornix::sql
