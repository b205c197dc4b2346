// Opening the store: the file, its pragmas, migrations and start-up checks.
#include "store/schema.h"
#include "store_fixture.h"

#include <sodium.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

namespace kesu::test {
namespace {

// Opening logs under more than one target, migrations under schema and the ready line under
// commands, so captures listen to all three.
const std::vector<std::string> kStoreTargets = {"kesu_ovel_lib::store::transcript_store",
                                                "kesu_ovel_lib::store::schema", "kesu_ovel_lib::commands"};

// Drops the file type and keeps the permission bits together with setuid, setgid and sticky. A
// comparison with 0700 therefore fails on an unexpected special bit too.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Returns the first column of the first row as raw bytes, with the string serving as a byte
// container that may hold zeros or invalid UTF-8. EXPECT is used because gtest's ASSERT needs a
// function returning void.
std::string blob_of(Connection& c, const char* sql) {
    auto st = c.prepare(sql);
    EXPECT_TRUE(st);
    auto row = st->step();
    EXPECT_TRUE(row && *row);
    auto b = st->bytes_at(0);
    EXPECT_TRUE(b);
    return std::string(b->begin(), b->end());
}

// A file as a version-1 build left it.
Connection make_v1_file(const fs::path& db) {
    // The first batch runs alone and the version is set by hand, so the next open finds a file at
    // version 1 with only the second migration to do.
    fs::create_directories(db.parent_path());
    auto c = raw_connection(db);
    EXPECT_TRUE(c.exec(schema_batch(1)));
    EXPECT_TRUE(c.exec("PRAGMA user_version = 1"));
    return c;
}

// The title is bound as a blob, which lets a test store bytes that are not valid UTF-8. Without an
// end time the meeting counts as still open.
void insert_v1_meeting(Connection& c, std::string_view id, std::string_view title, std::optional<std::int64_t> ended) {
    auto st = c.prepare(
        "INSERT INTO meetings (id, title, started_at, ended_at, locale, source, mic_active, system_active) "
        "VALUES (?1, ?2, 1000, ?3, NULL, 'desktop', 1, 0)");
    ASSERT_TRUE(st);
    st->bind_text(1, id)
        .bind_blob(2, {reinterpret_cast<const std::uint8_t*>(title.data()), title.size()})
        .bind_opt(3, ended);
    ASSERT_TRUE(st->run());
}

TEST(StoreOpen, NewFileIsCreatedPrivateAndMigrated) {
    TempDir dir;
    // Neither directory exists yet, so the open has to create the whole path and not just the last
    // step.
    const fs::path data = dir.path() / "share" / "com.kesu.ovel";
    LogCapture logs(kStoreTargets);
    auto store = open_transcript_store(data);
    ASSERT_TRUE(store) << store.error().display();

    const fs::path db = transcript_db_path(data);
    EXPECT_EQ(db, data / "meetings" / "transcripts.db");
    // Directories and files are for the owner alone. The log needs this as much as the database,
    // since fresh rows are written there first.
    EXPECT_EQ(mode_of(data / "meetings"), 0700u);
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(db), 0600u);
    // Checked while the store is open, because SQLite normally removes the log when the last
    // connection closes.
    ASSERT_TRUE(fs::exists(db.string() + "-wal"));
    EXPECT_EQ(mode_of(db.string() + "-wal"), 0600u);

    auto raw = raw_connection(db);
    EXPECT_EQ(query_int(raw, "PRAGMA user_version"), 2);
    // Without a key the marker is stored as it is, which lets a later open tell this file from an
    // encrypted one.
    EXPECT_EQ(blob_of(raw, "SELECT value FROM store_meta WHERE key = 'key_check'"), kKeyCheckMarker);
    EXPECT_EQ(query_int(raw, "SELECT COUNT(*) FROM pragma_table_info('segments') WHERE name IN ('kind','gap_reason')"),
              2);
    {
        // Foreign keys, secure delete and synchronous are settings of a connection, not of the
        // file. They have to be read through the store's own connection, as the raw one would show
        // its own values.
        auto guard = (*store)->lock();
        auto st = guard->conn().prepare("PRAGMA journal_mode");
        ASSERT_TRUE(st && *st->step());
        EXPECT_EQ(*st->text_at(0), "wal");
        EXPECT_EQ(query_int(guard->conn(), "PRAGMA foreign_keys"), 1);
        EXPECT_EQ(query_int(guard->conn(), "PRAGMA secure_delete"), 1);
        EXPECT_EQ(query_int(guard->conn(), "PRAGMA synchronous"), 2);  // FULL
    }

