/*
 * Tests the history store against real SQLite files in a temporary folder, from searching and
 * retention to damage and a killed writer. Besides asking the store, many tests read the raw bytes
 * of the folder, because a deleted row can vanish from every answer while its words remain in a
 * free page or in the journal. Such checks run with the store open, when the journal lies beside
 * the file, and often again after store.reset() has closed it. Tests that damage or rewrite the
 * file from outside mostly close the store first, so that its contents have left the journal.
 */
#include "history/history_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace talvira {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// mkdtemp() writes the final name over the six X in place, so it needs a writable buffer, and
// pattern holds the real path afterwards. It throws because it runs as a member initialiser, where
// ASSERT cannot be used.
fs::path make_temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "talvira-history-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// The mask drops the file type and keeps the permission bits. A missing file gives 0, which
// matches neither 0600 nor 0700, so the comparison fails as it should.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

class HistoryStoreTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Closes the database before its folder is removed.
    store.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // A store still held is closed only after the new one has opened, so call store.reset() first
  // where the file must be closed in between.
  void open() {
    auto opened = HistoryStore::open(folder);
    ASSERT_TRUE(opened) << opened.error();
    store = std::move(*opened);
  }

  // The id comes from the store, which writes it into the entry passed to add().
  std::string add(std::string text, std::chrono::system_clock::time_point time = std::chrono::system_clock::now()) {
    HistoryEntry entry{
        .text = std::move(text), .time = time, .duration_ms = 1500, .service = "local", .outcome = "typed"};
    auto added = store->add(entry);
    EXPECT_TRUE(added) << added.error();
    return entry.id;
  }

  std::vector<std::string> texts(std::string_view query, int limit = 50) {
    auto found = store->search(query, limit);
    EXPECT_TRUE(found) << "query " << query << ": " << found.error();
    std::vector<std::string> out;
    if (found)
      for (const auto& entry : *found) out.push_back(entry.text);
    return out;
  }

  // Each of `words` that some file of the folder holds, as "file: word"; the bytes are
  // read as they are on the disk, whatever SQLite would answer.
  std::vector<std::string> words_on_disk(const std::vector<std::string>& words) {
    std::vector<std::string> found;
    std::error_code ec;
    // A folder that cannot be read gives an empty list, so a test that expects no words often also
    // checks that some other words are found.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::ifstream file(it->path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      // A word counts once per file, however often it occurs there, but again for each further
      // file: one in both the database and the journal gives two results. The tests that compare
      // the size rely on this.
      for (const std::string& word : words)
        if (bytes.find(word) != std::string::npos) found.push_back(it->path().filename().string() + ": " + word);
    }
    return found;
  }

  // Has to stand before folder, which is initialised from it.
  fs::path root = make_temp_folder();
  // Not there yet: the store makes it.
  fs::path folder = root / "talvira-desktop";
  std::unique_ptr<HistoryStore> store;
};

