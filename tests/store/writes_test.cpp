// The writes of a session: meeting and consent at the start, segment
// batches, closing, and the objection flag.
#include "store_fixture.h"
#include "support/poll.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace kesu::test {
namespace {

using Kind = WriteOutcome::Kind;

// Adds direct row counts and a writer thread to the fixture, for tests that compare what a write
// reported with what the tables hold.
class StoreWrites : public StoreTest {
protected:
    // Holds the store's lock for the whole query, so the tests let go of their own guard before
    // they call it. The statement has to yield an integer in its first column for the id bound as
    // ?1; COUNT(*) gives a row even when nothing matches, so an absent meeting comes back as 0.
    std::int64_t count(const std::string& sql_with_id, std::string_view id) {
        auto g = store->lock();
        auto st = g->conn().prepare(sql_with_id.c_str());
        st->bind_text(1, id);
        EXPECT_TRUE(*st->step());
        return *st->int64_at(0);
    }
    // Asks the table itself, because load_transcript_task answers an unknown meeting with an error
    // where these tests need a zero.
    std::int64_t segment_rows(std::string_view id) {
        return count("SELECT COUNT(*) FROM segments WHERE meeting_id = ?1", id);
    }

    // Writes batches of `words` from another thread until one is not written
    // (at most 200), and runs `interrupt` here once `head_start` batches are
    // in (or the writer is done). The kind of the batch not written, if any.
    std::optional<Kind> race_batches(SessionPersistence& link, const std::string& words, int head_start,
                                     const std::function<void()>& interrupt) {
        // Counts written batches only; the calling thread watches it to time the interrupt.
        std::atomic<int> batches{0};
        // Ends the wait below when the writer finishes early. Without it, a writer that failed
        // after one batch with a head start of 4 would leave the caller yielding forever.
        std::atomic<bool> done{false};
        // Needs no atomic: the writer alone touches it while it runs, and the caller reads it
        // after the join.
        std::optional<Kind> stopped;
        std::jthread writer([&] {
            for (int i = 0; i < 200 && !stopped; ++i) {
                // Eight equal rows per batch, so a full run of 200 batches stores 1600 segments.
                auto r = append_segments_task(link, std::vector<StoredSegment>(8, speech(words, i, i + 1)));
                if (!r) {
                    // An error is recorded as a test failure and leaves `stopped` empty, so
                    // callers see the same empty result as after 200 written batches.
                    ADD_FAILURE() << r.error().display();
                    break;
                }
                if (r->kind != Kind::Written) stopped = r->kind;
                else ++batches;
            }
            done = true;
        });
        while (batches.load() < head_start && !done) std::this_thread::yield();
        // The writer is still going at this point unless it is done; with a head start of 0 this
        // may even come before its first batch.
        interrupt();
        // Joining here, and not in the destructor, makes the writer's last value of `stopped`
        // visible to the return below.
        writer.join();
        return stopped;
    }
};

TEST_F(StoreWrites, StartWritesMeetingAndConsent) {
    auto m = meeting("ovel-100-0", 100'000, "Design review");
    m.locale = "de";
    auto link = session(m.id);
    auto r = store_meeting_and_consent_task(*link, m, {"local-v1", 98'000, 99'500});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->kind, Kind::Written);
    EXPECT_FALSE(link->store_failed);

    // The columns are read straight from the tables, so the check does not depend on the code that
    // loads meetings.
    auto g = store->lock();
    // The inner join gives a row only if both the meeting and its consent record exist.
    auto st = g->conn().prepare(
        "SELECT m.title, m.ended_at, m.locale, m.source, m.mic_active, m.system_active, m.complete, "
        "c.announce_version, c.announce_shown_at_ms, c.acknowledged_at_ms, c.objection_raised, c.objection_at_ms "
        "FROM meetings m JOIN consent_records c ON c.meeting_id = m.id WHERE m.id = ?1");
    st->bind_text(1, m.id);
    ASSERT_TRUE(*st->step());
    auto title = *st->bytes_at(0);
    EXPECT_EQ(std::string(title.begin(), title.end()), "Design review");
    // An open meeting has NULL here, not 0; closing it fills in the time.
    EXPECT_EQ(*st->opt_int64_at(1), std::nullopt);
    EXPECT_EQ(*st->opt_text_at(2), "de");
    // The test never sets a source, so this is the value a record gets by default.
    EXPECT_EQ(*st->text_at(3), "desktop");
    // meeting() switches the microphone on and leaves the system channel alone, hence 1 here and 0
    // in the next column.
    EXPECT_EQ(*st->int64_at(4), 1);
    EXPECT_EQ(*st->int64_at(5), 0);
    EXPECT_EQ(*st->int64_at(6), 0);
    auto version = *st->bytes_at(7);
    EXPECT_EQ(std::string(version.begin(), version.end()), "local-v1");
    EXPECT_EQ(*st->int64_at(8), 98'000);
    EXPECT_EQ(*st->int64_at(9), 99'500);
    EXPECT_EQ(*st->int64_at(10), 0);
    EXPECT_EQ(*st->opt_int64_at(11), std::nullopt);
}

TEST_F(StoreWrites, AStartWhoseConsentIsRefusedLeavesNoMeetingBehind) {
    {
        // The guard lives in its own block so that the store is free again when the task asks for
        // it.
        auto g = store->lock();
        // RAISE(ABORT) undoes just the failing statement and leaves the transaction open. A
        // meeting inserted earlier in it therefore disappears only if the task rolls the whole
        // transaction back. The trigger is temporary, so it stays with this connection and never
        // enters the database file.
        ASSERT_TRUE(g->conn().exec("CREATE TEMP TRIGGER refuse_consent BEFORE INSERT ON main.consent_records "
                                   "BEGIN SELECT RAISE(ABORT, 'consent refused'); END"));
    }
    auto m = meeting("ovel-150-0", 150'000);
    auto link = session(m.id);
    auto r = store_meeting_and_consent_task(*link, m, {"local-v1", 1, 2});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("consent refused"), std::string::npos) << r.error().display();
    // A refused write marks the session as failed, which a skipped write does not.
    EXPECT_TRUE(link->store_failed);
    // all or nothing: no meeting row that nobody would ever close
    EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE id = ?1", m.id), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM consent_records WHERE meeting_id = ?1", m.id), 0);
}

TEST_F(StoreWrites, ObjectedSessionWritesNothing) {
    auto m = meeting("ovel-200-0", 200'000);
    auto link = session(m.id);
    // The objection is in place before the session has stored anything.
    link->cut_short->store(true);
    auto start = store_meeting_and_consent_task(*link, m, {"local-v1", 1, 2});
    ASSERT_TRUE(start);
    // A skip is a successful result with its own kind, so callers have to look at the kind to know
    // whether rows were written.
    EXPECT_EQ(start->kind, Kind::SkippedObjected);
    EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE id = ?1", m.id), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM consent_records WHERE meeting_id = ?1", m.id), 0);

