// Purging a meeting, proven on the raw bytes of the database and its log.
#include "store/schema.h"
#include "store_fixture.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace kesu::test {
namespace {

// Fixture with two meetings: the one to purge and one that must survive. Rows are counted through
// the store's own connection, while traces are looked for in the raw files, because a deleted row
// can leave its bytes in free pages or in the log.
class StorePurge : public StoreTest {
protected:
    // Texts that only the meeting to purge carries; the long one spills
    // onto overflow pages.
    const std::string secret_id = "ovel-1712345678901-7";
    const std::string secret_title = "Quarterly-layoff-plan-title";
    const std::string secret_short = "zebra-umbrella-saxophone";
    // Disk checks search for the tail alone. It sits at the far end of the overflow chain, so an
    // overflow page that kept its content would show up.
    const std::string secret_long = std::string(6000, 'K') + "-tail-of-the-long-secret";
    const std::string kept_text = "keeper-walrus-harmonica";

    // SQLite names its side files by appending to the full database file name, so the suffix is
    // added to the string and not as a path component.
    fs::path wal() const { return db_path().string() + "-wal"; }
    fs::path shm() const { return db_path().string() + "-shm"; }

    // Joins the raw bytes of all three files for a plain substring search. A file that does not
    // exist is skipped, since SQLite removes the log and the shared-memory file when the last
    // connection closes cleanly.
    std::string on_disk() const {
        std::string all;
        for (const auto& p : {db_path(), wal(), shm()})
            if (fs::exists(p)) all += read_file(p);
        return all;
    }

    // Leaves 3 rows for the kept meeting (meeting, one segment, consent record) and 6 for the
    // secret one (meeting, three segments, consent record, push entry). Tests compare rows_of()
    // with these totals, so a change here shifts them.
    void store_both() {
        auto kept = started(meeting("ovel-kept", 1000, "kept title"));
        ASSERT_TRUE(append_segments_task(*kept, {speech(kept_text, 0, 500)}));
        auto link = started(meeting(secret_id, 2000, secret_title));
        ASSERT_TRUE(append_segments_task(*link, {speech(secret_short, 0, 900), speech(secret_long, 900, 1800),
                                                 gap(1800, 2500)}));
        auto g = store->lock();
        // The push entry is inserted by hand so that the purge also has a row in this table to
        // remove.
        auto st = g->conn().prepare("INSERT INTO push_queue (meeting_id, state, updated_at) VALUES (?1, 'done', 1)");
        st->bind_text(1, secret_id);
        ASSERT_TRUE(st->run());
    }

    // Adds up the rows of one meeting over four tables. ?1 is a numbered parameter, so a single
    // bind serves all four subqueries, and a sum of 0 means that none of the tables still holds
    // the id.
    std::int64_t rows_of(std::string_view id) {
        auto g = store->lock();
        auto st = g->conn().prepare(
            "SELECT (SELECT COUNT(*) FROM meetings WHERE id = ?1) + (SELECT COUNT(*) FROM segments WHERE "
            "meeting_id = ?1) + (SELECT COUNT(*) FROM consent_records WHERE meeting_id = ?1) + "
            "(SELECT COUNT(*) FROM push_queue WHERE meeting_id = ?1)");
        st->bind_text(1, id);
        EXPECT_TRUE(*st->step());
        return *st->int64_at(0);
    }

    // A record's key is "purging:" followed by the meeting id, so the prefix match counts the
    // pending purges of all meetings together.
    std::int64_t purge_records() {
        auto g = store->lock();
        return query_int(g->conn(), "SELECT COUNT(*) FROM store_meta WHERE key LIKE 'purging:%'");
    }

