// The forwarder on its own, fed segments by hand into a real store: rows wait
// for a tick until eight are queued, and the eighth stores all of them at once.
// No tick comes during the test.
#include "session_fixture.h"

#include "session/internal.h"

namespace kesu {
namespace {

using test::SessionHarness;
using namespace std::chrono_literals;

TEST(SegmentForwarding, TheEighthQueuedSegmentIsCheckpointedAtOnce) {
    SessionHarness h;
    session_timings().flush_period = test::kNever;
    const std::string id = "ovel-forwarding-0";
    auto link = std::make_shared<SessionPersistence>();
    link->meeting_id = id;
    link->store = h.store();
    SessionCut cut;
    cut.share_with(*link);
    MeetingRecord rec;
    rec.id = id;
    rec.title = "forwarding";
    rec.started_at = 1;
    ASSERT_TRUE(store_meeting_and_consent_task(*link, rec, {"local-v1", 1, 2}));

    // Held in the emit of the eighth: the forwarder has done all it does with
    // the first seven and not yet queued the eighth.
    test::EventHold eighth(h.app, "ovel://transcript-segment",
                           [](const nlohmann::json& p) { return p["text"] == "segment 7"; });
    auto [tx, rx] = make_channel<SttSegment>();
    session_detail::ForwardArgs fa{h.app,
                                   id,
                                   cut,
                                   std::make_shared<LiveTranscript>(),
                                   std::make_shared<Receiver<SttSegment>>(std::move(rx)),
                                   link,
                                   std::make_shared<SavedCopy>(std::nullopt)};
    auto forwarder = SessionTask::prepare("test-fwd");
    forwarder->run([fa](std::stop_token st) { session_detail::forward_transcript(fa, st); });
    auto stored = [&] {
        auto rows = load_transcript_task(h.store(), id);
        return rows ? rows->size() : std::size_t{999};
    };
    auto send = [&](int i) {
        ASSERT_TRUE(tx.send(SttSegment{"segment " + std::to_string(i), std::uint64_t(i) * 1000,
                                       std::uint64_t(i) * 1000 + 500, false}));
    };

    for (int i = 0; i < 8; ++i) send(i);
    ASSERT_TRUE(eighth.wait_held());
    EXPECT_EQ(h.events().payloads("ovel://transcript-segment", id).size(), 7u);
    EXPECT_EQ(stored(), 0u) << "rows were stored before eight were queued";

    eighth.release();
    ASSERT_TRUE(test::eventually([&] { return stored() == 8u; })) << stored() << " rows stored";
    EXPECT_FALSE(forwarder->wait_for(0ms)) << "the forwarder ended";

    tx.reset();  // the stream ends: the forwarder ends with nothing left to store
    EXPECT_EQ(forwarder->wait(), SessionTask::End::Finished);
    auto rows = load_transcript_task(h.store(), id);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ((*rows)[i].text, "segment " + std::to_string(i));
}

}  // namespace
}  // namespace kesu
