#include "history/history_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <expected>
#include <map>
#include <system_error>
#include <utility>

#include "core/uuid.h"

namespace talvira {

namespace fs = std::filesystem;

struct HistoryStore::Connection {
  sqlite3* db = nullptr;
  ~Connection() {
    if (db) sqlite3_close_v2(db);
  }
};

namespace {

constexpr const char* kCouldNotOpen = "The history on this computer could not be opened.";
constexpr const char* kCouldNotAdd = "This dictation could not be added to the history.";
constexpr const char* kDiskFull = "The disk is full, so this dictation was not added to the history.";
constexpr const char* kCouldNotRead = "The history could not be read.";
constexpr const char* kCouldNotDelete = "The entry could not be deleted from the history.";
constexpr const char* kCouldNotClear = "The history could not be cleared.";

// Entries are listed in the order they were added (`seq`); `time_ms` (UTC milliseconds)
// is what retention removes by. The full-text index holds no copy of the text
// (external content): the triggers keep it in step with every change to the entries.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS entries(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  text TEXT NOT NULL,
  time_ms INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL,
  service TEXT NOT NULL,
  outcome TEXT NOT NULL,
  heard TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS entries_by_time ON entries(time_ms);
CREATE VIRTUAL TABLE IF NOT EXISTS entries_text USING fts5(
  text, content='entries', content_rowid='seq', tokenize='unicode61 remove_diacritics 2');
CREATE TRIGGER IF NOT EXISTS entries_added AFTER INSERT ON entries BEGIN
  INSERT INTO entries_text(rowid, text) VALUES (new.seq, new.text);
END;
CREATE TRIGGER IF NOT EXISTS entries_removed AFTER DELETE ON entries BEGIN
  INSERT INTO entries_text(entries_text, rowid, text) VALUES ('delete', old.seq, old.text);
END;
CREATE TRIGGER IF NOT EXISTS entries_changed AFTER UPDATE ON entries BEGIN
  INSERT INTO entries_text(entries_text, rowid, text) VALUES ('delete', old.seq, old.text);
  INSERT INTO entries_text(rowid, text) VALUES (new.seq, new.text);
END;
)sql";

// Version 2 added `heard`. Whether a file has it is read from the table itself, so a file
// that an older version opened (and marked 1) since is brought up again.
constexpr const char* kHasHeard = "SELECT COUNT(*) FROM pragma_table_info('entries') WHERE name = 'heard'";
constexpr const char* kAddHeard = "ALTER TABLE entries ADD COLUMN heard TEXT NOT NULL DEFAULT ''";
constexpr const char* kVersion = "PRAGMA user_version = 2";

constexpr const char* kColumns = "id, text, time_ms, duration_ms, service, outcome, heard";

// A failed SQLite call inside the store, by its primary result code; turned into the
// caller's sentence at the edge.
struct DbError {
  int code;
};
template <class T>
using Db = std::expected<T, DbError>;

bool is_damage(const DbError& error) {
  const int code = error.code & 0xff;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

struct StatementClose {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementClose>;

Db<Statement> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement statement(raw);
  if (rc != SQLITE_OK) return std::unexpected(DbError{rc});
  return statement;
}

Db<void> exec(sqlite3* db, const char* sql) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(DbError{rc});
  return {};
}

// Copies the journal into the file and empties it; a reader of another process that holds
// it back is waited for (the busy timeout) and otherwise a failure.
Db<void> checkpoint_and_truncate(sqlite3* db) {
  const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(DbError{rc});
  return {};
}

Db<void> run_to_end(sqlite3_stmt* statement) {
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return std::unexpected(DbError{rc});
  return {};
}

void bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string column_text(sqlite3_stmt* statement, int column) {
  const auto* bytes = sqlite3_column_text(statement, column);
  if (!bytes) return {};
  return std::string(reinterpret_cast<const char*>(bytes),
                     static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

std::int64_t to_ms(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// Reads the row of a statement that selects kColumns.
HistoryEntry read_entry(sqlite3_stmt* statement) {
  HistoryEntry entry;
  entry.id = column_text(statement, 0);
  entry.text = column_text(statement, 1);
  entry.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(sqlite3_column_int64(statement, 2)));
  entry.duration_ms = sqlite3_column_int64(statement, 3);
  entry.service = column_text(statement, 4);
  entry.outcome = column_text(statement, 5);
  entry.heard = column_text(statement, 6);
  return entry;
}

Db<std::vector<HistoryEntry>> read_entries(sqlite3_stmt* statement) {
  std::vector<HistoryEntry> entries;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) entries.push_back(read_entry(statement));
  if (rc != SQLITE_DONE) return std::unexpected(DbError{rc});
  return entries;
}

fs::path database_path(const fs::path& folder) { return folder / kHistoryFileName; }

// The folder is private to the user: made 0700 when this creates it.
bool make_folder(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return true;
  fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) == 0) return true;
  return errno == EEXIST && fs::is_directory(folder, ec);
}

