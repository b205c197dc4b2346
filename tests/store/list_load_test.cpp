// The meeting list and the transcript load, and their JSON.
#include "store_fixture.h"

#include "store/schema.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

namespace kesu::test {
namespace {

// Adds two helpers that write below the task functions under test. Each holds the store lock only
// for its own call, so a test can go on to a task function straight afterwards.
class StoreReads : public StoreTest {
protected:
    // Runs raw SQL on the store's own connection, to plant values that the normal write path would
    // not produce. A failing ASSERT leaves this helper only; the calling test goes on.
    void exec(const char* sql) {
        auto g = store->lock();
        auto r = g->conn().exec(sql);
        ASSERT_TRUE(r) << r.error().message;
    }
    // Stores a meeting without a consent record, as a close would.
    void put(const MeetingRecord& m) {
        auto g = store->lock();
        ASSERT_TRUE(upsert_meeting(*g, m));
    }
};

TEST_F(StoreReads, EmptyStore) {
    auto list = list_meetings_task(store);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
}

// The list runs from the newest start to the oldest, and equal starts are ordered by id. Here z
// (5000) comes first, then a and b, both at 1000, although b was stored before a.
TEST_F(StoreReads, ListOrderCountsAndFlags) {
    auto first = meeting("b", 1000);
    first.ended_at = 2000;
    auto link = started(first);
    // A gap counts as a segment too: one speech and one gap give b a count of 2.
    ASSERT_TRUE(append_segments_task(*link, {speech("x", 0, 1), gap(1, 2)}));
    put(meeting("a", 1000));
    put(meeting("z", 5000));
    // Meeting b gets no queue row on purpose, so its push state must come back as nullopt and not
    // as some default state.
    exec("INSERT INTO push_queue (meeting_id, state, updated_at) VALUES ('a', 'in_flight', 1), ('z', 'done', 1)");

    auto list = list_meetings_task(store);
    ASSERT_TRUE(list) << list.error().display();
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].id, "z");
    EXPECT_EQ((*list)[1].id, "a");
    EXPECT_EQ((*list)[2].id, "b");
    EXPECT_EQ((*list)[0].push_state, PushState::Done);
    EXPECT_EQ((*list)[1].push_state, PushState::InFlight);
    EXPECT_EQ((*list)[2].push_state, std::nullopt);
    EXPECT_EQ((*list)[2].segment_count, 2);
    EXPECT_EQ((*list)[1].segment_count, 0);
    // Meeting b was stored through started and has a consent record; a was stored with put and has
    // none.
    EXPECT_TRUE((*list)[2].has_consent);
    EXPECT_FALSE((*list)[1].has_consent);
    EXPECT_EQ((*list)[2].ended_at, 2000);
    EXPECT_EQ((*list)[1].ended_at, std::nullopt);
    EXPECT_EQ((*list)[2].source, MeetingSource::Desktop);
    EXPECT_TRUE((*list)[2].mic_active);
    EXPECT_FALSE((*list)[2].system_active);

    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    // The ordered JSON type keeps the keys in the order they were added, so the text comparison
    // pins key order as well as values. A list entry has five keys; title, push state and consent
    // are left out, and an open meeting shows a null end.
    for (auto& m : *list) arr.push_back(make_list_entry(m));
    EXPECT_EQ(arr.dump(),
              R"([{"id":"z","startedAtMs":5000,"endedAtMs":null,"segmentCount":0,"complete":false},)"
              R"({"id":"a","startedAtMs":1000,"endedAtMs":null,"segmentCount":0,"complete":false},)"
              R"({"id":"b","startedAtMs":1000,"endedAtMs":2000,"segmentCount":2,"complete":false}])");
}