    auto applied = logs.matching("store: applied schema migration v");
    // A new file goes through both migrations in order, with one debug line for each.
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(applied[0].text, "store: applied schema migration v1");
    EXPECT_EQ(applied[1].text, "store: applied schema migration v2");
    EXPECT_EQ(applied[0].target, "kesu_ovel_lib::store::schema");
    EXPECT_EQ(applied[0].level, spdlog::level::debug);

    auto warn = logs.matching("store: opened WITHOUT encryption — what it holds rests on disk as written");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, spdlog::level::warn);
    EXPECT_TRUE(warn[0].text.ends_with(")"));
    // A new file has no old titles to convert and no pushes to reclaim, and the open stays silent
    // about both.
    EXPECT_TRUE(logs.matching("moved the completeness verdict").empty());
    EXPECT_TRUE(logs.matching("reclaimed").empty());

    auto ready = logs.matching("store: local transcript store ready at ");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].text, "store: local transcript store ready at " + db.string());
    EXPECT_EQ(ready[0].target, "kesu_ovel_lib::commands");
}

TEST_F(StoreTest, DataSurvivesRestarts) {
    auto m = meeting("ovel-1700000000000-0", 1'700'000'000'000, "Planning");
    auto link = started(m);
    ASSERT_TRUE(append_segments_task(*link, {speech("first words", 0, 900), speech("reply", 1000, 1800,
                                                                                   SegmentChannel::Remote)}));
    m.ended_at = m.started_at + 60'000;
    m.complete = true;
    ASSERT_TRUE(close_meeting_task(*link, m));
    // The link can hold its own handle on the store. It is dropped so that the old connection does
    // not stay alive across the reopen.
    link.reset();

    LogCapture logs(kStoreTargets);
    // The second round shows that the first reopen left the file as it found it.
    for (int restart = 0; restart < 2; ++restart) {
        reopen();
        auto list = list_meetings_task(store);
        ASSERT_TRUE(list);
        ASSERT_EQ(list->size(), 1u);
        EXPECT_EQ((*list)[0].title, "Planning");
        EXPECT_EQ((*list)[0].ended_at, m.ended_at);
        EXPECT_TRUE((*list)[0].complete);
        EXPECT_TRUE((*list)[0].has_consent);
        auto rows = load_transcript_task(store, m.id);
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 2u);
        EXPECT_EQ((*rows)[1].text, "reply");
        EXPECT_EQ((*rows)[1].channel, "remote");
    }
    // a current file is not migrated again
    EXPECT_TRUE(logs.matching("applied schema migration").empty());
}

TEST(StoreOpen, MigratesVersionOneFile) {
    TempDir dir;
    const fs::path db = transcript_db_path(dir.path());
    {
        auto c = make_v1_file(db);
        // One meeting for each outcome of the move. The " !incomplete" ending is cut from the
        // title and becomes complete = false; a closed meeting without it becomes complete; an
        // open one does not; a title that cannot be read is left alone and not called complete.
        insert_v1_meeting(c, "ovel-a", "2024-05-01 10:00 !incomplete", 5000);
        insert_v1_meeting(c, "ovel-b", "Standup", 6000);
        insert_v1_meeting(c, "ovel-c", "Still open", std::nullopt);
        insert_v1_meeting(c, "ovel-d", "\xC3\x28", 7000);  // does not open
        ASSERT_TRUE(c.exec("INSERT INTO segments (meeting_id, seq, start_ms, end_ms, channel, text) "
                           "VALUES ('ovel-a', 0, 0, 500, 'self', X'68656c6c6f')"));
    }
    LogCapture logs(kStoreTargets);
    auto opened = open_unencrypted(db);
    ASSERT_TRUE(opened) << opened.error().display();
    auto store = std::make_shared<SharedStore>(std::move(*opened));

    auto applied = logs.matching("store: applied schema migration v");
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].text, "store: applied schema migration v2");
    auto moved = logs.matching("store: moved the completeness verdict");
    ASSERT_EQ(moved.size(), 1u);
    // The first count is ovel-a, whose title carried the mark, and the second is ovel-d. Meeting
    // ovel-b is in neither number, although it ends up complete.
    EXPECT_EQ(moved[0].text,
              "store: moved the completeness verdict of 1 meeting(s) into its own column (1 could not be read and "
              "were left as they are)");
    EXPECT_EQ(moved[0].level, spdlog::level::info);

    auto list = list_meetings_task(store);
    ASSERT_TRUE(list) << list.error().display();
    std::map<std::string, MeetingSummary> by_id;
    for (auto& m : *list) by_id[m.id] = m;
    EXPECT_EQ(by_id["ovel-a"].title, "2024-05-01 10:00");
    EXPECT_FALSE(by_id["ovel-a"].complete);
    EXPECT_TRUE(by_id["ovel-b"].complete);
    EXPECT_FALSE(by_id["ovel-c"].complete);
    EXPECT_TRUE(by_id["ovel-d"].title_damaged);
    EXPECT_FALSE(by_id["ovel-d"].complete);

    auto rows = load_transcript_task(store, "ovel-a");
    ASSERT_TRUE(rows) << rows.error().display();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].text, "hello");
    // Version 1 had no kind column, so segments from that time must read as speech.
    EXPECT_EQ((*rows)[0].kind, SegmentKind::Speech);

    auto guard = store->lock();
    EXPECT_EQ(query_int(guard->conn(), "PRAGMA user_version"), 2);
    // The unreadable title keeps its exact bytes: the migration does not replace what it cannot
    // read.
    EXPECT_EQ(blob_of(guard->conn(), "SELECT title FROM meetings WHERE id = 'ovel-d'"), "\xC3\x28");
}

