// An objection that comes while a segment batch is being written: whichever
// reaches the store first, no row of the objected meeting survives.
#include "session_fixture.h"

#include <barrier>
#include <random>

namespace kesu {
namespace {

using test::SessionHarness;
using namespace std::chrono_literals;

// The test keeps the store's lock itself and so fixes the order: the batch queues first, the
// objection is flagged second, and only then can either of them write.
TEST(ObjectionRace, BatchWaitingForTheStoreWhenTheObjectionComesIsDropped) {
    SessionHarness h;
    session_timings().flush_period = 50ms;
    auto id = h.start();
    ASSERT_TRUE(id) << id.error();
    auto session = h.active();
    ASSERT_NE(session, nullptr);

    // Hold the store: the forwarder's next checkpoint has to wait for it.
    std::optional<SharedStore::Guard> held(h.store()->lock());
    ASSERT_TRUE(h.speak_until_segment(*id)) << "no segment";
    // A waiter seen here can only be the session's batch, because the objecting thread does not
    // exist yet.
    ASSERT_TRUE(test::wait_for_progress([&] { return h.store()->waiting() > 0; }))
        << "no tick brought the batch to the store";

    CommandResult answer;
    // The objection needs its own thread: it too has to get at the store, which this thread holds
    // until the reset below.
    std::thread objector([&] { answer = h.run("ovel_object_session", {{"sessionId", *id}}); });
    // The lock is given up only once the cut is visible, so the batch meets it whichever waiter
    // goes first. A failure must not return here, since destroying a joinable thread ends the
    // process.
    EXPECT_TRUE(test::wait_for_progress([&] { return session->cut.cut_short(); }));
    held.reset();
    objector.join();

    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), R"({"transcript":"destroyed","reason":null})");
    EXPECT_FALSE(h.listed(*id));
    EXPECT_FALSE(h.stored_bytes_contain(*id));
    for (auto& seg : h.events().payloads("ovel://transcript-segment", *id)) {
        auto text = seg["text"].get<std::string>();
        // Shorter texts could turn up in the files by chance.
        if (text.size() >= 8) {
            EXPECT_FALSE(h.stored_bytes_contain(text)) << text;
        }
    }
}

// The fixed seed repeats the same delays on each run, though the threads still interleave freely.
TEST(ObjectionRace, WritesRacingThePurgeLeaveNoRow) {
    SessionHarness h;
    std::mt19937 rng(12345);
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto link = std::make_shared<SessionPersistence>();
        link->meeting_id = "ovel-race-" + std::to_string(round);
        link->store = h.store();
        link->cut_short = std::make_shared<std::atomic<bool>>(false);
        MeetingRecord rec;
        rec.id = link->meeting_id;
        rec.title = "race";
        rec.started_at = 1;
        ASSERT_TRUE(store_meeting_and_consent_task(*link, rec, {"local-v1", 1, 2}));

        // Batch n holds rows n * 8 to n * 8 + 7, so batch 2 is rows 16 to 23 and no text repeats
        // within a round.
        auto batch = [&](int n) {
            std::vector<StoredSegment> rows;
            for (int i = 0; i < 8; ++i)
                rows.push_back({"racing-row-" + link->meeting_id + "-" + std::to_string(n * 8 + i), i * 10, i * 10 + 5,
                                SegmentKind::Speech, SegmentChannel::Self, std::nullopt});
            return rows;
        };
        // From 0 to 2999 microseconds, to let the purge land before, between or after the twenty
        // appends.
        const int delay_us = static_cast<int>(rng() % 3000);
        std::barrier go(2);
        std::thread writer([&] {
            go.arrive_and_wait();
            // Results are ignored because a stored batch and a skipped one are both right here.
            for (int n = 0; n < 20; ++n) (void)append_segments_task(*link, batch(n));
        });
        std::expected<bool, StoreError> purged = false;
        std::thread objector([&] {
            go.arrive_and_wait();
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
            // The flag goes up before the purge, so a batch arriving after the delete is skipped
            // rather than written.
            link->cut_short->store(true);
            purged = purge_objected_meeting_task(*link);
        });
        writer.join();
        objector.join();
        // This asks whether the purge returned a value, not whether that value is true.
        ASSERT_TRUE(purged) << purged.error().display();
        // After the purge nothing more is written either.
        auto late = append_segments_task(*link, batch(99));
        ASSERT_TRUE(late);
        EXPECT_EQ(late->kind, WriteOutcome::Kind::SkippedObjected);

        auto rows = load_transcript_task(h.store(), link->meeting_id);
        ASSERT_FALSE(rows) << rows->size() << " rows survived";
        EXPECT_EQ(rows.error().display(), "unknown meeting `" + link->meeting_id + "`");
    }
    auto meetings = h.run("ovel_list_meetings");
    ASSERT_TRUE(meetings) << meetings.error();
    EXPECT_EQ(meetings->dump(), "[]");
    EXPECT_FALSE(h.stored_bytes_contain("racing-row-"));
    EXPECT_FALSE(h.stored_bytes_contain("ovel-race-"));
}

}  // namespace
}  // namespace kesu