TEST_F(HistoryStoreTest, FindsWholeWordsAndTheStartOfTheLastOneNewestFirst) {
  open();
  add("Send the quarterly report to Anna");
  add("Straße und Müller treffen sich um neun");
  add("The report is late again");
  add("Remind me about the dentist");

  struct Case {
    const char* query;
    std::vector<std::string> expected;
  };
  // All words must occur, in any order and any case, and all but the last must match whole. So
  // "quart" finds "quarterly" when it stands alone, but not in "quart report", where it is no
  // longer last.
  const Case cases[] = {
      {"",
       {"Remind me about the dentist", "The report is late again", "Straße und Müller treffen sich um neun",
        "Send the quarterly report to Anna"}},
      {"report", {"The report is late again", "Send the quarterly report to Anna"}},
      {"REPORT anna", {"Send the quarterly report to Anna"}},
      {"quart", {"Send the quarterly report to Anna"}},        // the last word also as a prefix
      {"quart report", {}},                                    // only the last one
      {"muller", {"Straße und Müller treffen sich um neun"}},  // accents do not matter
      {"straße", {"Straße und Müller treffen sich um neun"}},
      {"  dentist  ", {"Remind me about the dentist"}},
      {"holiday", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(texts(c.query), c.expected) << "query \"" << c.query << "\"";
}

// A query is typed by the user, so none may end in an error, whatever FTS5 would read into its
// characters.
TEST_F(HistoryStoreTest, SearchSyntaxInTheQueryIsOnlyEverWords) {
  open();
  add("cats and dogs");
  add("say \"hello\" now");
  add("NEAR the end");
  // Unbalanced quotes and brackets, operators, column filters, prefix and start marks, SQL, and
  // bytes that are not valid UTF-8.
  const char* hostile[] = {
      "\"",
      "\"\"",
      "\"cats",
      "AND",
      "OR",
      "NOT",
      "-",
      "*",
      "cats*",
      "^cats",
      "(",
      ")",
      "cats)",
      "text:cats",
      "entries_text:cats",
      "NEAR(cats dogs)",
      "cats + dogs",
      "{text}: cats",
      "'; DROP TABLE entries; --",
      "\\",
      "cats AND",
      "-cats",
      "\xff\xfe",
      "\x01",
  };
  // Only success is checked here; what some of these queries should find follows below.
  for (const char* query : hostile) {
    auto found = store->search(query, 10);
    EXPECT_TRUE(found) << "query " << query << ": " << (found ? "" : found.error());
  }
  // Operators are words like any other.
  EXPECT_EQ(texts("and"), std::vector<std::string>{"cats and dogs"});
  EXPECT_EQ(texts("cats AND"), std::vector<std::string>{"cats and dogs"});
  EXPECT_EQ(texts("near"), std::vector<std::string>{"NEAR the end"});
  EXPECT_EQ(texts("\"hello\""), std::vector<std::string>{"say \"hello\" now"});
  // No entry has these words, and the count after it shows that the table is still there.
  EXPECT_EQ(texts("'; DROP TABLE entries; --"), std::vector<std::string>{});
  EXPECT_EQ(texts("").size(), 3u);
}

// The query is split at white space and each word put in quotes, with quotes inside it doubled:
// "hi" typed with its quotes becomes """hi""". The star after the last word makes it a prefix. A
// query without words gives an empty expression.
TEST(HistoryMatchExpression, QuotesEveryWordAndMakesTheLastAPrefix) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"cats", "\"cats\"*"},
      {"cats  dogs", "\"cats\" \"dogs\"*"},
      {"say \"hi\"", "\"say\" \"\"\"hi\"\"\"*"},
      {"a:b", "\"a:b\"*"},
  };
  for (const auto& [query, expression] : cases) EXPECT_EQ(history_match_expression(query), expression) << query;
}

TEST_F(HistoryStoreTest, LimitIsClampedAndTheNewestAreKept) {
  open();
  // Ten more than the largest limit, so that the cap of 500 shows. Many of these share a
  // millisecond, the precision of the stored time, and must still come back newest first.
  for (int i = 0; i < 510; ++i) add("entry number " + std::to_string(i));
  EXPECT_EQ(texts("", 3), (std::vector<std::string>{"entry number 509", "entry number 508", "entry number 507"}));
  EXPECT_EQ(texts("number", 2), (std::vector<std::string>{"entry number 509", "entry number 508"}));
  // 0 and negative limits are raised to 1, and 100000 is lowered to 500. The search by word is
  // held to the same bounds as the list of all entries.
  EXPECT_EQ(texts("", 0), std::vector<std::string>{"entry number 509"});
  EXPECT_EQ(texts("", -7).size(), 1u);
  EXPECT_EQ(texts("", 100000).size(), 500u);
  EXPECT_EQ(texts("entry", 100000).size(), 500u);
}