    // Finding the kept text proves that the files were read and that texts are stored readably in
    // them. Without that, an empty or unreadable file would pass as a clean purge.
    void expect_no_secret_on_disk() {
        const std::string bytes = on_disk();
        for (const auto& s : {secret_id, secret_title, secret_short, std::string("tail-of-the-long-secret")})
            EXPECT_EQ(bytes.find(s), std::string::npos) << "still on disk: " << s;
        EXPECT_NE(bytes.find(kept_text), std::string::npos) << "the scan must still see the kept meeting";
    }
};

TEST_F(StorePurge, DestroysEveryTraceOnDisk) {
    store_both();
    {
        // The secrets must be on disk in readable form first, or their absence after the purge
        // would prove nothing.
        const std::string before = on_disk();
        ASSERT_NE(before.find(secret_short), std::string::npos);
        ASSERT_NE(before.find(secret_title), std::string::npos);
    }
    auto report = purge_meeting_task(store, secret_id);
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(report->existed);
    EXPECT_TRUE(report->bytes_destroyed);
    EXPECT_EQ(report->residue_reason, std::nullopt);

    EXPECT_EQ(rows_of(secret_id), 0);
    EXPECT_EQ(rows_of("ovel-kept"), 3);
    // A truncating checkpoint leaves the log in place with zero length while the store is open.
    // Existence is checked first because file_size throws on a missing file.
    ASSERT_TRUE(fs::exists(wal()));
    EXPECT_EQ(fs::file_size(wal()), 0u);
    expect_no_secret_on_disk();

    // and still after the store is closed and reopened
    reopen();
    expect_no_secret_on_disk();
}

// The purge's record is committed before its delete, and it goes only after
// the log was truncated.
TEST_F(StorePurge, RecordIsCommittedBeforeTheDeleteAndDroppedAfterTheCheckpoint) {
    store_both();
    // The hook is a plain function pointer, so its lambda cannot capture and reaches these through
    // static storage. They outlive one run of the test, hence the clear() below.
    static std::vector<std::string> seen;
    static fs::path db;
    seen.clear();
    db = db_path();
    set_purge_step_hook(+[](PurgeStep step, std::string_view id) {
        // what another connection sees at each step
        auto raw = raw_connection(db);
        // Yields "records/meetings" for the id. A separate connection sees committed data alone,
        // so the text shows what would survive a crash at this step.
        auto st = raw.prepare(
            "SELECT (SELECT COUNT(*) FROM store_meta WHERE key = 'purging:' || ?1) || '/' || "
            "(SELECT COUNT(*) FROM meetings WHERE id = ?1)");
        st->bind_text(1, id);
        (void)st->step();
        seen.push_back((step == PurgeStep::Recorded ? "recorded " : "deleted ") + *st->text_at(0));
    });
    auto report = purge_meeting_task(store, secret_id);
    // Taken out before the assertions, so that a failing one cannot leave the hook set for later
    // tests.
    set_purge_step_hook(nullptr);
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(report->bytes_destroyed);
    // At the first step the record is committed while the meeting still exists (1/1). At the
    // second the meeting is gone but the record stays (1/0), so an exit before the log is
    // truncated can still be noticed at the next open.
    EXPECT_EQ(seen, (std::vector<std::string>{"recorded 1/1", "deleted 1/0"}));
    EXPECT_EQ(purge_records(), 0);
    EXPECT_EQ(fs::file_size(wal()), 0u);
    expect_no_secret_on_disk();
}

// A process killed in the middle of a purge: the next open finishes it, and
// while that store is open no byte of the meeting is left in the database,
// its log or its shared-memory file.
TEST_F(StorePurge, OpenFinishesAPurgeCutByAKill) {
    for (PurgeStep cut : {PurgeStep::Recorded, PurgeStep::Deleted}) {
        SCOPED_TRACE(cut == PurgeStep::Recorded ? "killed before the delete" : "killed after the delete");
        // Closes the store before its files are removed and before the fork, because an SQLite
        // connection must not be carried into a child process. Each round then starts from an
        // empty database.
        store.reset();
        for (const auto& p : {db_path(), wal(), shm()}) fs::remove(p);

        int pipefd[2];
        ASSERT_EQ(::pipe(pipefd), 0);
        // Set before the fork, so the child inherits both values and its captureless hook can read
        // them.
        static int signal_fd;
        static PurgeStep cut_at;
        signal_fd = pipefd[1];
        cut_at = cut;
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(pipefd[0]);
            set_purge_step_hook(+[](PurgeStep step, std::string_view) {
                // For the later cut, the call at the Recorded step returns here and the purge goes
                // on to its delete.
                if (step != cut_at) return;
                (void)!::write(signal_fd, "p", 1);
                // pause() returns once a signal handler has run, so the loop keeps the child
                // parked at this step.
                for (;;) ::pause();  // until the parent kills us
            });
            // The child opens its own store and fills it, so the parent holds no connection to the
            // database while the purge is cut.
            reopen();
            store_both();
            (void)purge_meeting_task(store, secret_id);
            ::_exit(1);  // the hook never paused
        }
        ::close(pipefd[1]);
        char c = 0;
        // Blocks until the child reports the step. The parent has closed its own write end, so a
        // child that exits early gives end of file and a read of 0 instead of a hang.
        const bool paused = ::read(pipefd[0], &c, 1) == 1;
        ::close(pipefd[0]);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Checked after the kill and the wait, so a failed round leaves no child process behind.
        ASSERT_TRUE(paused) << "the child ended before the purge step (status " << status << ")";
        // Death by SIGKILL means that no destructor ran and no clean close could checkpoint the
        // log.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        // The kill left the meeting's words on disk.
        ASSERT_NE(on_disk().find(secret_short), std::string::npos);

        // The capture has to exist before reopen(), since the messages are logged during the open.
        LogCapture logs({"kesu_ovel_lib::store::transcript_store"});
        reopen();
        auto finished = logs.matching("that an exit had interrupted");
        ASSERT_EQ(finished.size(), 1u);
        EXPECT_EQ(finished[0].level, spdlog::level::warn);
        // The wording tells which half was left: after the first cut the open still has to delete
        // the rows, after the second just the log remains to be truncated.
        EXPECT_EQ(finished[0].text,
                  "store: finished the purge of meeting " + secret_id + " that an exit had interrupted (" +
                      (cut == PurgeStep::Recorded ? "its rows were still stored and are deleted now"
                                                  : "its rows were already deleted; the write-ahead log is truncated now") +
                      ")");
        EXPECT_EQ(rows_of(secret_id), 0);
        EXPECT_EQ(rows_of("ovel-kept"), 3);
        EXPECT_EQ(purge_records(), 0);
        EXPECT_EQ(fs::file_size(wal()), 0u);
        expect_no_secret_on_disk();  // the store is still open
        auto g = store->lock();
        // A sound database gives exactly one row, "ok". The guard above ends with this round,
        // before the next one resets the store.
        EXPECT_EQ(query_int(g->conn(), "SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'"), 1);
    }
}

