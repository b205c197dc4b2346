// A store that stops taking writes in the middle of a session: the disk
// fills up, or the database files turn immutable. The session says at once
// that its saved copy is short, the stop answer says it again with the
// store's reason, and the stored meeting stays incomplete.
#include "session_fixture.h"
#include "support/log_capture.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kesu {
namespace {

using test::Json;
using test::SessionHarness;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A small tmpfs mounted for one test.
class SmallTmpfs {
public:
    SmallTmpfs() {
        if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=2m,mode=0700") == 0) mounted_ = true;
        else refusal_ = std::strerror(errno);
    }
    ~SmallTmpfs() {
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& refusal() const { return refusal_; }
    const fs::path& path() const { return dir_.path(); }

    // Writes a file until the file system has no block left.
    void fill() {
        filler_ = path() / "filler";
        int fd = ::open(filler_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        std::vector<char> chunk(65536, 'f');
        for (std::size_t size = chunk.size(); size > 0; size /= 2)
            while (::write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
            }
        ::close(fd);
    }
    void free_space() { fs::remove(filler_); }

private:
    test::TempDir dir_;
    bool mounted_ = false;
    std::string refusal_;
    fs::path filler_;
};

// chattr +i on some files for as long as it lives.
class Immutable {
public:
    explicit Immutable(std::vector<fs::path> files) : files_(std::move(files)) {
        for (const auto& f : files_) {
            if (flags(f, "+i") != 0) {
                refusal_ = "chattr +i " + f.string() + " was refused";
                return;
            }
            done_.push_back(f);
        }
    }
    ~Immutable() {
        for (const auto& f : done_) flags(f, "-i");
    }
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;

    const std::optional<std::string>& refusal() const { return refusal_; }

private:
    static int flags(const fs::path& f, const char* change) {
        return std::system(("chattr " + std::string(change) + " '" + f.string() + "' 2>/dev/null").c_str());
    }
    std::vector<fs::path> files_;
    std::vector<fs::path> done_;
    std::optional<std::string> refusal_;
};

// Starts a saved session, lets `break_store` take the store's writes away,
// speaks, stops, and checks what the user is told.
void expect_short_copy_reported(SessionHarness& h, const std::function<void()>& break_store,
                                const std::string& store_reason) {
    session_timings().flush_period = 100ms;
    session_timings().drain_tick = 100ms;
    auto id = h.start();
    ASSERT_TRUE(id) << id.error();
    ASSERT_EQ(h.last_start()["persistenceAvailable"], true) << h.last_start().dump();

    break_store();
    if (testing::Test::HasFatalFailure() || testing::Test::IsSkipped()) return;
    ASSERT_TRUE(h.speak_until_segment(*id)) << "no segment";
    ASSERT_TRUE(h.events().wait_for("ovel://persistence", *id, 1, 300s)) << "the failed batch was not announced";

    auto stopped = h.run("ovel_stop_session", {{"sessionId", *id}});
    ASSERT_TRUE(stopped) << stopped.error();

    // One event, at the first failure, with the store's own text.
    auto warnings = h.events().payloads("ovel://persistence");
    ASSERT_EQ(warnings.size(), 1u);
    Json expected;
    expected["sessionId"] = *id;
    expected["persistenceError"] = store_reason;
    EXPECT_EQ(warnings[0].dump(), expected.dump());

    // The answer keeps its transcript and its verdict on it, and says the saved copy is short.
    EXPECT_EQ(test::keys_of(*stopped),
              (std::vector<std::string>{"segments", "complete", "persisted", "persistenceError"}));
    const auto speech = std::ranges::count_if((*stopped)["segments"], [](const Json& seg) { return seg["kind"] == "speech"; });
    EXPECT_EQ(static_cast<std::size_t>(speech), h.events().payloads("ovel://transcript-segment", *id).size());
    EXPECT_EQ((*stopped)["persisted"], false);
    EXPECT_EQ((*stopped)["persistenceError"], store_reason);

    // The stored meeting is listed as incomplete, with none of the lost rows.
    auto entry = h.listed(*id);
    ASSERT_TRUE(entry);
    EXPECT_EQ((*entry)["complete"], false);
    EXPECT_TRUE((*entry)["endedAtMs"].is_null()) << "the closing write cannot have reached a store that takes none";
    EXPECT_EQ((*entry)["segmentCount"], 0);
}

TEST(SessionSavedCopy, DiskFillingUpMidSessionIsReported) {
    SmallTmpfs disk;
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.refusal();
    SessionHarness h({.data_dir = disk.path()});
    expect_short_copy_reported(h, [&] { disk.fill(); }, "database error: database or disk is full");
    disk.free_space();
    // With room again, the store takes writes: the failure was the disk's.
    auto rows = h.run("ovel_list_meetings");
    ASSERT_TRUE(rows) << rows.error();
}

TEST(SessionSavedCopy, DatabaseTurningImmutableMidSessionIsReported) {
    SessionHarness h;
    std::optional<Immutable> frozen;
    expect_short_copy_reported(
        h,
        [&] {
            frozen.emplace(std::vector<fs::path>{h.db_path(), fs::path(h.db_path().string() + "-wal")});
            if (frozen->refusal()) GTEST_SKIP() << *frozen->refusal() << " (needs a file system with the immutable "
                                                                          "flag and CAP_LINUX_IMMUTABLE)";
        },
        "database error: disk I/O error");
}

// A reload ends the session without a stop answer: the kept meeting's failing
// close is the news, announced the same way.
TEST(SessionSavedCopy, KeptCloseFailingAtAReloadIsReported) {
    SessionHarness h;
    auto id = h.start();
    ASSERT_TRUE(id) << id.error();
    ASSERT_EQ(h.last_start()["persistenceAvailable"], true) << h.last_start().dump();
    Immutable frozen({h.db_path(), fs::path(h.db_path().string() + "-wal")});
    if (frozen.refusal())
        GTEST_SKIP() << *frozen.refusal() << " (needs a file system with the immutable flag and CAP_LINUX_IMMUTABLE)";

    handle_page_load(h.app);
    ASSERT_TRUE(h.events().wait_state(*id, "stopped"));
    auto warnings = h.events().payloads("ovel://persistence");
    ASSERT_EQ(warnings.size(), 1u);
    Json expected;
    expected["sessionId"] = *id;
    expected["persistenceError"] = "database error: disk I/O error";
    EXPECT_EQ(warnings[0].dump(), expected.dump());

    auto entry = h.listed(*id);
    ASSERT_TRUE(entry);
    EXPECT_EQ((*entry)["complete"], false);
    EXPECT_TRUE((*entry)["endedAtMs"].is_null());
}


// The user deletes the meeting of the session that is still recording it.
// The session goes on (more speech, a checkpoint), then ends by a stop or by
// the window going: nothing of the meeting comes back, the file holds none of
// its words, and the session says its saved copy is gone.
enum class End { Stop, WindowDestroyed };

class SessionDeletedMeeting : public testing::TestWithParam<End> {};

TEST_P(SessionDeletedMeeting, StaysDeletedAndTheSessionSaysSo) {
    SessionHarness h;
    session_timings().flush_period = 100ms;
    session_timings().drain_tick = 100ms;
    test::LogCapture logs("kesu_ovel_lib::commands");
    auto id = h.start();
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(h.speak_until_segment(*id)) << "no segment";
    ASSERT_TRUE(test::eventually([&] {
        auto entry = h.listed(*id);
        return entry && (*entry)["segmentCount"] != 0;
    })) << "no segment reached the store";

    auto purged = h.run("ovel_purge_meeting", {{"meetingId", *id}});
    ASSERT_TRUE(purged) << purged.error();
    EXPECT_EQ(purged->dump(), R"({"existed":true,"bytesDestroyed":true,"residueReason":null})");
    Json gone;
    gone["sessionId"] = *id;
    gone["persistenceError"] = std::string(kMeetingDeletedText);
    auto warnings = h.events().payloads("ovel://persistence", *id);
    ASSERT_EQ(warnings.size(), 1u) << "the delete was not announced at once";
    EXPECT_EQ(warnings[0].dump(), gone.dump());

    // More speech, and a checkpoint that finds the meeting deleted.
    const auto before = h.events().payloads("ovel://transcript-segment", *id).size();
    ASSERT_TRUE(h.speak_until_segment(*id, before + 1)) << "no segment after the delete";
    const std::string dropped = "transcript segment(s) dropped — the meeting was deleted";
    ASSERT_TRUE(test::eventually([&] { return !logs.matching(dropped).empty(); })) << "no checkpoint after the delete";

    if (GetParam() == End::Stop) {
        auto stopped = h.run("ovel_stop_session", {{"sessionId", *id}});
        ASSERT_TRUE(stopped) << stopped.error();
        EXPECT_EQ((*stopped)["persisted"], false);
        EXPECT_EQ((*stopped)["persistenceError"], std::string(kMeetingDeletedText));
        EXPECT_GT((*stopped)["segments"].size(), before) << "the live transcript is still the session's";
    } else {
        handle_window_event(h.app, "main", platform::WindowEventKind::Destroyed);
        ASSERT_TRUE(h.events().wait_state(*id, "stopped"));
    }
    EXPECT_EQ(h.events().payloads("ovel://persistence", *id).size(), 1u);
    EXPECT_FALSE(h.listed(*id)) << "the deleted meeting is listed again";
    auto rows = h.run("ovel_load_transcript", {{"meetingId", *id}});
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error(), "unknown meeting `" + *id + "`");
    EXPECT_FALSE(h.stored_bytes_contain(*id));
    for (auto& seg : h.events().payloads("ovel://transcript-segment", *id)) {
        const auto text = seg["text"].get<std::string>();
        if (text.size() >= 8) {
            EXPECT_FALSE(h.stored_bytes_contain(text)) << text;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, SessionDeletedMeeting, testing::Values(End::Stop, End::WindowDestroyed),
                         [](const auto& info) { return info.param == End::Stop ? "Stop" : "WindowDestroyed"; });

}  // namespace
}  // namespace kesu