    // also for a meeting stored before the objection
    link->cut_short->store(false);
    ASSERT_TRUE(store_meeting_and_consent_task(*link, m, {"local-v1", 1, 2}));
    link->cut_short->store(true);
    auto batch = append_segments_task(*link, {speech("late words", 0, 500)});
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->kind, Kind::SkippedObjected);
    EXPECT_EQ(segment_rows(m.id), 0);
    // Gives the closing write something to change; if it went through, the query for a NULL
    // ended_at below would count 0.
    m.ended_at = 300'000;
    auto close = close_meeting_task(*link, m);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->kind, Kind::SkippedObjected);
    // The row is still there and still open: a skipped close neither updates the meeting nor
    // removes it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE id = ?1 AND ended_at IS NULL", m.id), 1);
    EXPECT_FALSE(link->store_failed);
}

TEST_F(StoreWrites, GapRowIsStoredAsGap) {
    auto link = started(meeting("ovel-300-0", 300'000));
    auto r = append_segments_task(*link, {gap(4000, 9000, GapReason::SttFailed)});
    ASSERT_TRUE(r) << r.error().display();
    // Gaps count as rows just like speech.
    EXPECT_EQ(r->rows, 1u);
    auto g = store->lock();
    auto st = g->conn().prepare("SELECT kind, channel, gap_reason, text FROM segments WHERE meeting_id = ?1");
    st->bind_text(1, link->meeting_id);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->text_at(0), "gap");
    EXPECT_EQ(*st->text_at(1), "mixed");
    EXPECT_EQ(*st->opt_text_at(2), "sttFailed");
    EXPECT_TRUE(st->bytes_at(3)->empty());  // an empty value, not NULL
}

TEST_F(StoreWrites, BatchBreakingARuleStoresNothing) {
    // Takes the segment by value and returns the edited copy, so each case starts from a valid row
    // and spoils just what it names.
    auto with = [](StoredSegment s, auto change) {
        change(s);
        return s;
    };
    struct Case {
        // Serves both as the failure message and as the end of the meeting id.
        const char* what;
        StoredSegment bad;
        std::string_view rule;
    };
    // The first case breaks two rules, text in a gap and no reason, and expects the complaint
    // about the text, which fixes the order of the checks. The other cases break one rule each.
    const Case cases[] = {
        {"gap with text and no reason",
         with(gap(0, 1), [](auto& s) { s.text = "words", s.gap_reason.reset(); }),
         "a gap row must not carry text — there is none, and it would read as speech"},
        {"gap without reason", with(gap(0, 1), [](auto& s) { s.gap_reason.reset(); }),
         "a gap row must say why the audio is missing"},
        {"gap on one side", with(gap(0, 1), [](auto& s) { s.channel = SegmentChannel::Remote; }),
         "a gap row must not be attributed to one side of the conversation"},
        {"speech without side", speech("x", 0, 1, SegmentChannel::Mixed),
         "a speech row must name the channel it came from"},
        {"speech with reason", with(speech("x", 0, 1), [](auto& s) { s.gap_reason = GapReason::SttStalled; }),
         "a speech row must not carry a gap reason"},
    };
    for (const auto& c : cases) {
        // A meeting for each case keeps the row count below from mixing with another case's rows.
        auto link = started(meeting(std::string("ovel-rule-") + c.what, 1));
        // The bad row stands third. Had rows been kept one by one, "one" and "two" would remain
        // and the count would be 2, not 0.
        auto r = append_segments_task(*link, {speech("one", 0, 10), speech("two", 10, 20), c.bad, speech("four", 30, 40)});
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, StoreError::Kind::SegmentRefused) << c.what;
        EXPECT_EQ(r.error().display(), "segment refused: " + std::string(c.rule)) << c.what;
        EXPECT_TRUE(link->store_failed) << c.what;
        EXPECT_EQ(segment_rows(link->meeting_id), 0) << c.what;
    }
}