// The file exists with mode 0600 before SQLite opens it, so not a byte of history is ever
// readable by others (SQLite gives the -wal and -shm files the mode of the database).
bool make_private_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (ok && (info.st_mode & 0077) != 0) ok = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  return ok;
}

// Adds what later versions keep to a file made by an earlier one; inside the transaction
// that makes the schema.
Db<void> bring_up_to_date(sqlite3* db) {
  auto has_heard = prepare(db, kHasHeard);
  if (!has_heard) return std::unexpected(has_heard.error());
  const int stepped = sqlite3_step(has_heard->get());
  if (stepped != SQLITE_ROW) return std::unexpected(DbError{stepped});
  const bool has = sqlite3_column_int(has_heard->get(), 0) != 0;
  has_heard->reset();  // no statement may be open while the table changes
  if (!has) {
    if (auto added = exec(db, kAddHeard); !added) return added;
  }
  return exec(db, kVersion);
}

Db<std::unique_ptr<HistoryStore::Connection>> open_connection(const fs::path& folder) {
  const fs::path path = database_path(folder);
  if (!make_folder(folder) || !make_private_file(path)) return std::unexpected(DbError{SQLITE_CANTOPEN});
  auto connection = std::make_unique<HistoryStore::Connection>();
  const int rc = sqlite3_open_v2(path.c_str(), &connection->db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(DbError{rc});
  sqlite3_extended_result_codes(connection->db, 1);
  sqlite3_busy_timeout(connection->db, 2000);
  sqlite3* db = connection->db;
  // WAL with NORMAL sync: a crash of the program loses nothing committed; a power cut at
  // most the last dictations. Deleted text is overwritten, not left in free pages, and the
  // copy VACUUM makes while it compacts the file stays in memory rather than in a
  // temporary file.
  if (auto done = exec(db,
                       "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA secure_delete=ON;"
                       "PRAGMA temp_store=MEMORY;");
      !done)
    return std::unexpected(done.error());
  auto check = prepare(db, "PRAGMA quick_check(1)");
  if (!check) return std::unexpected(check.error());
  const int stepped = sqlite3_step(check->get());
  if (stepped != SQLITE_ROW) return std::unexpected(DbError{stepped});
  if (column_text(check->get(), 0) != "ok") return std::unexpected(DbError{SQLITE_CORRUPT});
  check->reset();
  if (auto made = exec(db, "BEGIN IMMEDIATE"); !made) return std::unexpected(made.error());
  auto made = exec(db, kSchema);
  if (made) made = bring_up_to_date(db);
  if (!made) {
    (void)exec(db, "ROLLBACK");
    return std::unexpected(made.error());
  }
  if (auto made = exec(db, "COMMIT"); !made) {
    (void)exec(db, "ROLLBACK");
    return std::unexpected(made.error());
  }
  return connection;
}

std::string compact_utc(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// Moves the damaged database and its journal files out of the way under one new name.
// Fails only when the database itself stays where it was.
Db<fs::path> set_aside_files(const fs::path& folder) {
  const fs::path path = database_path(folder);
  const std::string stamp = std::string(kHistoryFileName) + ".corrupt-" + compact_utc(std::chrono::system_clock::now());
  fs::path target = folder / stamp;
  std::error_code ec;
  for (int n = 2; fs::exists(target, ec) || fs::exists(fs::path(target.string() + "-wal"), ec); ++n)
    target = folder / (stamp + "-" + std::to_string(n));
  fs::rename(path, target, ec);
  if (ec) return std::unexpected(DbError{SQLITE_CANTOPEN});
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path journal(path.string() + suffix);
    if (fs::exists(journal, ec)) fs::rename(journal, fs::path(target.string() + suffix), ec);
  }
  return target;
}

// Takes the words of entries just deleted off the disk. The index keeps a deleted entry's
// words in its older segments until they are merged, and the journal keeps the pages they
// were on: merging every segment now and emptying the journal into the file (whose freed
// pages secure_delete overwrites) leaves them nowhere.
Db<void> forget_deleted_words(sqlite3* db) {
  if (auto merged = exec(db, "INSERT INTO entries_text(entries_text) VALUES ('optimize')"); !merged) return merged;
  return checkpoint_and_truncate(db);
}

// A damaged copy set aside is the file with its -wal and -shm journals, all named after it.
std::string set_aside_group(const fs::path& file) {
  std::string name = file.filename().string();
  for (const char* suffix : {"-wal", "-shm"})
    if (name.ends_with(suffix)) name.resize(name.size() - std::string_view(suffix).size());
  return name;
}

bool is_set_aside(const fs::path& file) {
  return file.filename().string().starts_with(std::string(kHistoryFileName) + ".corrupt-");
}

// Deletes the damaged copies set aside in `folder` whose newest file passes `expired`
// (given its last change), each with its journals; fails when one stays.
template <class Expired>
Db<void> remove_set_aside(const fs::path& folder, Expired expired) {
  std::map<std::string, std::vector<fs::path>> groups;
  std::map<std::string, fs::file_time_type> newest;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_set_aside(it->path())) continue;
    const std::string group = set_aside_group(it->path());
    groups[group].push_back(it->path());
    std::error_code time_ec;
    const fs::file_time_type changed = fs::last_write_time(it->path(), time_ec);
    auto [at, added] = newest.try_emplace(group, changed);
    // A file whose age cannot be read counts as new, so it is kept.
    if (time_ec) at->second = fs::file_time_type::max();
    else if (!added) at->second = std::max(at->second, changed);
  }
  // No folder holds no copies.
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(DbError{SQLITE_IOERR});
  bool ok = true;
  for (const auto& [group, files] : groups) {
    if (!expired(newest[group])) continue;
    for (const fs::path& file : files) {
      fs::remove(file, ec);
      if (ec) ok = false;
    }
  }
  if (!ok) return std::unexpected(DbError{SQLITE_IOERR});
  return {};
}

}  // namespace

