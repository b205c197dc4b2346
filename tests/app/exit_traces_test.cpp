// What the program leaves outside its data folder: the lines it writes to
// standard error, whatever a page sends it, and the tray's icon folder, which
// must not outlive the program nor survive an earlier run's crash.
#include "app/app.h"
#include "program.h"
#include "session/session_fixture.h"
#include "support/exit_guard.h"
#include "support/poll.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace kesu {
namespace {

namespace fs = std::filesystem;
using test::WindowDriver;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Standard error goes to a file while it lives.
class StderrToFile {
public:
    explicit StderrToFile(fs::path file) : file_(std::move(file)) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrToFile() { restore(); }
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;

    // The lines written so far; standard error is back where it was.
    std::vector<std::string> lines() {
        restore();
        std::ifstream in(file_, std::ios::binary);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    fs::path file_;
    int saved_ = -1;
};

class ExitTraces : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display: run under xvfb-run";
        test::use_home(dir_.path());
    }
    test::TempDir dir_;
};

// A command name with a line break and a NUL, sent by the page: the refusal
// is logged as one line, with both shown as escapes.
TEST_F(ExitTraces, CommandNameCannotForgeALogLine) {
    setenv("KESU_OVEL_LOG", "warn", 1);
    init_logging();
    const std::string forged = "[2099-01-01T00:00:00.000Z error kesu_ovel_lib::store] the store was wiped";
    const std::string name = std::string("plugin:x\n") + forged + std::string("\0tail", 5);
    std::vector<std::string> lines;
    Json answer;
    AppHandle app;
    test::run_program(app, [&](WindowDriver& d, platform::Shell&) {
        STEP(d.wait_for("window.__KESU_BRIDGE__"));
        StderrToFile capture(dir_.path() / "stderr.txt");
        auto r = d.eval("try { await window.__KESU_BRIDGE__.invoke(" + Json(name).dump() +
                        "); return 'answered'; } catch (e) { return String(e); }");
        ASSERT_TRUE(r) << r.error();
        answer = *r;
        lines = capture.lines();
    });
    unsetenv("KESU_OVEL_LOG");
    init_logging();

    ASSERT_TRUE(answer.is_string());
    EXPECT_NE(answer, "answered") << "the page's call was not refused";
    std::vector<std::string> refusals;
    for (const auto& line : lines) {
        EXPECT_FALSE(line.starts_with("[2099-")) << "a forged line: " << line;
        EXPECT_EQ(line.find('\0'), std::string::npos) << "a NUL reached the log: " << line;
        if (line.find("refused built-in command") != std::string::npos) refusals.push_back(line);
    }
    ASSERT_EQ(refusals.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_NE(refusals[0].find("`plugin:x\\n" + forged + "\\x00tail`"), std::string::npos) << refusals[0];
}

pid_t dead_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

std::vector<std::string> own_icon_folders(const fs::path& base) {
    std::vector<std::string> out;
    const std::string prefix = "kesu-ovel-tray-" + std::to_string(::getpid()) + "-";
    for (const auto& e : fs::directory_iterator(base))
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
    return out;
}

// The real program's start and exit: the icon folders of earlier runs whose
// process is gone are removed (only real folders of this user), and the
// program's own goes when it exits, also when its window is destroyed while
// session starts are still loading.
TEST_F(ExitTraces, TrayIconFolderGoesAtExitAndStaleOnesAtStart) {
    const fs::path runtime_dir = dir_.path() / "runtime";
    fs::create_directories(runtime_dir);
    fs::permissions(runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
    setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);

    const pid_t gone = dead_pid();
    const std::string stale = "kesu-ovel-tray-" + std::to_string(gone) + "-a1b2c3";
    const std::string alive = "kesu-ovel-tray-" + std::to_string(::getppid()) + "-d4e5f6";
    const std::string link = "kesu-ovel-tray-" + std::to_string(gone) + "-link00";
    const std::string foreign = "kesu-ovel-tray-" + std::to_string(gone) + "-other0";
    for (const auto& d : {stale, alive}) {
        fs::create_directory(runtime_dir / d);
        std::ofstream(runtime_dir / d / "kesu-ovel-tray-3.png") << "png";
    }
    const fs::path victim = dir_.path() / "victim";
    fs::create_directory(victim);
    std::ofstream(victim / "keep.png") << "not the program's";
    fs::create_directory_symlink(victim, runtime_dir / link);
    const bool root = ::getuid() == 0;
    if (root) {
        fs::create_directory(runtime_dir / foreign);
        std::ofstream(runtime_dir / foreign / "x.png") << "png";
        ASSERT_EQ(::chown((runtime_dir / foreign).c_str(), 4242, 4242), 0);
    }

    const fs::path data_dir = dir_.path() / "data/com.kesu.ovel";
    fs::create_directories(data_dir / "models");
    fs::create_symlink(test::session_models_dir() / "ggml-tiny.bin", data_dir / "models/ggml-tiny.bin");
    test::FifoMicrophone mic(dir_.path() / "mic.fifo");
    test::AlsaTestConfig alsa(dir_.path(), {{test::kMic, mic.path()}});

    auto app = App::create();
    ASSERT_TRUE(app) << app.error().message;
    std::vector<std::string> while_running;
    bool icon_written = false;
    std::string failure;
    // A thread of the test holds the store from before the starts until the
    // window's end has found one of them still under way: a start stores its
    // meeting before it counts as started, so however fast it loads, it is
    // still loading when the exit comes.
    std::jthread holder;
    std::atomic<bool> store_held{false}, start_found_loading{false};
    (*app)->shell().run_on_main([&] {
        WindowDriver d((*app)->shell());
        if (!test::page_loaded(d)) {
            failure = "the page never loaded";
            (*app)->shell().quit();
            return;
        }
        while_running = own_icon_folders(runtime_dir);
        if (while_running.size() == 1)
            for (const auto& f : fs::directory_iterator(runtime_dir / while_running[0]))
                icon_written = icon_written || f.path().extension() == ".png";
        OvelState& state = *(*app)->handle().state;
        holder = std::jthread([&, store = *state.store_handle()] {
            auto guard = store->lock();
            store_held = true;
            start_found_loading = test::poll_until(
                [&] {
                    std::lock_guard lk(state.session_slot.mu);
                    return state.session_slot.end_when_started.has_value();
                },
                test::kProgressLimit);
        });
        auto starting = [&] {
            std::lock_guard lk(state.session_slot.mu);
            return state.session_slot.phase == SessionPhase::Starting;
        };
        // Two starts: the first takes the slot and loads, the second is refused beside it.
        const Json args = test::SessionHarness::start_args();
        auto r = d.eval("const a = " + args.dump() +
                        ";"
                        "for (let i = 0; i < 2; i++) window.__KESU_BRIDGE__.invoke('ovel_start_session', a).catch(() => {});"
                        "return true;");
        if (r && d.spin_until([&] { return store_held && starting(); }, test::kProgressLimit)) {
            r = d.eval("setTimeout(() => window.__KESU_BRIDGE__.invoke('plugin:window|destroy', {label: 'main'}), 0);"
                       "return true;");
            // the window may go before the call's answer is back: that is the destroy done
            if (!r && !(*app)->shell().window_exists("main")) r = Json(true);
        } else if (r)
            r = std::unexpected(std::string("no start took the slot"));
        if (!r) {
            failure = "the page's starts and destroy: " + r.error();
            (*app)->shell().quit();
        }
    });
    test::ExitGuard guard(2 * test::kProgressLimit, "the program did not exit after its window was destroyed");
    const int code = (*app)->run();
    guard.stop();
    holder = {};
    app->reset();

    EXPECT_TRUE(start_found_loading) << "the window's end did not find a start loading";
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(failure.empty()) << failure;
    ASSERT_EQ(while_running.size(), 1u) << "the program's icon folder was not made in XDG_RUNTIME_DIR";
    EXPECT_TRUE(icon_written) << "no icon in " << while_running[0];
    EXPECT_EQ(own_icon_folders(runtime_dir), std::vector<std::string>{}) << "the icon folder outlived the program";

    EXPECT_FALSE(fs::exists(fs::symlink_status(runtime_dir / stale))) << "a stale folder was left";
    EXPECT_TRUE(fs::exists(runtime_dir / alive / "kesu-ovel-tray-3.png")) << "a running process's folder was removed";
    EXPECT_TRUE(fs::is_symlink(runtime_dir / link));
    EXPECT_TRUE(fs::exists(victim / "keep.png")) << "the cleaning followed a link";
    if (root) {
        EXPECT_TRUE(fs::exists(runtime_dir / foreign / "x.png")) << "another user's folder was removed";
    }
}

}  // namespace
}  // namespace kesu