TEST(StoreOpen, NegativeVersionMigratesLikeNew) {
    TempDir dir;
    const fs::path db = transcript_db_path(dir.path());
    fs::create_directories(db.parent_path());
    // The version field in the file is a signed number, so a negative value is possible. It is
    // treated like 0 and both migrations run.
    ASSERT_TRUE(raw_connection(db).exec("PRAGMA user_version = -4"));
    LogCapture logs(kStoreTargets);
    auto store = open_unencrypted(db);
    ASSERT_TRUE(store) << store.error().display();
    EXPECT_EQ(logs.matching("store: applied schema migration v").size(), 2u);
    EXPECT_EQ(query_int(store->conn(), "PRAGMA user_version"), 2);
}

TEST(StoreOpen, NewerFileIsRefusedAndLeftAlone) {
    TempDir dir;
    const fs::path db = transcript_db_path(dir.path());
    fs::create_directories(db.parent_path());
    {
        auto c = raw_connection(db);
        // The file holds one table of its own and a version above the one this build knows. The
        // refusal has to come before any write, so the checks below look for a single table, an
        // unchanged version and the row still in place.
        ASSERT_TRUE(c.exec("CREATE TABLE future (x BLOB); INSERT INTO future VALUES (X'01'); PRAGMA user_version = 3"));
    }
    auto store = open_unencrypted(db);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, StoreError::Kind::SchemaTooNew);
    EXPECT_EQ(store.error().display(), "store is at schema v3, this build knows v2 — refusing to open");

    auto c = raw_connection(db);
    EXPECT_EQ(query_int(c, "PRAGMA user_version"), 3);
    EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM sqlite_schema"), 1);  // only `future`
    EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM future"), 1);
}

TEST(StoreOpen, FailedMigrationRollsBackToLastCommittedVersion) {
    TempDir dir;
    const fs::path db = transcript_db_path(dir.path());
    fs::create_directories(db.parent_path());
    {
        // a version-0 file that already has a column version 2 adds
        auto c = raw_connection(db);
        // The first migration accepts the existing table, but the second tries to add a complete
        // column that is already there and fails halfway.
        ASSERT_TRUE(c.exec("CREATE TABLE meetings (id TEXT PRIMARY KEY NOT NULL, title BLOB NOT NULL, "
                           "started_at INTEGER NOT NULL, ended_at INTEGER, locale TEXT, source TEXT NOT NULL, "
                           "mic_active INTEGER NOT NULL, system_active INTEGER NOT NULL, complete INTEGER)"));
    }
    auto store = open_unencrypted(db);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, StoreError::Kind::Migration);
    EXPECT_EQ(store.error().display(), "schema migration to v2 failed: duplicate column name: complete");
    auto c = raw_connection(db);
    // Each migration is committed together with its version number. The first one therefore stays
    // when the second fails, and the file is left at version 1, not 0.
    EXPECT_EQ(query_int(c, "PRAGMA user_version"), 1);
    // nothing of the failed batch stayed
    EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM pragma_table_info('segments') WHERE name = 'kind'"), 0);
}