// A recorded purge the open cannot finish keeps its record, and the next open finishes it.
TEST_F(StorePurge, UnfinishableRecordWaitsForTheNextOpen) {
    store_both();
    {
        auto g = store->lock();
        // Writes by hand the record that a purge stopped right after its first commit would leave.
        ASSERT_TRUE(g->conn().exec("INSERT INTO store_meta (key, value) VALUES ('purging:ovel-1712345678901-7', "
                                   "CAST('ovel-1712345678901-7' AS BLOB))"));
        // The trigger is part of the database schema, so it survives the reopen and makes the
        // delete fail during recovery.
        ASSERT_TRUE(g->conn().exec(
            "CREATE TRIGGER keep BEFORE DELETE ON meetings BEGIN SELECT RAISE(ABORT, 'meetings are kept'); END"));
    }
    LogCapture logs({"kesu_ovel_lib::store::transcript_store"});
    reopen();
    auto failed = logs.matching("could not finish the purge");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, spdlog::level::err);
    EXPECT_EQ(failed[0].text, "store: could not finish the purge of meeting " + secret_id +
                                  " that an exit had interrupted — it is tried again at the next start: database "
                                  "error: meetings are kept");
    EXPECT_EQ(purge_records(), 1);
    // The failed recovery removed nothing: all 6 rows from store_both() are still there.
    EXPECT_EQ(rows_of(secret_id), 6);
    {
        auto g = store->lock();
        ASSERT_TRUE(g->conn().exec("DROP TRIGGER keep"));
    }
    // The failure message also contains "that an exit had interrupted", so without this the count
    // below would be 2.
    logs.clear();
    reopen();
    EXPECT_EQ(logs.matching("that an exit had interrupted").size(), 1u);
    EXPECT_EQ(purge_records(), 0);
    expect_no_secret_on_disk();
}

TEST_F(StorePurge, UnknownIdStillTruncatesTheLog) {
    store_both();
    // The log must hold something first, or its zero size afterwards would not be the purge's
    // doing.
    ASSERT_GT(fs::file_size(wal()), 0u);
    auto report = purge_meeting_task(store, "ovel-never");
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->existed);
    EXPECT_TRUE(report->bytes_destroyed);
    EXPECT_EQ(fs::file_size(wal()), 0u);
}