TEST_F(HistoryStoreTest, RetentionRemovesOnlyOlderEntriesAndTheirWords) {
  open();
  const auto now = std::chrono::system_clock::now();
  add("ancient walrus quokka", now - std::chrono::days(40));
  add("recent walrus", now - std::chrono::days(10));
  add("fresh walrus", now);
  // With the limit at 30 days, the entry of 40 days goes and those of 10 and 0 days stay.
  ASSERT_TRUE(store->remove_older_than(now - std::chrono::days(30)));
  EXPECT_EQ(texts("walrus"), (std::vector<std::string>{"fresh walrus", "recent walrus"}));
  EXPECT_EQ(texts("ancient"), std::vector<std::string>{});
  EXPECT_EQ(words_on_disk({"ancient", "quokka"}), std::vector<std::string>{});
  // Each phrase in exactly one file: the kept entries survived, and no second copy is left in the
  // journal.
  EXPECT_EQ(words_on_disk({"recent walrus", "fresh walrus"}).size(), 2u);
  store.reset();
  EXPECT_EQ(words_on_disk({"ancient", "quokka"}), std::vector<std::string>{});
}

// A damaged copy set aside holds entries no newer than its last change: once that is past
// the kept days, every word in it is too old to keep.
TEST_F(HistoryStoreTest, RetentionRemovesDamagedCopiesOnlyOnceAllTheyHoldIsTooOld) {
  open();
  const auto now = std::chrono::system_clock::now();
  const fs::path old_copy = folder / "history.sqlite3.corrupt-20260101T000000Z";
  const fs::path recent_copy = folder / "history.sqlite3.corrupt-20260301T000000Z";
  std::ofstream(old_copy) << "old damaged words";
  std::ofstream(fs::path(old_copy.string() + "-wal")) << "old damaged journal";
  std::ofstream(recent_copy) << "recent damaged words";
  // File times have a clock of their own, so the age is counted from that clock and not from now.
  const auto age = [](fs::path path, std::chrono::hours by) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - by);
  };
  age(old_copy, std::chrono::days(45));
  // A journal has its own time of change; at 44 days it is past the 30 as well.
  age(fs::path(old_copy.string() + "-wal"), std::chrono::days(44));
  age(recent_copy, std::chrono::days(5));
  ASSERT_TRUE(store->remove_older_than(now - std::chrono::days(30)));
  // Both old files begin with these words, so one search covers the copy and its journal.
  EXPECT_EQ(words_on_disk({"old damaged"}), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(old_copy));
  EXPECT_TRUE(fs::exists(recent_copy));
}