std::string history_match_expression(std::string_view query) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (at < query.size()) {
    while (at < query.size() && is_space(query[at])) ++at;
    const std::size_t start = at;
    while (at < query.size() && !is_space(query[at])) ++at;
    if (at > start) words.push_back(query.substr(start, at - start));
  }
  // Each word is one quoted phrase (a quote inside doubled), so operators, column names,
  // brackets and stray quotes are only ever words; a phrase of punctuation alone holds no
  // word and is ignored by the index.
  std::string expression;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!expression.empty()) expression += ' ';
    expression += '"';
    for (char c : words[i]) {
      if (c == '"') expression += '"';
      expression += c;
    }
    expression += '"';
    if (i + 1 == words.size()) expression += '*';
  }
  return expression;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

Status delete_history_files(const fs::path& folder) {
  const fs::path path = database_path(folder);
  bool ok = true;
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::remove(fs::path(path.string() + suffix), ec);
    if (ec) ok = false;
  }
  // Damaged files set aside earlier hold the same words.
  if (!remove_set_aside(folder, [](fs::file_time_type) { return true; })) ok = false;
  if (!ok)
    return fail("The history could not be deleted from this computer. Delete the folder " + folder.string() +
                " to remove it.");
  return {};
}

HistoryStore::HistoryStore(fs::path folder, std::unique_ptr<Connection> connection)
    : folder_(std::move(folder)), connection_(std::move(connection)) {}

