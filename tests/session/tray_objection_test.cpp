// The tray's objection: announced at once, then honored through the same
// objection as the command, and only ever for the session the tray depicts.
#include "session_fixture.h"

namespace kesu {
namespace {

using test::Json;
using test::SessionHarness;
using namespace std::chrono_literals;

// Expected payloads are compared as dumped text, so all four keys must be there: a phase without a
// transcript or a reason carries null, not a missing key.
std::string tray_event(const std::string& id, const std::string& phase, Json transcript, Json reason) {
    Json j;
    j["sessionId"] = id;
    j["phase"] = phase;
    j["transcript"] = std::move(transcript);
    j["reason"] = std::move(reason);
    return j.dump();
}

// Gives the position of the first matching event in the shared record, or -1 when none matches.
// The name is tested first, so the field is looked up only in payloads of that event.
std::ptrdiff_t index_of(const std::vector<test::Event>& ev, const std::string& name, const std::string& field,
                        const std::string& value) {
    auto it = std::ranges::find_if(ev, [&](const test::Event& e) { return e.name == name && e.payload[field] == value; });
    return it == ev.end() ? -1 : it - ev.begin();
}

TEST(TrayObjection, ObjectsToTheDepictedSession) {
    SessionHarness h;
    auto id = h.start();
    ASSERT_TRUE(id) << id.error();
    // The "running" event reached the tray through the program's listener.
    ASSERT_EQ(depicted_session(*h.app.tray), *id);

    request_tray_objection(h.app);
    auto requested = h.events().payloads("ovel://tray-object", *id);
    ASSERT_EQ(requested.size(), 1u) << "\"requested\" must be sent before the request returns";
    EXPECT_EQ(requested[0].dump(), tray_event(*id, "requested", nullptr, nullptr));

    // Waits for the second event of this session, since the honoring comes after the request has
    // returned.
    ASSERT_TRUE(h.events().wait_for("ovel://tray-object", *id, 2));
    auto tray = h.events().payloads("ovel://tray-object", *id);
    EXPECT_EQ(tray.back().dump(), tray_event(*id, "honored", "destroyed", nullptr));
    auto ev = h.events().all();
    // The record holds events of different names in one sequence, so positions show the order:
    // requested, then the session stopped, then honored.
    EXPECT_LT(index_of(ev, "ovel://tray-object", "phase", "requested"), index_of(ev, "ovel://session-state", "state", "stopped"));
    EXPECT_LT(index_of(ev, "ovel://session-state", "state", "stopped"), index_of(ev, "ovel://tray-object", "phase", "honored"));
    EXPECT_EQ(h.active(), nullptr);
    EXPECT_FALSE(h.listed(*id));
    EXPECT_FALSE(depicted_session(*h.app.tray));

    // Nothing depicted any more: a further click does nothing.
    const auto before = h.events().size();
    request_tray_objection(h.app);
    // Tasks are finished before counting again, so an event from work that the click had queued
    // would still be seen.
    h.finish_tasks();
    EXPECT_EQ(h.events().size(), before);
}

TEST(TrayObjection, RefusedWhenAnotherSessionIsInTheSlot) {
    SessionHarness h;
    auto id = h.start();
    ASSERT_TRUE(id) << id.error();
    const std::string depicted = "ovel-1-999";
    // Points the tray at an id that the slot does not hold. The objection must follow the depicted
    // id and must not fall back to the running session.
    h.app.tray->set_depicted_session_id(depicted);

    request_tray_objection(h.app);
    ASSERT_TRUE(h.events().wait_for("ovel://tray-object", depicted, 2));
    auto tray = h.events().payloads("ovel://tray-object", depicted);
    EXPECT_EQ(tray[0].dump(), tray_event(depicted, "requested", nullptr, nullptr));
    EXPECT_EQ(tray[1].dump(), tray_event(depicted, "refused", nullptr, "unknown session `ovel-1-999`"));

    // The session in the slot is untouched: running, stored, still stoppable.
    auto active = h.active();
    ASSERT_NE(active, nullptr);
    EXPECT_EQ(active->session_id, *id);
    EXPECT_NE(active->capture, nullptr);
    EXPECT_FALSE(active->cut.cut_short());
    // A lone "running" shows that the refusal sent no state change for the real session.
    EXPECT_EQ(h.events().states(*id), std::vector<std::string>{"running"});
    EXPECT_TRUE(h.listed(*id));
    auto stop = h.run("ovel_stop_session", {{"sessionId", *id}});
    ASSERT_TRUE(stop) << stop.error();
    // An ordinary stop keeps the meeting listed, unlike the honored objection above, after which
    // it is gone.
    EXPECT_TRUE(h.listed(*id));
}

TEST(TrayObjection, RefusedWithAnEmptySlot) {
    SessionHarness h;
    // No session is started here, so the refusal gives the empty slot as its reason and not an
    // unknown id.
    h.app.tray->set_depicted_session_id("ovel-1-7");
    request_tray_objection(h.app);
    ASSERT_TRUE(h.events().wait_for("ovel://tray-object", "ovel-1-7", 2));
    EXPECT_EQ(h.events().payloads("ovel://tray-object", "ovel-1-7")[1].dump(),
              tray_event("ovel-1-7", "refused", nullptr, "no session is running"));
}

}  // namespace
}  // namespace kesu
