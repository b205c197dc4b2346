// An objection cut short by a kill. A child process (this test binary again)
// runs a real session, stores some of its words, objects, and stops at a
// chosen step of the objection; the parent kills it with SIGKILL there, reopens the store the way
// the program does and looks at the raw bytes of the files while it is open.
#include "session_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace kesu {
namespace {

using test::SessionHarness;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kChildTest = "ObjectionCrashChild.StoresSpeechThenObjects";

// The child: its directory and where to stop come from the environment:
// "early" stops at the objection's first store action while the objection
// still waits for the forwarder (held inside the emit of a segment),
// "recorded" between the purge's own record and its delete, "deleted" after
// the delete.
fs::path g_child_dir;
std::string g_cut_at;
std::atomic<int> g_records{0};

void pause_here() {
    std::ofstream(g_child_dir / "paused") << "paused";
    for (;;) ::pause();  // until the parent kills the process
}

TEST(ObjectionCrashChild, StoresSpeechThenObjects) {
    const char* dir = std::getenv("KESU_CRASH_DIR");
    const char* step = std::getenv("KESU_CRASH_STEP");
    if (!dir || !step) GTEST_SKIP() << "runs only as the child of ObjectionCrash";
    // a parent killed by its time-out takes the child along, paused or not
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (const char* parent = std::getenv("KESU_CRASH_PARENT"); !parent || std::to_string(::getppid()) != parent)
        GTEST_SKIP() << "the parent is gone";
    g_child_dir = dir;
    g_cut_at = step;

    SessionHarness h({.data_dir = g_child_dir / "data"});
    session_timings().flush_period = 100ms;
    // Once armed, the next segment's emit is held until the process is killed.
    auto armed = std::make_shared<std::atomic<bool>>(false);
    test::EventHold hold_forwarder(h.app, "ovel://transcript-segment",
                                   [armed](const nlohmann::json&) { return armed->load(); });
    auto id = h.start();
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(h.speak_until_segment(*id)) << "no segment";
    CommandResult rows;
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    do {
        std::this_thread::sleep_for(20ms);
        rows = h.run("ovel_load_transcript", {{"meetingId", *id}});
        ASSERT_TRUE(rows) << rows.error();
    } while (rows->empty() && std::chrono::steady_clock::now() < deadline);
    ASSERT_FALSE(rows->empty()) << "no row was stored";
    {
        std::ofstream out(g_child_dir / "texts.part");
        out << *id << '\n';
        for (auto& r : *rows) out << r["text"].get<std::string>() << '\n';
    }
    fs::rename(g_child_dir / "texts.part", g_child_dir / "texts");

    if (g_cut_at == "early") {
        armed->store(true);
        ASSERT_TRUE(h.speak_until([&] { return hold_forwarder.held(); })) << "no further segment came";
    }
    set_purge_step_hook(+[](PurgeStep s, std::string_view) {
        const int n = s == PurgeStep::Recorded ? ++g_records : 0;
        if ((g_cut_at == "early" && n == 1) || (g_cut_at == "recorded" && n == 2) ||
            (g_cut_at == "deleted" && s == PurgeStep::Deleted))
            pause_here();
    });
    std::ofstream(g_child_dir / "objecting") << "objecting";
    (void)h.run("ovel_object_session", {{"sessionId", *id}});
    ADD_FAILURE() << "the purge did not stop at the hook";
}

// The child process; killed and reaped whatever way the test ends.
struct Child {
    pid_t pid = -1;
    fs::path log;

    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { kill(); }

    bool exited(int& status) {
        if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) pid = -1;
        return pid <= 0;
    }
    // SIGKILL and reap; the wait status.
    int kill() {
        int status = 0;
        if (pid <= 0) return status;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }
};