TEST_F(StoreWrites, SequenceContinuesAcrossBatches) {
    auto link = started(meeting("ovel-400-0", 400'000));
    ASSERT_TRUE(append_segments_task(*link, {speech("a", 0, 1), speech("b", 1, 2), speech("c", 2, 3)}));
    auto second = append_segments_task(*link, {speech("d", 3, 4), gap(4, 5)});
    ASSERT_TRUE(second);
    // Counts the rows of this batch, not the five now stored.
    EXPECT_EQ(second->rows, 2u);
    auto rows = load_transcript_task(store, link->meeting_id);
    ASSERT_TRUE(rows);
    std::vector<std::int64_t> seqs;
    std::string texts;
    // The gap adds an empty text, so five rows still join to "abcd".
    for (auto& r : *rows) seqs.push_back(r.seq), texts += r.text;
    // Numbering starts at 0 and goes on where the last batch ended: the first takes 0 to 2, the
    // second 3 and 4, the gap included.
    EXPECT_EQ(seqs, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(texts, "abcd");
}

TEST_F(StoreWrites, MissingMeetingRowAndEmptyBatch) {
    // session() only builds the link; no meeting row exists for this id.
    auto link = session("ovel-never-stored");
    auto empty = append_segments_task(*link, {});
    ASSERT_TRUE(empty);
    // With nothing to insert, the absent meeting is not reported and the session is not marked as
    // failed.
    EXPECT_EQ(empty->rows, 0u);
    EXPECT_FALSE(link->store_failed);

    auto r = append_segments_task(*link, {speech("orphan", 0, 1)});
    ASSERT_FALSE(r);
    // A meeting that was never stored is an error, unlike a deleted one, whose late writes are
    // skipped without one.
    EXPECT_EQ(r.error().display(), "unknown meeting `ovel-never-stored`");
    EXPECT_TRUE(link->store_failed);
}

TEST_F(StoreWrites, CloseRewritesTheRowInPlace) {
    auto m = meeting("ovel-500-0", 500'000);
    auto link = started(m);
    ASSERT_TRUE(store_meeting_and_consent_task(*link, m, {"local-v1", 1, 2}));  // twice: still one row
    m.ended_at = 560'000;
    m.complete = true;
    auto r = close_meeting_task(*link, m);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, Kind::Written);
    auto list = list_meetings_task(store);
    ASSERT_TRUE(list);
    // Two starts and one close still leave a single meeting.
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].ended_at, 560'000);
    EXPECT_TRUE((*list)[0].complete);

    // the teardown close writes even for an objected session
    link->cut_short->store(true);
    // Both fields differ from the first close, and `complete` goes back to false, so the checks
    // below show that the later close overwrites the earlier one in full.
    m.ended_at = 570'000;
    m.complete = false;
    ASSERT_TRUE(close_kept_meeting_task(*link, m));
    list = list_meetings_task(store);
    EXPECT_EQ((*list)[0].ended_at, 570'000);
    EXPECT_FALSE((*list)[0].complete);
}

TEST_F(StoreWrites, AwkwardTextsRoundTripUnchanged) {
    // The length 12 is 6 + 1 + 5. Without it the string would end at the NUL and the test would
    // lose its point.
    const std::string nul_text("before\0after", 12);
    // The tail is built with its length for the same reason: it holds a NUL and an "x".
    const std::string id = std::string("ovel-'\"; DROP TABLE meetings; --") + std::string("\0x", 2);
    // Quotes, placeholders and format marks would break a statement or change its meaning if the
    // title were pasted into the SQL and not bound.
    auto m = meeting(id, 600'000, "Robert'); DELETE FROM segments; -- \"quoted\" ?1 ?2 %s {}");
    m.locale = "de'--";
    auto link = started(m);
    const std::vector<std::string> texts = {nul_text, "'; UPDATE meetings SET title = X'00'; --",
                                            "?1 ?2 :name @p $x", "Grüße 🎙 «ok»", std::string(5000, 'q')};
    std::vector<StoredSegment> rows;
    for (std::size_t i = 0; i < texts.size(); ++i) rows.push_back(speech(texts[i], static_cast<std::int64_t>(i), 9));
    ASSERT_TRUE(append_segments_task(*link, rows));

    // Drops the store and opens the same file again, so the comparisons below read what reached
    // the disk.
    reopen();
    auto list = list_meetings_task(store);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].id, id);
    EXPECT_EQ((*list)[0].title, m.title);
    EXPECT_EQ((*list)[0].locale, m.locale);
    EXPECT_EQ((*list)[0].segment_count, 5);
    auto loaded = load_transcript_task(store, id);
    ASSERT_TRUE(loaded) << loaded.error().display();
    ASSERT_EQ(loaded->size(), texts.size());
    // Compares by index, so the order of the rows is checked along with their content.
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ((*loaded)[i].text, texts[i]);
    // an id differing only after the NUL is another meeting
    EXPECT_EQ(load_transcript_task(store, std::string("ovel-'\"; DROP TABLE meetings; --") + std::string("\0y", 2))
                  .error()
                  .kind,
              StoreError::Kind::UnknownMeeting);
}