// One unreadable row makes the whole call fail, with no shortened list in its place. In each case
// m1 stays readable and m2 alone is spoiled.
TEST_F(StoreReads, UndecodableValuesFailTheWholeList) {
    struct Case {
        const char* what;
        const char* sql;
        // Compared as a prefix. Where only "database error: " is given, the rest of the message is
        // left open.
        std::string display;
    };
    // Source names are matched with their case, so 'Desktop' is unknown where 'desktop' is not.
    // SQLite keeps text that does not convert even in an INTEGER column, so 'yesterday' is stored
    // without complaint and shows up only when read. With two bad columns the message names
    // started_at, not ended_at.
    const Case cases[] = {
        {"capitalised source", "UPDATE meetings SET source = 'Desktop' WHERE id = 'm2'",
         "unknown `source` value in the database"},
        {"unknown push state",
         "INSERT INTO push_queue (meeting_id, state, updated_at) VALUES ('m2', 'sent', 1)",
         "unknown `state` value in the database"},
        {"text where a number belongs", "UPDATE meetings SET started_at = 'yesterday' WHERE id = 'm2'",
         "database error: "},
        {"two columns spoiled: the first is named",
         "UPDATE meetings SET started_at = 'yesterday', ended_at = 'later' WHERE id = 'm2'",
         "database error: column 2 (`started_at`) holds text where an integer was expected"},
    };
    for (const auto& c : cases) {
        // Each case starts again from two freshly stored meetings, so the spoiled m2 of the case
        // before is replaced.
        exec("DELETE FROM meetings");
        put(meeting("m1", 1));
        put(meeting("m2", 2));
        exec(c.sql);
        auto list = list_meetings_task(store);
        ASSERT_FALSE(list) << c.what;
        EXPECT_TRUE(list.error().display().starts_with(c.display)) << c.what << ": " << list.error().display();
    }
}

// Unlike a bad source or number, a title that cannot be read does not fail the list. The meeting
// stays in it with an empty title and the damaged flag set.
TEST_F(StoreReads, DamagedTitleIsListedAndLogged) {
    put(meeting("ovel-ok", 2, "Fine"));
    put(meeting("ovel-bad", 1));
    // C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte, so the title is not
    // valid text.
    exec("UPDATE meetings SET title = X'C328' WHERE id = 'ovel-bad'");
    LogCapture logs({"kesu_ovel_lib::store::transcript_store"});
    auto list = list_meetings_task(store);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_FALSE((*list)[0].title_damaged);
    EXPECT_EQ((*list)[0].title, "Fine");
    EXPECT_TRUE((*list)[1].title_damaged);
    EXPECT_EQ((*list)[1].title, "");
    auto warn = logs.matching("listing as damaged");
    // One damaged meeting gives exactly one warning; the readable one gives none.
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, spdlog::level::warn);
    EXPECT_EQ(warn[0].text,
              "meeting ovel-bad: a sealed value did not open (decrypted `title` is not valid UTF-8); listing as "
              "damaged");
}

// Segments are numbered from 0 in the order they are appended, but loaded by start time. Start
// 1200 has seq 1 and comes first, start 5000 has seq 0 and comes last. The two rows starting at
// 3000 are ordered by seq, 2 before 3.
TEST_F(StoreReads, TranscriptInStartOrderThenSeq) {
    auto link = started(meeting("ovel-t", 1));
    ASSERT_TRUE(append_segments_task(*link, {speech("late", 5000, 6000), speech("early", 1200, 2000),
                                             speech("tie-1", 3000, 3500, SegmentChannel::Remote),
                                             gap(3000, 4000, GapReason::SttStalled)}));
    auto rows = load_transcript_task(store, "ovel-t");
    ASSERT_TRUE(rows) << rows.error().display();
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    // Each row converts itself to JSON. Speech carries a null reason, while a gap has empty text
    // and a reason in camel case.
    for (auto& r : *rows) arr.push_back(r);
    EXPECT_EQ(arr.dump(),
              R"([{"seq":1,"startMs":1200,"endMs":2000,"channel":"self","text":"early","kind":"speech","reason":null},)"
              R"({"seq":2,"startMs":3000,"endMs":3500,"channel":"remote","text":"tie-1","kind":"speech","reason":null},)"
              R"({"seq":3,"startMs":3000,"endMs":4000,"channel":"mixed","text":"","kind":"gap","reason":"sttStalled"},)"
              R"({"seq":0,"startMs":5000,"endMs":6000,"channel":"self","text":"late","kind":"speech","reason":null}])");
}

