// Refusals of the session commands through the real dispatcher: argument
// decoding, consent, model and slot checks. None of them may start anything
// or send an event.
#include "session/session_fixture.h"

#include <gmock/gmock.h>

namespace kesu {
namespace {

using test::SessionHarness;
using testing::StartsWith;

// Copies the harness's start arguments and hands `edit` only the inner object under `args`. The
// outer key stays, so a case built this way gets past the "missing required key args" answer and
// is refused for the field it changed.
nlohmann::json args_with(const std::function<void(nlohmann::json&)>& edit) {
    auto a = SessionHarness::start_args();
    edit(a["args"]);
    return a;
}

// Replaces the whole consent object, so nothing of the harness's own consent is left. The default
// version is one the check accepts, which lets the time cases get past it to the check they are
// about.
nlohmann::json consent_at(std::uint64_t shown, std::uint64_t ack, std::string version = "local-v1") {
    return args_with([&](nlohmann::json& a) {
        a["consent"] = {{"announceVersion", version}, {"announceShownAtMs", shown}, {"acknowledgedAtMs", ack}};
    });
}

TEST(SessionCommandRefusals, ChangeNothingAndSendNoEvent) {
    SessionHarness h;
    // One reading serves the whole table, while the commands run later: a time ahead of `now`
    // comes nearer and an old one ages as the loop goes on. The offsets leave room for that.
    const std::uint64_t now = test::wall_ms();
    const std::string start = "ovel_start_session";
    const std::string prefix = "invalid args `args` for command `ovel_start_session`: ";
    const std::string unknown_model = display_model_error(ModelError::unknown_model("nosuch"));
    // Works on its own copy. A model that does not exist keeps a case with acceptable consent from
    // ever starting a session, and its error shows that the consent checks were passed.
    auto unknown_model_with = [](nlohmann::json a) {
        a["args"]["modelId"] = "nosuch";
        return a;
    };
    struct Case {
        std::string cmd;
        nlohmann::json args;
        std::string error;
    };
    // The cases also fix the order of the checks. With `systemAudio` and `consent` both gone, only
    // `systemAudio` is named. A shown time of 0 decodes as a number, so it is the consent check
    // that reports it as missing. The stale case is shown 900 s and acknowledged 660 s ago, in the
    // right order, so age alone can refuse it.
    const std::vector<Case> cases = {
        {start, nlohmann::json::object(), "command ovel_start_session missing required key args"},
        {start, {{"args", "x"}}, prefix + "invalid type: string \"x\", expected struct StartSessionArgs"},
        {start, args_with([](auto& a) { a.erase("modelId"); }), prefix + "missing field `modelId`"},
        {start, args_with([](auto& a) { a.erase("systemAudio"); a.erase("consent"); }),
         prefix + "missing field `systemAudio`"},
        {start, args_with([](auto& a) { a["consent"].erase("acknowledgedAtMs"); }),
         prefix + "missing field `acknowledgedAtMs`"},
        {start, args_with([](auto& a) { a["systemAudio"] = 1; }),
         prefix + "invalid type: integer `1`, expected a boolean"},
        {start, args_with([](auto& a) { a["consent"]["announceShownAtMs"] = -1; }),
         prefix + "invalid value: integer `-1`, expected u64"},
        // Consent, checked before anything is started.
        {start, consent_at(now - 1000, now - 500, "local-v0"), "consent rejected: unknown announceVersion 'local-v0'"},
        {start, consent_at(now - 1000, now - 500, " "), "consent rejected: announceVersion must not be empty"},
        {start, consent_at(0, now), "consent rejected: announceShownAtMs is missing"},
        {start, consent_at(now - 1000, now - 2000), "consent rejected: acknowledgement precedes the announcement"},
        // Each stays on its side of the limits for minutes after `now` was
        // read, however slowly the commands before it ran (the exact
        // boundaries are in the consent table).
        {start, consent_at(now, now + 600000), "consent rejected: acknowledgement is in the future"},
        {start, consent_at(now - 900000, now - 660000),
         "consent rejected: acknowledgement is stale — show the announcement again"},
        // Inside both limits: consent passes and the model check refuses.
        {start, unknown_model_with(consent_at(now, now + 110000)), unknown_model},
        {start, unknown_model_with(consent_at(now - 400000, now - 300000)), unknown_model},
        {start, args_with([](auto& a) { a["modelId"] = "base"; }),
         "model `base` is not downloaded — download it before starting a session"},
        // Stop and objection.
        {"ovel_stop_session", nlohmann::json::object(), "command ovel_stop_session missing required key sessionId"},
        {"ovel_object_session", {{"id", "x"}}, "command ovel_object_session missing required key sessionId"},
        {"ovel_stop_session", {{"sessionId", "ovel-1-0"}}, "no active capture session"},
        {"ovel_object_session", {{"sessionId", "ovel-1-0"}}, "no active capture session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd + " " + c.args.dump());
        auto r = h.run(c.cmd, c.args);
        // The message is built only when the assertion fails, which is when `r` holds a value, so
        // `r->dump()` is not reached for an error.
        ASSERT_FALSE(r) << r->dump();
        EXPECT_EQ(r.error(), c.error);
        // Asked after each command, because all cases share one harness: the "no active capture
        // session" answers further down the table need every earlier refusal to have left no
        // session.
        EXPECT_EQ(h.active(), nullptr);
    }
    // Kept out of the table because only the start of the text is compared here. `cmd` is a
    // `std::string` so that the literals can be joined to it.
    for (const std::string cmd : {"ovel_stop_session", "ovel_object_session"}) {
        auto r = h.run(cmd, {{"sessionId", 5}});
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error(), StartsWith("invalid args `sessionId` for command `" + cmd + "`: invalid type"));
    }
    // Counted once at the end, which covers the table and the loop after it.
    EXPECT_EQ(h.events().size(), 0u);
    auto meetings = h.run("ovel_list_meetings");
    ASSERT_TRUE(meetings) << meetings.error();
    EXPECT_EQ(meetings->dump(), "[]");
}

TEST(SessionCommandRefusals, MeetingCommandsWithoutAStoreSayWhy) {
    SessionHarness h({.open_store = false});
    const std::string why =
        "saved meetings are not available — the local store could not be opened: database error: unable to open "
        "database file";
    // The two commands that take a meeting id are given one, so the store, not argument decoding,
    // is what refuses. All three must answer with the same text.
    for (const auto& [cmd, args] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"ovel_list_meetings", nlohmann::json::object()},
             {"ovel_load_transcript", {{"meetingId", "ovel-1-0"}}},
             {"ovel_purge_meeting", {{"meetingId", "ovel-1-0"}}}}) {
        auto r = h.run(cmd, args);
        ASSERT_FALSE(r) << cmd;
        EXPECT_EQ(r.error(), why) << cmd;
    }
}

}  // namespace
}  // namespace kesu