// Holds the store's mutex while the objection lands: a batch already
// waiting for the mutex must see the flag and write nothing.
TEST_F(StoreWrites, ObjectionWhileABatchWaitsForTheStore) {
    auto link = started(meeting("ovel-700-0", 700'000));
    std::expected<WriteOutcome, StoreError> result;
    {
        // Wrapped in an optional so the lock can be dropped halfway through the block, while the
        // writer is still in scope.
        std::optional<SharedStore::Guard> held(store->lock());
        // Declared after the guard, so it would be destroyed, and joined, before the guard lets
        // go. Leaving the block early would then wait forever on a batch that waits for the lock,
        // which is why the check below is an EXPECT and not an ASSERT.
        std::jthread writer([&] { result = append_segments_task(*link, {speech("said just before", 0, 1)}); });
        // The objection lands only once the batch waits for the store.
        EXPECT_TRUE(poll_until([&] { return store->waiting() == 1; }, std::chrono::minutes(2)))
            << "the batch never came to wait for the store";
        // The flag has to be set before the lock is released; the other way round the batch could
        // be written first.
        link->cut_short->store(true);
        held.reset();
        writer.join();
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, Kind::SkippedObjected);
    EXPECT_EQ(segment_rows(link->meeting_id), 0);
}

// Real concurrency: batches race an objection and its purge. Whatever the
// interleaving, no segment of the meeting may survive.
TEST_F(StoreWrites, ObjectionRacingBatchesLeavesNoSegment) {
    // The head start runs through 0 to 4 batches as the rounds go on, so the objection meets the
    // writer at different points.
    for (int round = 0; round < 16; ++round) {
        auto link = started(meeting("ovel-race-" + std::to_string(round), round));
        std::expected<bool, StoreError> purged = false;
        const auto stopped = race_batches(*link, "racing words", round % 5, [&] {
            // The flag goes up before the purge, so that a batch getting the store after the purge
            // finds the objection already raised.
            link->cut_short->store(true);
            purged = purge_objected_meeting_task(*link);
        });
        // The writer must stop because of the objection, not because the meeting is gone. An empty
        // result, when all 200 batches got in first, passes too.
        EXPECT_NE(stopped, Kind::SkippedDeleted);
        ASSERT_TRUE(purged) << purged.error().display();
        EXPECT_EQ(purge_verdict(purged), PurgeVerdict::Destroyed);
        EXPECT_EQ(segment_rows(link->meeting_id), 0) << "round " << round;
        EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE id = ?1", link->meeting_id), 0);
    }
}

// A delete of a meeting whose session still runs: batches race the purge
// from another thread. Whatever the interleaving, the purge leaves no row,
// no later batch or closing write (stop or kept) brings any back, and each
// write after it says the meeting was deleted.
TEST_F(StoreWrites, DeletedWhileItsSessionRunsStaysDeleted) {
    // One phrase for all rounds, so a single search of the files at the end covers every meeting
    // deleted here.
    const std::string words = "deleted while recording";
    for (int round = 0; round < 16; ++round) {
        auto m = meeting("ovel-deleted-" + std::to_string(round), round);
        auto link = started(m);
        std::expected<PurgeReport, std::string> report;
        // `cut_short` stays false in this test: the writer can learn of the delete only from the
        // store.
        const auto stopped = race_batches(*link, words, round % 5, [&] { report = purge_meeting_task(store, m.id); });
        ASSERT_TRUE(report) << report.error();
        EXPECT_TRUE(report->existed);
        EXPECT_TRUE(report->bytes_destroyed);
        // The writer ran into the delete, unless it had written all its batches first.
        if (stopped) {
            // A meeting that is gone must be reported as deleted, not as the unknown-meeting error
            // that a never stored id gets.
            EXPECT_EQ(*stopped, Kind::SkippedDeleted) << "round " << round;
        }

        // Everything the session would still write.
        auto late = append_segments_task(*link, {speech(words, 9000, 9100), gap(9100, 9200)});
        ASSERT_TRUE(late);
        EXPECT_EQ(late->kind, Kind::SkippedDeleted);
        MeetingRecord closing = m;
        closing.ended_at = 1'000'000;
        closing.complete = true;
        // The ordinary close must not insert the row again, although it carries a complete meeting
        // record.
        auto close = close_meeting_task(*link, closing);
        ASSERT_TRUE(close);
        EXPECT_EQ(close->kind, Kind::SkippedDeleted);
        // This close ignores an objection, but a delete stops it as well.
        auto kept = close_kept_meeting_task(*link, closing);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->kind, Kind::SkippedDeleted);
        // Writes that come too late for a deleted meeting are expected and do not count as a store
        // failure.
        EXPECT_FALSE(link->store_failed);

        EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE id = ?1", m.id), 0) << "round " << round;
        EXPECT_EQ(segment_rows(m.id), 0) << "round " << round;
        EXPECT_EQ(count("SELECT COUNT(*) FROM consent_records WHERE meeting_id = ?1", m.id), 0);
    }
    // The verdict stays true on disk: no page of the file or its log holds the words.
    EXPECT_FALSE(file_contains(db_path(), words));
    // The write-ahead log is searched too, since deleted text can stay in its pages after the rows
    // are gone from the tables.
    EXPECT_FALSE(file_contains(fs::path(db_path().string() + "-wal"), words));
    // Another meeting is written as before.
    auto other = started(meeting("ovel-other", 77));
    auto r = append_segments_task(*other, {speech("still stored", 0, 1)});
    ASSERT_TRUE(r);
    // The delete holds for its own meeting id and does not block the store for other sessions.
    EXPECT_EQ(r->kind, Kind::Written);
}

}  // namespace
}  // namespace kesu::test