void spawn_child(Child& c, const fs::path& dir, std::string_view step) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view v(*e);
        if (!v.starts_with("TMPDIR=") && !v.starts_with("KESU_CRASH_")) env.emplace_back(v);
    }
    env.push_back("KESU_CRASH_DIR=" + dir.string());
    env.push_back("KESU_CRASH_STEP=" + std::string(step));
    env.push_back("KESU_CRASH_PARENT=" + std::to_string(::getpid()));
    env.push_back("TMPDIR=" + (dir / "tmp").string());  // the child's temporary files die with the test
    fs::create_directories(dir / "tmp");
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);

    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string filter = std::string("--gtest_filter=") + kChildTest;
    char* argv[] = {exe.data(), filter.data(), nullptr};

    c.log = dir / "child.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, c.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&c.pid, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class ObjectionCrash : public testing::TestWithParam<std::string> {};

TEST_P(ObjectionCrash, NextOpenFinishesThePurge) {
    test::TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path db = transcript_db_path(data);
    Child child;
    spawn_child(child, dir.path(), GetParam());
    ASSERT_GT(child.pid, 0) << "could not start the child";

    // Wait, generously, for the child to stop at its step. Once it objects,
    // the objection's first store action is due at once, whatever it waits for.
    bool paused = false;
    int status = 0;
    std::optional<std::chrono::steady_clock::time_point> objecting;
    for (const auto until = std::chrono::steady_clock::now() + test::kSpeakLimit;
         !paused && !child.exited(status) && std::chrono::steady_clock::now() < until;) {
        paused = fs::exists(dir.path() / "paused");
        if (!objecting && fs::exists(dir.path() / "objecting")) objecting = std::chrono::steady_clock::now();
        if (objecting && std::chrono::steady_clock::now() - *objecting > 120s) break;
        if (!paused) std::this_thread::sleep_for(50ms);
    }
    if (!paused) {
        child.kill();
        FAIL() << "the child did not reach its step" << (objecting ? " after it objected" : "") << "; its output:\n"
               << test::read_file(child.log);
    }
    const auto texts = lines_of(test::read_file(dir.path() / "texts"));
    ASSERT_GE(texts.size(), 2u);
    const std::string id = texts[0];

    auto disk = [&] {
        std::string all;
        for (const auto& p : {db, fs::path(db.string() + "-wal"), fs::path(db.string() + "-shm")})
            if (fs::exists(p)) all += test::read_file(p);
        return all;
    };
    // The id and the texts long enough not to turn up by chance (the
    // generated model speaks six-letter words) are on disk at the kill.
    std::vector<std::string> distinctive{id};
    for (std::size_t i = 1; i < texts.size(); ++i)
        if (texts[i].size() >= 5) distinctive.push_back(texts[i]);
    ASSERT_GE(distinctive.size(), 2u) << "the random-weight model stored no text to look for: "
                                      << test::read_file(dir.path() / "texts");
    {
        const std::string bytes = disk();
        for (const auto& t : distinctive) ASSERT_NE(bytes.find(t), std::string::npos) << "not on disk: " << t;
    }
    status = child.kill();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended on its own: " << status;

    test::LogCapture logs({"kesu_ovel_lib::store::transcript_store"});
    auto store = open_transcript_store(data);
    ASSERT_TRUE(store) << store.error().display();

    // While this store is open, no byte of the session is left.
    const std::string bytes = disk();
    for (const auto& t : distinctive) EXPECT_EQ(bytes.find(t), std::string::npos) << "still on disk: " << t;
    EXPECT_EQ(fs::file_size(db.string() + "-wal"), 0u);

    auto finished = logs.matching("store: finished the purge of meeting " + id + " that an exit had interrupted");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].level, spdlog::level::warn);

    auto list = list_meetings_task(*store);
    ASSERT_TRUE(list) << list.error().display();
    EXPECT_TRUE(std::ranges::none_of(*list, [&](const MeetingSummary& m) { return m.id == id; }));
    auto load = load_transcript_task(*store, id);
    ASSERT_FALSE(load);
    EXPECT_EQ(load.error().display(), "unknown meeting `" + id + "`");
}

INSTANTIATE_TEST_SUITE_P(Kills, ObjectionCrash, testing::Values("early", "recorded", "deleted"), [](const auto& info) {
    return info.param == "early" ? "WhileTheObjectionWaits" : info.param == "recorded" ? "BeforeTheDelete" : "AfterTheDelete";
});

}  // namespace
}  // namespace kesu