HistoryStore::~HistoryStore() = default;

Result<std::unique_ptr<HistoryStore>> HistoryStore::open(const fs::path& folder) {
  auto connection = open_connection(folder);
  std::optional<fs::path> moved;
  if (!connection && is_damage(connection.error())) {
    auto aside = set_aside_files(folder);
    if (!aside) return fail(kCouldNotOpen);
    moved = *aside;
    connection = open_connection(folder);
  }
  if (!connection) return fail(kCouldNotOpen);
  std::unique_ptr<HistoryStore> store(new HistoryStore(folder, std::move(*connection)));
  store->set_aside_ = std::move(moved);
  return store;
}

template <class F>
auto HistoryStore::with_recovery(F step) -> decltype(step()) {
  bool damaged = false;
  if (connection_) {
    auto done = step();
    if (done || !is_damage(done.error())) return done;
    damaged = true;
    connection_.reset();
  }
  // The file went bad while open, or an earlier reopen failed: a fresh connection (and
  // file, when the old one is damaged), and the step once more on it.
  Db<std::unique_ptr<Connection>> connection = std::unexpected(DbError{SQLITE_CORRUPT});
  if (!damaged) connection = open_connection(folder_);
  if (!connection && is_damage(connection.error())) {
    auto aside = set_aside_files(folder_);
    if (!aside) return std::unexpected(aside.error());
    set_aside_ = *aside;
    connection = open_connection(folder_);
  }
  if (!connection) return std::unexpected(connection.error());
  connection_ = std::move(*connection);
  return step();
}