TEST(StoreOpen, KeyCheckWithoutKey) {
    // Has the shape of a sealed marker: first byte 1 and 63 bytes in all, the 22 of the marker
    // plus the 41 that sealing adds.
    std::vector<std::uint8_t> sealed_marker(63, 0x5A);
    sealed_marker[0] = 1;
    // Longer than the 41 bytes of sealing, but the first byte is 2, so it must not pass for a
    // sealed value.
    std::vector<std::uint8_t> other(50, 0x5A);
    other[0] = 2;
    struct Case {
        const char* what;
        std::vector<std::uint8_t> value;
        std::string display;
    };
    // Without a key only the shape can be judged, so the filler bytes of the first case are still
    // reported as an encrypted store. The last case has the marker's length of 22 but other
    // content, which shows that the bytes are compared and not just the size.
    const Case cases[] = {
        {"sealed marker", sealed_marker,
         "this store is encrypted — open it with its key, not with `open_unencrypted`"},
        {"ten arbitrary bytes", std::vector<std::uint8_t>(10, 0x41), "stored value for `key_check` is malformed"},
        {"long value, not sealed", other, "stored value for `key_check` is malformed"},
        {"another build's marker", std::vector<std::uint8_t>(22, 'x'), "stored value for `key_check` is malformed"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path db = transcript_db_path(dir.path());
        // Creates the file with its marker row. The returned store is a temporary and is gone at
        // the end of the statement, before the raw connection changes the row.
        ASSERT_TRUE(open_unencrypted(db));
        {
            auto raw = raw_connection(db);
            auto st = raw.prepare("UPDATE store_meta SET value = ?1 WHERE key = 'key_check'");
            ASSERT_TRUE(st);
            st->bind_blob(1, c.value);
            ASSERT_TRUE(st->run());
        }
        auto store = open_unencrypted(db);
        ASSERT_FALSE(store) << c.what;
        EXPECT_EQ(store.error().display(), c.display) << c.what;
    }
}

TEST(StoreOpen, KeyCheckWithKey) {
    // sodium_init returns 1 when the library is already set up, for instance by an earlier test,
    // so only a negative result is a failure.
    ASSERT_GE(sodium_init(), 0);
    std::array<std::uint8_t, 32> raw_key{}, raw_other{};
    randombytes_buf(raw_key.data(), raw_key.size());
    randombytes_buf(raw_other.data(), raw_other.size());
    StoreKey key{std::span<const std::uint8_t, 32>(raw_key)};
    StoreKey other{std::span<const std::uint8_t, 32>(raw_other)};

    TempDir dir;
    const fs::path db = transcript_db_path(dir.path());
    fs::create_directories(db.parent_path());
    auto c = raw_connection(db);
    // Only the tables are created here, without a key check, so store_meta has no marker row yet
    // and the first check has to write it.
    ASSERT_TRUE(migrate_schema(c));
    // This is an UPDATE and needs an existing row, so it may be used only after the first check
    // has written the marker.
    auto set_value = [&](std::span<const std::uint8_t> v) {
        auto st = c.prepare("UPDATE store_meta SET value = ?1 WHERE key = 'key_check'");
        st->bind_blob(1, v);
        ASSERT_TRUE(st->run());
    };

    // no row: the sealed marker is written, and it passes for that key only
    ASSERT_TRUE(check_store_key(c, &key));
    auto written = blob_of(c, "SELECT value FROM store_meta WHERE key = 'key_check'");
    // The 22 bytes of the marker plus 41 for sealing make 63, and the first byte is 1. The test
    // without a key builds its imitation to the same measure.
    EXPECT_EQ(written.size(), 22u + 41u);
    EXPECT_EQ(written[0], 1);
    EXPECT_TRUE(check_store_key(c, &key));
    // The two refusals differ: another key is a wrong key, while no key at all means that the
    // store is encrypted and needs one.
    EXPECT_EQ(check_store_key(c, &other).error().kind, StoreError::Kind::WrongKey);
    EXPECT_EQ(check_store_key(c, nullptr).error().kind, StoreError::Kind::EncryptedStore);

    // A plain marker under a key means that the store was made without encryption. It is refused
    // and not sealed afterwards, so rows in plain text are not mixed with sealed ones.
    set_value({reinterpret_cast<const std::uint8_t*>(kKeyCheckMarker.data()), kKeyCheckMarker.size()});
    EXPECT_EQ(check_store_key(c, &key).error().display(),
              "this store is unencrypted — open it with `open_unencrypted`, not with a key");
    // Too short to be sealed: damaged, whatever the key.
    std::vector<std::uint8_t> ten(10, 7);
    set_value(ten);
    EXPECT_EQ(check_store_key(c, &key).error().kind, StoreError::Kind::Malformed);
}

TEST(StoreOpen, StrandedPushesAreReclaimed) {
    TempDir dir;
    const fs::path db = transcript_db_path(dir.path());
    // The first open only creates the tables; the rows are then planted as an interrupted run
    // would leave them.
    ASSERT_TRUE(open_unencrypted(db));
    {
        auto c = raw_connection(db);
        ASSERT_TRUE(c.exec(
            "INSERT INTO meetings (id, title, started_at, source, mic_active, system_active) VALUES "
            "('a', X'', 1, 'desktop', 1, 0), ('b', X'', 2, 'desktop', 1, 0), ('c', X'', 3, 'desktop', 1, 0);"
            "INSERT INTO push_queue (meeting_id, state, updated_at) VALUES "
            "('a', 'in_flight', 1), ('b', 'in_flight', 1), ('c', 'failed', 1);"));
    }
    LogCapture logs(kStoreTargets);
    // A push still marked in_flight at open has nobody working on it, so it goes back to pending.
    // The failed one is a finished result and keeps its state, which makes the count 2 and not 3.
    auto store = open_unencrypted(db);
    ASSERT_TRUE(store);
    auto rec = logs.matching("stranded");
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].text, "store: reclaimed 2 push(es) stranded by an earlier crash");
    EXPECT_EQ(rec[0].level, spdlog::level::info);
    EXPECT_EQ(query_int(store->conn(), "SELECT COUNT(*) FROM push_queue WHERE state = 'pending'"), 2);
    EXPECT_EQ(query_int(store->conn(), "SELECT COUNT(*) FROM push_queue WHERE state = 'failed'"), 1);
}