// A known meeting without segments loads as an empty transcript, while an unknown id is an error.
// Callers can therefore tell "nothing was said" from "no such meeting".
TEST_F(StoreReads, TranscriptLoadFailures) {
    put(meeting("ovel-empty", 1));
    auto empty = load_transcript_task(store, "ovel-empty");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(load_transcript_task(store, "ovel-nobody").error().display(), "unknown meeting `ovel-nobody`");

    struct Case {
        const char* what;
        const char* sql;
        std::string display;
    };
    // The spoiled row is speech in each case. The unknown gap reason still fails the load, so that
    // column is decoded for speech rows too. The byte FF cannot occur in UTF-8, which makes the
    // text case certain to fail.
    const Case cases[] = {
        {"unknown kind", "UPDATE segments SET kind = 'noise' WHERE seq = 1", "unknown `kind` value in the database"},
        {"unknown channel", "UPDATE segments SET channel = 'left' WHERE seq = 1",
         "unknown `channel` value in the database"},
        {"unknown gap reason", "UPDATE segments SET gap_reason = 'tired' WHERE seq = 1",
         "unknown `gap_reason` value in the database"},
        {"text not UTF-8", "UPDATE segments SET text = X'FF' WHERE seq = 1", "decrypted `text` is not valid UTF-8"},
        {"number stored as text", "UPDATE segments SET start_ms = 'soon' WHERE seq = 1", "database error: "},
        {"two columns spoiled: the first is named",
         "UPDATE segments SET start_ms = 'soon', end_ms = 'later' WHERE seq = 1",
         "database error: column 1 (`start_ms`) holds text where an integer was expected"},
    };
    for (const auto& c : cases) {
        // The meeting is stored anew for each case, so its segments must go with it. The updates
        // select by seq alone, which is enough because the other meeting, ovel-empty, has no
        // segments.
        exec("DELETE FROM meetings WHERE id = 'ovel-l'");
        auto link = started(meeting("ovel-l", 2));
        // The first row stays good, so a case passes only if one bad row after a readable one
        // still fails the whole load.
        ASSERT_TRUE(append_segments_task(*link, {speech("fine", 0, 1), speech("spoiled", 2, 3)}));
        exec(c.sql);
        auto rows = load_transcript_task(store, "ovel-l");
        ASSERT_FALSE(rows) << c.what;
        EXPECT_TRUE(rows.error().display().starts_with(c.display)) << c.what << ": " << rows.error().display();
    }
}

// The residue reason is written as null when there is none, so readers can count on the key being
// there.
TEST(StoreJson, PurgeReportAndVerdicts) {
    EXPECT_EQ(nlohmann::ordered_json(PurgeReport{false, true, std::nullopt}).dump(),
              R"({"existed":false,"bytesDestroyed":true,"residueReason":null})");
    EXPECT_EQ(nlohmann::ordered_json(PurgeReport{true, false, "busy"}).dump(),
              R"({"existed":true,"bytesDestroyed":false,"residueReason":"busy"})");

    using R = std::expected<bool, StoreError>;
    // Success counts as destroyed even when its value is false. An incomplete purge means that
    // bytes remain, and a database error means that nothing was destroyed.
    EXPECT_EQ(to_text(purge_verdict(R(false))), "destroyed");
    EXPECT_EQ(to_text(purge_verdict(R(std::unexpected(StoreError::purge_incomplete(1, "x"))))), "bytesRemain");
    EXPECT_EQ(to_text(purge_verdict(R(std::unexpected(StoreError::database({}))))), "notDestroyed");
}

}  // namespace
}  // namespace kesu::test