TEST_F(StorePurge, ReaderOnTheLogLeavesResidueThatALaterPurgeClears) {
    store_both();
    {
        // another connection in the middle of a read: the log cannot be reset
        auto reader = raw_connection(db_path());
        ASSERT_TRUE(reader.exec("BEGIN"));
        // BEGIN alone takes no snapshot in SQLite. This first read does, and the open snapshot is
        // what blocks the reset of the log.
        ASSERT_GE(query_int(reader, "SELECT COUNT(*) FROM segments"), 1);
        {
            auto g = store->lock();
            sqlite3_busy_timeout(g->conn().raw(), 50);  // keep the test quick
        }
        LogCapture logs({"kesu_ovel_lib::store::transcript_store"});
        auto report = purge_meeting_task(store, secret_id);
        ASSERT_TRUE(report) << report.error();
        EXPECT_TRUE(report->existed);
        EXPECT_FALSE(report->bytes_destroyed);
        EXPECT_EQ(report->residue_reason, "another connection is still reading the write-ahead log");
        EXPECT_EQ(rows_of(secret_id), 0);  // the rows are gone all the same

        auto err = logs.matching("could NOT truncate");
        ASSERT_EQ(err.size(), 1u);
        EXPECT_EQ(err[0].level, spdlog::level::err);
        // The count is 1 although six rows of this meeting are gone: the message counts the
        // meeting and not the rows that went with it.
        EXPECT_EQ(err[0].text, "store: purged 1 row(s) from " + db_path().string() +
                                   " but could NOT truncate its write-ahead log (another connection is still "
                                   "reading the write-ahead log) — what was deleted may still be recoverable from it");

        auto link = session("ovel-kept");
        // Here remaining bytes come back as an error that carries the row count, whereas
        // purge_meeting_task succeeds with bytes_destroyed false.
        auto objected = purge_objected_meeting_task(*link);
        ASSERT_FALSE(objected);
        EXPECT_EQ(purge_verdict(objected), PurgeVerdict::BytesRemain);
        EXPECT_EQ(objected.error().rows, 1u);
        // Ends the reader's snapshot, so the next checkpoint can reset the log.
        ASSERT_TRUE(reader.exec("COMMIT"));
    }
    EXPECT_EQ(purge_records(), 2);  // both wait for a checkpoint that succeeds
    // The unknown id deletes no rows, but its checkpoint succeeds and settles both waiting
    // records, from 2 to 0.
    auto report = purge_meeting_task(store, "ovel-nothing");
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->bytes_destroyed);
    EXPECT_EQ(purge_records(), 0);
    // expect_no_secret_on_disk() does not fit here, because the kept meeting was purged as well
    // and its text is no longer expected.
    const std::string bytes = on_disk();
    EXPECT_EQ(bytes.find(secret_short), std::string::npos);
    EXPECT_EQ(bytes.find(secret_title), std::string::npos);
    EXPECT_EQ(bytes.find(secret_id), std::string::npos);
}

TEST_F(StorePurge, WithoutWriteAheadLogTheReportSaysSo) {
    store_both();
    {
        auto g = store->lock();
        // With a rollback journal there is no log to truncate, so the purge deletes the rows but
        // does not claim that the bytes are destroyed.
        ASSERT_TRUE(g->conn().exec("PRAGMA journal_mode = DELETE"));
    }
    LogCapture logs({"kesu_ovel_lib::store::transcript_store"});
    auto report = purge_meeting_task(store, secret_id);
    EXPECT_EQ(logs.matching("could NOT truncate").size(), 1u);
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(report->existed);
    EXPECT_FALSE(report->bytes_destroyed);
    ASSERT_TRUE(report->residue_reason);
    EXPECT_TRUE(report->residue_reason->starts_with(
        "the database is not in write-ahead-log mode (journal mode `delete`), so no log was truncated"))
        << *report->residue_reason;
}

TEST_F(StorePurge, FailedDeleteIsAnErrorText) {
    store_both();
    {
        auto g = store->lock();
        // RAISE(ABORT) undoes the whole statement, and its message becomes the tail of the error
        // text compared below.
        ASSERT_TRUE(g->conn().exec(
            "CREATE TRIGGER keep BEFORE DELETE ON meetings BEGIN SELECT RAISE(ABORT, 'meetings are kept'); END"));
    }
    auto report = purge_meeting_task(store, secret_id);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), "database error: meetings are kept");
    auto link = session(secret_id);
    // The same failed delete through the other entry point must give NotDestroyed and not
    // BytesRemain, since the rows themselves are still stored.
    EXPECT_EQ(purge_verdict(purge_objected_meeting_task(*link)), PurgeVerdict::NotDestroyed);
    // a failed delete deletes nothing
    auto list = list_meetings_task(store);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 2u);
}

TEST(StorePurgeInMemory, NoCheckpointAndDestroyed) {
    auto conn = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(conn);
    // SQLite sets foreign key enforcement per connection, so a connection opened by hand has to
    // turn it on itself.
    ASSERT_TRUE(conn->exec("PRAGMA foreign_keys = ON;"));
    ASSERT_TRUE(migrate_schema(*conn));
    // The connection is moved into the store, so conn must not be used after this line. With no
    // file and no log behind it, the purge can report the bytes as destroyed without a checkpoint.
    auto store = std::make_shared<SharedStore>(TranscriptStore(std::nullopt, std::move(*conn), std::nullopt));
    {
        auto g = store->lock();
        ASSERT_TRUE(upsert_meeting(*g, meeting("ovel-mem", 1)));
    }
    auto report = purge_meeting_task(store, "ovel-mem");
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(report->existed);
    EXPECT_TRUE(report->bytes_destroyed);
}

}  // namespace
}  // namespace kesu::test