// Log frames a killed process left behind do not outlive the next open.
TEST(StoreOpen, EveryOpenEmptiesTheLog) {
    TempDir dir;
    const fs::path db = transcript_db_path(dir.path());
    const fs::path wal = db.string() + "-wal";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto store = open_unencrypted(db);
        // The exit code is the child's only report: 1 when opening or storing failed, so the
        // parent does not go on with a file that was never written.
        if (!store || !upsert_meeting(*store, meeting("ovel-left-in-the-log", 1))) ::_exit(1);
        ::_exit(0);  // no close, no checkpoint: as a crash leaves it
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Without frames in the log, the size check after the open would prove nothing.
    ASSERT_GT(fs::file_size(wal), 0u);

    LogCapture logs(kStoreTargets);
    auto store = open_unencrypted(db);
    ASSERT_TRUE(store) << store.error().display();
    // The log must be cut to zero length. Copying its frames into the database alone would leave
    // the old bytes in the file.
    EXPECT_EQ(fs::file_size(wal), 0u);
    // Emptying the log must not lose the row: it was committed, so it has to be in the database
    // now.
    EXPECT_EQ(query_int(store->conn(), "SELECT COUNT(*) FROM meetings WHERE id = 'ovel-left-in-the-log'"), 1);
    EXPECT_TRUE(logs.matching("write-ahead log").empty());

    // Another process reading the log does not stop the open; it is only told.
    auto reader = raw_connection(db);
    // BEGIN alone takes no read lock in SQLite; the SELECT after it does. The meeting stored next
    // adds frames that this reader's snapshot does not cover, so the log cannot be emptied while
    // the transaction is open.
    ASSERT_TRUE(reader.exec("BEGIN"));
    ASSERT_EQ(query_int(reader, "SELECT COUNT(*) FROM meetings"), 1);
    ASSERT_TRUE(upsert_meeting(*store, meeting("ovel-second", 2)));
    auto again = open_unencrypted(db);
    ASSERT_TRUE(again) << again.error().display();
    auto warn = logs.matching("could not empty the write-ahead log at open");
    // The count covers both opens since the capture began: the first emptied the log without a
    // word, the second warns once and still succeeds.
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, spdlog::level::warn);
    EXPECT_EQ(warn[0].text,
              "store: could not empty the write-ahead log at open (another connection is still reading the "
              "write-ahead log) — frames of an earlier run stay in it until a later checkpoint");
    ASSERT_TRUE(reader.exec("COMMIT"));
}