Status HistoryStore::add(HistoryEntry& entry) {
  std::string id;
  try {
    id = uuid_v4();
  } catch (const std::exception&) {
    return fail(kCouldNotAdd);
  }
  auto done = with_recovery([&]() -> Db<void> {
    auto insert = prepare(connection_->db,
                          "INSERT INTO entries(id, text, time_ms, duration_ms, service, outcome, heard) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!insert) return std::unexpected(insert.error());
    sqlite3_stmt* s = insert->get();
    bind_text(s, 1, id);
    bind_text(s, 2, entry.text);
    sqlite3_bind_int64(s, 3, to_ms(entry.time));
    sqlite3_bind_int64(s, 4, entry.duration_ms);
    bind_text(s, 5, entry.service);
    bind_text(s, 6, entry.outcome);
    bind_text(s, 7, entry.heard);
    return run_to_end(s);
  });
  if (!done) return fail((done.error().code & 0xff) == SQLITE_FULL ? kDiskFull : kCouldNotAdd);
  entry.id = id;
  return {};
}

Result<std::vector<HistoryEntry>> HistoryStore::search(std::string_view query, int limit) {
  limit = std::clamp(limit, 1, kHistorySearchLimit);
  const std::string expression = history_match_expression(query);
  auto found = with_recovery([&]() -> Db<std::vector<HistoryEntry>> {
    // The index walks its matches newest first and stops at the limit, so a word in
    // every entry costs no more than a rare one.
    const std::string sql =
        expression.empty()
            ? std::string("SELECT ") + kColumns + " FROM entries ORDER BY seq DESC LIMIT ?2"
            : std::string("SELECT ") + kColumns +
                  " FROM entries WHERE seq IN (SELECT rowid FROM entries_text WHERE entries_text MATCH ?1"
                  " ORDER BY rowid DESC LIMIT ?2) ORDER BY seq DESC";
    auto select = prepare(connection_->db, sql);
    if (!select) return std::unexpected(select.error());
    if (!expression.empty()) bind_text(select->get(), 1, expression);
    sqlite3_bind_int(select->get(), 2, limit);
    return read_entries(select->get());
  });
  if (!found) return fail(kCouldNotRead);
  return std::move(*found);
}

Result<std::optional<HistoryEntry>> HistoryStore::find(std::string_view id) {
  auto found = with_recovery([&]() -> Db<std::vector<HistoryEntry>> {
    auto select = prepare(connection_->db, std::string("SELECT ") + kColumns + " FROM entries WHERE id = ?1");
    if (!select) return std::unexpected(select.error());
    bind_text(select->get(), 1, id);
    return read_entries(select->get());
  });
  if (!found) return fail(kCouldNotRead);
  if (found->empty()) return std::optional<HistoryEntry>();
  return std::optional<HistoryEntry>(std::move(found->front()));
}

Status HistoryStore::remove(std::string_view id) {
  auto done = with_recovery([&]() -> Db<void> {
    auto remove = prepare(connection_->db, "DELETE FROM entries WHERE id = ?1");
    if (!remove) return std::unexpected(remove.error());
    bind_text(remove->get(), 1, id);
    if (auto removed = run_to_end(remove->get()); !removed) return removed;
    if (sqlite3_changes(connection_->db) == 0) return {};
    return forget_deleted_words(connection_->db);
  });
  if (!done) return fail(kCouldNotDelete);
  return {};
}

Status HistoryStore::clear() {
  auto done = with_recovery([&]() -> Db<void> {
    sqlite3* db = connection_->db;
    if (auto begun = exec(db, "BEGIN IMMEDIATE"); !begun) return begun;
    // The index is emptied whole rather than entry by entry through the trigger.
    auto cleared = exec(db,
                        "DROP TRIGGER entries_removed; DELETE FROM entries;"
                        "INSERT INTO entries_text(entries_text) VALUES ('delete-all');"
                        "CREATE TRIGGER entries_removed AFTER DELETE ON entries BEGIN"
                        "  INSERT INTO entries_text(entries_text, rowid, text) VALUES ('delete', old.seq, old.text);"
                        " END;");
    if (!cleared) {
      (void)exec(db, "ROLLBACK");
      return cleared;
    }
    if (auto committed = exec(db, "COMMIT"); !committed) {
      (void)exec(db, "ROLLBACK");
      return committed;
    }
    if (auto compacted = exec(db, "VACUUM"); !compacted) return compacted;
    return checkpoint_and_truncate(db);
  });
  if (!done) return fail(kCouldNotClear);
  // Damaged copies set aside earlier hold older entries in the clear; a copy set aside by
  // this very call goes with them, so there is nothing left to tell about.
  if (!remove_set_aside(folder_, [](fs::file_time_type) { return true; })) return fail(kCouldNotClear);
  set_aside_.reset();
  return {};
}

Status HistoryStore::remove_older_than(std::chrono::system_clock::time_point cutoff) {
  auto done = with_recovery([&]() -> Db<void> {
    auto remove = prepare(connection_->db, "DELETE FROM entries WHERE time_ms < ?1");
    if (!remove) return std::unexpected(remove.error());
    sqlite3_bind_int64(remove->get(), 1, to_ms(cutoff));
    if (auto removed = run_to_end(remove->get()); !removed) return removed;
    if (sqlite3_changes(connection_->db) == 0) return {};
    return forget_deleted_words(connection_->db);
  });
  if (!done) return fail(kCouldNotDelete);
  // A damaged copy changed last before the cutoff holds nothing newer.
  const auto file_cutoff = fs::file_time_type::clock::from_sys(cutoff);
  if (!remove_set_aside(folder_, [&](fs::file_time_type changed) { return changed < file_cutoff; }))
    return fail(kCouldNotDelete);
  return {};
}

std::optional<fs::path> HistoryStore::take_set_aside() { return std::exchange(set_aside_, std::nullopt); }

}  // namespace talvira