TEST_F(HistoryStoreTest, EntriesAreReadBackWhole) {
  open();
  // The 345 ms show that the store keeps milliseconds; rfc3339_utc() below drops them and gives
  // 09:30:12.
  const auto time = std::chrono::sys_days{std::chrono::year{2026} / 5 / 4} + 9h + 30min + 12s + 345ms;
  HistoryEntry entry{.text = "Zeile eins\nZeile zwei 🎙",
                     .time = time,
                     .duration_ms = 4321,
                     .service = "talvira",
                     .outcome = "copied",
                     .heard = "zeile eins zeile zwei"};
  ASSERT_TRUE(store->add(entry));
  EXPECT_EQ(entry.id.size(), 36u);
  auto found = store->find(entry.id);
  // Two levels: the outer one says that the lookup worked, the inner one that there is such an
  // entry. An unknown id is therefore a success without an entry, as checked at the end.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->text, entry.text);
  EXPECT_EQ((*found)->time, std::chrono::time_point_cast<std::chrono::milliseconds>(time));
  EXPECT_EQ((*found)->duration_ms, 4321);
  EXPECT_EQ((*found)->service, "talvira");
  EXPECT_EQ((*found)->outcome, "copied");
  EXPECT_EQ((*found)->heard, "zeile eins zeile zwei");
  EXPECT_EQ(rfc3339_utc((*found)->time), "2026-05-04T09:30:12Z");
  auto missing = store->find("no-such-id");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// A file of the first version (no words as transcribed) keeps its entries and takes the
// new ones whole; so does one that an older version opened again since (and marked as its
// own) after this one had brought it up to date.
TEST_F(HistoryStoreTest, AFileOfAnEarlierVersionKeepsItsEntriesAndTakesTheWordsAsTranscribed) {
  fs::create_directories(folder);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((folder / kHistoryFileName).c_str(), &db), SQLITE_OK);
  // The table has no column for the words as heard, and user_version marks the file as the first
  // version.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE entries(seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE,"
                         " text TEXT NOT NULL, time_ms INTEGER NOT NULL, duration_ms INTEGER NOT NULL,"
                         " service TEXT NOT NULL, outcome TEXT NOT NULL);"
                         "INSERT INTO entries(id, text, time_ms, duration_ms, service, outcome)"
                         " VALUES ('old-1', 'from the first version', 1, 10, 'local', 'typed');"
                         "PRAGMA user_version = 1;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  // In the first round the column is missing and has to be added. In the second it is there
  // although the mark says 1, so an upgrade that trusted the mark alone would fail by adding it
  // twice.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first version" : "marked again by an older version");
    open();
    auto old = store->find("old-1");
    ASSERT_TRUE(old && *old);
    EXPECT_EQ((*old)->text, "from the first version");
    EXPECT_EQ((*old)->heard, "");
    HistoryEntry tidied{.text = "Tidied words.", .service = "local", .outcome = "typed", .heard = "tidied words um"};
    ASSERT_TRUE(store->add(tidied));
    EXPECT_EQ((*store->find(tidied.id))->heard, "tidied words um");
    // Closed before another connection changes the mark, as an older version would on a file no
    // one else has open.
    store.reset();
    ASSERT_EQ(sqlite3_open((folder / kHistoryFileName).c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 1", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
}

TEST_F(HistoryStoreTest, DeletingOneEntryTakesItsWordsAsTranscribedOutOfEveryFileToo) {
  open();
  HistoryEntry entry{
      .text = "Tidied apricot.", .service = "local", .outcome = "typed", .heard = "um quetzalcoatl apricot"};
  ASSERT_TRUE(store->add(entry));
  add("banana juice");
  // The word occurs in heard and not in text. Finding it now proves that the later empty results
  // come from the deletion.
  EXPECT_FALSE(words_on_disk({"quetzalcoatl"}).empty());
  ASSERT_TRUE(store->remove(entry.id));
  EXPECT_EQ(words_on_disk({"quetzalcoatl"}), std::vector<std::string>{});
  store.reset();
  EXPECT_EQ(words_on_disk({"quetzalcoatl"}), std::vector<std::string>{});
}

TEST_F(HistoryStoreTest, DeletingOneEntryTakesItsWordsOutOfEveryFile) {
  open();
  // Words that share no start with another, so the index stores each of them whole.
  const std::string first = add("pineapple zucchini order");
  add("banana juice");
  ASSERT_TRUE(store->remove(first));
  ASSERT_TRUE(store->remove(first));  // already gone: fine
  ASSERT_TRUE(store->remove("no-such-id"));
  EXPECT_EQ(texts("pineapple"), std::vector<std::string>{});
  EXPECT_EQ(texts("juice"), std::vector<std::string>{"banana juice"});
  // The lookup itself succeeds; what it returns is empty.
  EXPECT_FALSE(*store->find(first));

  // Read while the store is open, its journal beside the file, and again after it closed.
  const std::vector<std::string> deleted = {"pineapple", "zucchini"};
  EXPECT_EQ(words_on_disk(deleted), std::vector<std::string>{});
  // Shows that the bytes can be found at all; without it the empty result above would prove
  // little.
  EXPECT_EQ(words_on_disk({"banana juice"}).size(), 1u);
  store.reset();
  EXPECT_EQ(words_on_disk(deleted), std::vector<std::string>{});
}

TEST_F(HistoryStoreTest, ClearingTakesEveryWordOutOfEveryFileDamagedCopiesIncluded) {
  open();
  // Enough entries to fill pages well past the first 4096 bytes, where the junk goes.
  for (int i = 0; i < 200; ++i) add("damaged kiwi number " + std::to_string(i));
  store.reset();
  {
    // Opened for reading too, because out alone would empty the file instead of overwriting part
    // of it.
    std::fstream out(folder / kHistoryFileName, std::ios::binary | std::ios::in | std::ios::out);
    // The first 4096 bytes with the SQLite header stay intact, so the file still looks like a
    // database. The junk covers bytes 4096 to 16383.
    out.seekp(4096);
    const std::string junk(4096 * 3, '\x5a');
    out.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  open();
  ASSERT_TRUE(store->take_set_aside());
  // The copy still holds readable entries, so clear() has something to remove from it.
  ASSERT_EQ(words_on_disk({"damaged kiwi"}).size(), 1u);  // in the copy set aside
  add("mango lassi");
  add("quince jelly");

  ASSERT_TRUE(store->clear());
  EXPECT_EQ(texts(""), std::vector<std::string>{});
  const std::vector<std::string> cleared = {"damaged kiwi", "kiwi", "mango", "lassi", "quince", "jelly"};
  EXPECT_EQ(words_on_disk(cleared), std::vector<std::string>{});
  add("after the clear");
  EXPECT_EQ(texts("clear"), std::vector<std::string>{"after the clear"});
  store.reset();
  EXPECT_EQ(words_on_disk(cleared), std::vector<std::string>{});
  EXPECT_EQ(words_on_disk({"after the clear"}).size(), 1u);
}

TEST_F(HistoryStoreTest, FolderAndFilesArePrivateToTheUser) {
  // With no bits masked, the modes checked below come from the store and not from the user's mask.
  // The mask belongs to the whole process, so it is put back right after the files are made.
  const mode_t old_mask = ::umask(0);  // the widest a user could have set
  open();
  add("private words");
  ::umask(old_mask);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / kHistoryFileName), 0600u);
  // The journal lies beside the file while the store is open, so its mode has to be checked before
  // the reset.
  ASSERT_TRUE(fs::exists(folder / "history.sqlite3-wal"));
  EXPECT_EQ(mode_of(folder / "history.sqlite3-wal"), 0600u);

  // A file someone made readable is closed up again on open.
  store.reset();
  fs::permissions(folder / kHistoryFileName, fs::perms::all);
  open();
  EXPECT_EQ(mode_of(folder / kHistoryFileName), 0600u);
}

TEST_F(HistoryStoreTest, ADamagedFileIsSetAsideAndAFreshStoreWorks) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  // The first damage already shows in the header. The second leaves the header whole and is found
  // only by looking at later pages.
  const Case cases[] = {
      {"not a database",
       [](const fs::path& file) {
         std::ofstream out(file, std::ios::binary | std::ios::trunc);
         for (int i = 0; i < 500; ++i) out << "this is not a database at all ";
       }},
      {"pages overwritten",
       [](const fs::path& file) {
         std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
         out.seekp(4096);
         const std::string junk(4096 * 3, '\x5a');
         out.write(junk.data(), static_cast<std::streamsize>(junk.size()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    open();
    for (int i = 0; i < 300; ++i) add("some words to fill a few pages, number " + std::to_string(i));
    // Closing moves the entries from the journal into the file, so the damage hits the pages that
    // hold them.
    store.reset();
    c.damage(folder / kHistoryFileName);

    open();
    auto aside = store->take_set_aside();
    ASSERT_TRUE(aside);
    EXPECT_TRUE(fs::exists(*aside));
    EXPECT_EQ(aside->parent_path(), folder);
    EXPECT_TRUE(aside->filename().string().starts_with("history.sqlite3.corrupt-")) << *aside;
    // The path is handed out once, so a caller reports the same damage a single time.
    EXPECT_FALSE(store->take_set_aside());
    EXPECT_EQ(texts(""), std::vector<std::string>{});
    add("a fresh start");
    EXPECT_EQ(texts("fresh"), std::vector<std::string>{"a fresh start"});
    EXPECT_EQ(mode_of(folder / kHistoryFileName), 0600u);
  }
}

TEST_F(HistoryStoreTest, AFileDamagedWhileOpenIsSetAsideOnTheNextCall) {
  open();
  for (int i = 0; i < 300; ++i) add("filler entry " + std::to_string(i));
  {
    // Another program scribbles over the file under the open store.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((folder / kHistoryFileName).c_str(), &db), SQLITE_OK);
    // Moves the journal into the file and empties it. Otherwise the store could go on reading good
    // pages from the journal and not notice the damage.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    std::fstream out(folder / kHistoryFileName, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(4096);
    // 20 times 4096 bytes, written from 4096 up to 86016.
    const std::string junk(4096 * 20, '\x5a');
    out.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  // The add must succeed in spite of the damage: the store sets the file aside and writes the
  // entry into a fresh one, where it is the only one.
  add("written after the damage");
  EXPECT_TRUE(store->take_set_aside());
  EXPECT_EQ(texts(""), std::vector<std::string>{"written after the damage"});
}

// A writer killed at any moment loses nothing it had committed, and leaves a file that
// opens without being set aside.
TEST_F(HistoryStoreTest, AKilledWriterLosesNothingCommitted) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit() alone. Returning would run the rest of the test and
  // TearDown() in it too, and remove the folder under the parent.
  if (child == 0) {
    ::close(pipe_fds[0]);
    auto opened = HistoryStore::open(folder);
    if (!opened) ::_exit(1);
    // Has no end of its own: the parent kills it in the middle of whatever it is doing.
    for (int i = 0;; ++i) {
      HistoryEntry entry{.text = "killed writer entry " + std::to_string(i),
                         .time = std::chrono::system_clock::now(),
                         .duration_ms = i,
                         .service = "local",
                         .outcome = "typed"};
      if (!(*opened)->add(entry)) ::_exit(2);
      // Reported only once committed.
      if (::write(pipe_fds[1], entry.id.data(), entry.id.size()) != static_cast<ssize_t>(entry.id.size())) ::_exit(3);
    }
  }
  ::close(pipe_fds[1]);
  std::vector<std::string> committed;
  char id[36];
  // Reads one id of 36 bytes, which may arrive in pieces. At the end of the pipe it returns false
  // and drops a partial id. That end is reached only because the parent has closed its own writing
  // side.
  auto read_id = [&] {
    std::size_t got = 0;
    while (got < sizeof id) {
      const ssize_t n = ::read(pipe_fds[0], id + got, sizeof id - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    committed.emplace_back(id, sizeof id);
    return true;
  };
  // Waits for 200 commits before the kill, or stops early if the child has ended.
  while (committed.size() < 200 && read_id()) {
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // An exit code of 1, 2 or 3 means that opening, adding or reporting failed in the child; the
  // test needs a writer that was killed.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own with " << WEXITSTATUS(status);
  // Ids still in the pipe were reported before the kill, so their entries were committed and must
  // be found too.
  while (read_id()) {
  }
  ::close(pipe_fds[0]);
  ASSERT_GE(committed.size(), 200u);

  open();
  EXPECT_FALSE(store->take_set_aside());
  // One writer reported the ids in order, so the id at index i belongs to the entry numbered i.
  for (std::size_t i = 0; i < committed.size(); ++i) {
    auto found = store->find(committed[i]);
    ASSERT_TRUE(found && *found) << "entry " << i << " of " << committed.size() << " is missing";
    EXPECT_EQ((*found)->text, "killed writer entry " + std::to_string(i));
  }
  add("written after the crash");
  EXPECT_EQ(texts("crash"), std::vector<std::string>{"written after the crash"});
}

TEST_F(HistoryStoreTest, DeletingTheFilesTakesTheJournalsAndDamagedCopiesToo) {
  open();
  add("soon gone");
  ASSERT_TRUE(fs::exists(folder / "history.sqlite3-wal"));
  store.reset();
  // Written by hand, because closing the store normally removes its journals and there would be
  // nothing to delete.
  std::ofstream(folder / "history.sqlite3-wal") << "x";
  std::ofstream(folder / "history.sqlite3-shm") << "x";
  std::ofstream(folder / "history.sqlite3.corrupt-20260101T000000Z") << "old words";
  std::ofstream(folder / "history.sqlite3.corrupt-20260101T000000Z-wal") << "old words";
  // Shares the folder but not the name of the history, so the deletion must go by file name and
  // not take the whole folder.
  std::ofstream(folder / "notes.txt") << "not ours";
  ASSERT_TRUE(delete_history_files(folder));
  for (const char* name : {"history.sqlite3", "history.sqlite3-wal", "history.sqlite3-shm",
                           "history.sqlite3.corrupt-20260101T000000Z", "history.sqlite3.corrupt-20260101T000000Z-wal"})
    EXPECT_FALSE(fs::exists(folder / name)) << name;
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
  EXPECT_TRUE(delete_history_files(folder));  // nothing there: fine
}

}  // namespace
}  // namespace talvira