TEST(StoreOpen, UnusableLocationsGiveTheOpenError) {
    struct Case {
        const char* what;
        // Puts the obstacle in place before the open. It gets the data directory, not the path of
        // the database file.
        std::function<void(const fs::path& data)> prepare;
        std::string display_prefix;
    };
    const Case cases[] = {
        {"a plain file where the meetings directory belongs",
         [](const fs::path& data) {
             fs::create_directories(data);
             std::ofstream(data / "meetings") << "not a directory";
         },
         "store open failed: could not create "},
        {"a corrupt database file",
         [](const fs::path& data) {
             fs::create_directories(data / "meetings");
             std::ofstream out(data / "meetings" / "transcripts.db", std::ios::binary);
             // SQLite opens a file without reading it, so the missing header is noticed at the
             // first statement. That is why this case reports a database error and not a failed
             // open like the other two.
             for (int i = 0; i < 4096; ++i) out.put(static_cast<char>((i * 7919) & 0xff));
         },
         "database error: file is not a database"},
        {"a directory where the database file belongs",
         [](const fs::path& data) { fs::create_directories(data / "meetings" / "transcripts.db"); },
         "store open failed: unable to open database file: "},
    };
    for (const auto& c : cases) {
        TempDir dir;
        c.prepare(dir.path());
        LogCapture logs(kStoreTargets);
        // Goes through open_transcript_store because that is the call that logs the failure as
        // well as returning it. The log line must end with the same text as the returned error.
        auto store = open_transcript_store(dir.path());
        ASSERT_FALSE(store) << c.what;
        EXPECT_TRUE(store.error().display().starts_with(c.display_prefix)) << c.what << ": " << store.error().display();
        auto err = logs.matching("could not be opened");
        ASSERT_EQ(err.size(), 1u) << c.what;
        EXPECT_EQ(err[0].level, spdlog::level::err);
        EXPECT_EQ(err[0].text, "store: the local transcript store at " +
                                   transcript_db_path(dir.path()).string() +
                                   " could not be opened — meetings will NOT be saved: " + store.error().display());
    }
    {
        // Calls the lower-level open directly to compare the whole message, with the path and the
        // system's reason, where the table checks only the beginning.
        TempDir dir;
        std::ofstream(dir.path() / "meetings") << "x";
        EXPECT_EQ(open_unencrypted(transcript_db_path(dir.path())).error().display(),
                  "store open failed: could not create " + (dir.path() / "meetings").string() + ": Not a directory");
    }
}

// A database file the user may not write: run the open as an unprivileged
// user when the tests run as root, since root writes any file.
TEST(StoreOpen, ReadOnlyFileGivesAnError) {
    TempDir dir;
    const fs::path db = transcript_db_path(dir.path());
    ASSERT_TRUE(open_unencrypted(db));
    // The side files are made read-only along with the database if they are still there after the
    // store has closed.
    for (const auto& p : {db, fs::path(db.string() + "-wal"), fs::path(db.string() + "-shm")})
        if (fs::exists(p)) fs::permissions(p, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Other users may enter and list the directories. Otherwise the child could not reach the file
    // at all, and the error would be about the path and not about writing.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read);
    fs::permissions(db.parent_path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read);

    // The child cannot hand its error text to the parent's assertions directly, so it sends it
    // through this pipe.
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipefd[0]);
        // The group has to be changed first, because after setuid the process no longer has the
        // right to change it. Exit code 3 keeps a failure here apart from the result of the open.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        auto store = open_unencrypted(db);
        std::string text = store ? std::string("opened") : store.error().display();
        (void)!::write(pipefd[1], text.data(), text.size());
        ::_exit(store ? 1 : 0);
    }
    ::close(pipefd[1]);
    std::string text;
    char buf[512];
    // Reads until read returns 0, which happens once no write end is open. The parent has to close
    // its own copy first, or this loop would wait forever.
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 3) << "could not drop privileges";
    // The child exits with 0 when the open was refused and with 1 when it succeeded, so success
    // here means an error as intended.
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    // Only SQLite's own phrase is looked for, so the words the store puts around it may vary.
    EXPECT_NE(text.find("readonly database"), std::string::npos) << text;
}

}  // namespace
}  // namespace kesu::test