namespace kesu::test {
namespace {

// Rows written under a field key, then altered in the file the way an
// attacker or a faulty tool could: each must fail with its own text.
class KeyedRows : public ::testing::Test {
protected:
    // Builds a store with a key by hand, in the order the steps need. The tables must exist before
    // the key check, which writes its marker into store_meta, and the check must run before the
    // key is moved into the store.
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        std::array<std::uint8_t, StoreKey::kSize> raw{};
        randombytes_buf(raw.data(), raw.size());
        fs::create_directories(transcript_db_path(dir.path()).parent_path());
        auto conn = Connection::open(transcript_db_path(dir.path()).string(),
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(conn);
        // SQLite keeps foreign key enforcement per connection, so it has to be switched on for
        // this one.
        ASSERT_TRUE(conn->exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;"));
        ASSERT_TRUE(migrate_schema(*conn));
        StoreKey key{std::span<const std::uint8_t, StoreKey::kSize>(raw)};
        ASSERT_TRUE(check_store_key(*conn, &key));
        store = std::make_shared<SharedStore>(
            TranscriptStore(transcript_db_path(dir.path()), std::move(*conn), std::move(key)));
        // Both meetings get the same texts under the same seqs. A value copied from one to the
        // other then differs from the right one only in the meeting it was sealed for.
        for (const char* id : {"ovel-k1", "ovel-k2"}) {
            auto link = std::make_shared<SessionPersistence>();
            link->meeting_id = id;
            link->store = store;
            auto m = meeting(id, 1, std::string("title of ") + id);
            ASSERT_TRUE(store_meeting_and_consent_task(*link, m, {"local-v1", 0, 1}));
            ASSERT_TRUE(append_segments_task(*link, {speech("first", 0, 1), speech("second", 1, 2)}));
        }
    }
    void exec(const char* sql) {
        auto g = store->lock();
        auto r = g->conn().exec(sql);
        ASSERT_TRUE(r) << r.error().message;
    }

    // Declared before the store because members are destroyed in reverse order: the fixture lets
    // go of the store first and of the directory after it.
    TempDir dir;
    StoreHandle store;
};

TEST_F(KeyedRows, OpenWhenUntouched) {
    auto rows = load_transcript_task(store, "ovel-k1");
    ASSERT_TRUE(rows) << rows.error().display();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[1].text, "second");
    auto g = store->lock();
    auto st = g->conn().prepare("SELECT text FROM segments WHERE meeting_id = 'ovel-k1' AND seq = 1");
    ASSERT_TRUE(*st->step());
    // Sealing adds 41 bytes, so the six letters of "second" take 47 in the file. The size also
    // shows that the column does not hold the bare text.
    EXPECT_EQ(st->bytes_at(0)->size(), std::string_view("second").size() + 41);
}

TEST_F(KeyedRows, AlteredRowsFailToOpen) {
    // Shared by three cases: a moved value and a changed byte give the same message, because
    // opening the value cannot tell the causes apart.
    const std::string decrypt = "could not decrypt `text` (wrong key, tampered row, or a row-swapped ciphertext)";
    struct Case {
        const char* what;
        const char* sql;
        std::string display;
    };
    // The byte case writes 01 over a 00 and 00 over anything else, so the value is sure to change.
    // The cut to 40 bytes leaves less than the 41 that sealing adds, so it is called malformed
    // before any decryption is reported.
    const Case cases[] = {
        {"swapped between rows",
         "UPDATE segments SET text = (SELECT text FROM segments WHERE meeting_id = 'ovel-k1' AND seq = 0) "
         "WHERE meeting_id = 'ovel-k1' AND seq = 1",
         decrypt},
        {"copied from another meeting",
         "UPDATE segments SET text = (SELECT text FROM segments WHERE meeting_id = 'ovel-k2' AND seq = 1) "
         "WHERE meeting_id = 'ovel-k1' AND seq = 1",
         decrypt},
        {"one byte changed",
         "UPDATE segments SET text = CAST(substr(text, 1, 30) || CASE WHEN substr(text, 31, 1) = X'00' THEN X'01' "
         "ELSE X'00' END || substr(text, 32) AS BLOB) "
         "WHERE meeting_id = 'ovel-k1' AND seq = 1",
         decrypt},
        {"truncated", "UPDATE segments SET text = substr(text, 1, 40) WHERE meeting_id = 'ovel-k1' AND seq = 1",
         "stored value for `text` is malformed"},
    };
    for (const auto& c : cases) {
        // The savepoint undoes each change, so the next case starts from intact rows. The load
        // uses the same connection and therefore sees the change before any commit. The rollback
        // stands ahead of the assertions because a failed one would leave the test with the
        // savepoint open.
        exec("SAVEPOINT before");
        exec(c.sql);
        auto rows = load_transcript_task(store, "ovel-k1");
        exec("ROLLBACK TO before; RELEASE before");
        ASSERT_FALSE(rows) << c.what;
        EXPECT_EQ(rows.error().display(), c.display) << c.what;
    }
    // a title moved to another meeting lists that meeting as damaged
    exec("UPDATE meetings SET title = (SELECT title FROM meetings WHERE id = 'ovel-k2') WHERE id = 'ovel-k1'");
    auto list = list_meetings_task(store);
    ASSERT_TRUE(list);
    // The seal ties a title to its meeting, so the copy does not open under ovel-k1. Its source,
    // ovel-k2, still reads normally.
    for (const auto& m : *list) EXPECT_EQ(m.title_damaged, m.id == "ovel-k1") << m.id;
}

}  // namespace
}  // namespace kesu::test
