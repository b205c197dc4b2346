// The real program in-process under a virtual X server: the window is
// destroyed while a session is transcribing. The program must end the
// session as that teardown does (meeting kept, closed incomplete), abort the
// transcription, join every thread it started, and return 0.
#include "app/app.h"
#include "program.h"
#include "ipc/commands.h"
#include "platform/log.h"
#include "session/session_fixture.h"
#include "store/transcript_store.h"
#include "support/exit_guard.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kesu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Names of this process's threads that belong to a session.
std::vector<std::string> session_threads() {
    std::vector<std::string> out;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        std::getline(in, name);
        if (name.starts_with("kesu-ovel-stt") || name.starts_with("kesu-capture") || name.starts_with("kesu-ovel-fwd") ||
            name.starts_with("kesu-ovel-watch"))
            out.push_back(name);
    }
    return out;
}

TEST(Shutdown, WindowDestroyedWhileTranscribingEndsTheSessionAndExitsWithZero) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display: run under xvfb-run";
    test::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    setenv("LC_ALL", "en_US.UTF-8", 1);
    const fs::path data_dir = home.path() / "data/com.kesu.ovel";
    fs::create_directories(data_dir / "models");
    write_whisper_model(data_dir / "models/ggml-tiny.bin", test::WhisperModelShape::tiny_sized(), 11);
    test::TempDir audio;
    test::FifoMicrophone mic(audio.path() / "mic.fifo");
    test::AlsaTestConfig alsa(audio.path(), {{test::kMic, mic.path()}});

    init_logging();
    auto app = App::create();
    ASSERT_TRUE(app) << app.error().message;
    AppHandle& handle = (*app)->handle();

    std::string session_id;
    std::string failure;
    std::atomic<bool> destroyed{false};
    std::jthread driver;
    // The worker parks on each window it has taken until it is told to stop:
    // a window of speech is still pending when the window goes, however fast
    // the machine transcribes.
    test::TranscriptionGate gate;
    // Runs once the loop is up (setup has run) and the page has loaded: start,
    // speak, and destroy the window while a window of speech is being
    // transcribed.
    (*app)->shell().run_on_main([&] {
        {
            test::WindowDriver d((*app)->shell());
            if (!test::page_loaded(d)) failure = "the page never loaded";
        }
        driver = std::jthread([&] {
            auto& shell = (*app)->shell();
            auto destroy_window = [&] {
                shell.run_on_main([] {
                    // The program's window, as the user closing it would destroy it.
                    GList* windows = gtk_window_list_toplevels();
                    for (GList* w = windows; w; w = w->next) {
                        if (!GTK_IS_WINDOW(w->data)) continue;
                        const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
                        if (title && std::string_view(title) == "Kesu Meetings") gtk_widget_destroy(GTK_WIDGET(w->data));
                    }
                    g_list_free(windows);
                });
                destroyed = true;
            };
            if (!failure.empty()) return destroy_window();
            // A page load ends a live session (as a reload does): a start
            // that raced the page's load is started again.
            const auto until = std::chrono::steady_clock::now() + test::kProgressLimit;
            bool transcribing = false;
            while (!transcribing && std::chrono::steady_clock::now() < until) {
                auto r = run_command(handle, "ovel_start_session", test::SessionHarness::start_args());
                if (!r) {
                    failure = "start refused: " + r.error();
                    std::this_thread::sleep_for(100ms);
                    continue;
                }
                failure.clear();
                session_id = (*r)["sessionId"].get<std::string>();
                const int parked = test::TranscriptionGate::windows();
                mic.play(test::spoken_sentence());
                while (std::chrono::steady_clock::now() < until) {
                    std::shared_ptr<ActiveSession> s;
                    {
                        std::lock_guard lk(handle.state->session_slot.mu);
                        s = handle.state->session_slot.active;
                    }
                    if (!s || s->session_id != session_id) break;  // ended by the page load
                    if (test::TranscriptionGate::windows() > parked) {
                        transcribing = true;
                        break;
                    }
                    std::this_thread::sleep_for(5ms);
                }
            }
            if (!transcribing && failure.empty()) failure = "no window of speech reached transcription";
            destroy_window();
        });
    });

    test::ExitGuard guard(2 * test::kProgressLimit, "the program did not exit after its window was destroyed");
    const int code = (*app)->run();
    guard.stop();
    driver = {};

    EXPECT_EQ(code, 0);
    ASSERT_TRUE(failure.empty()) << failure;
    ASSERT_TRUE(destroyed.load());
    // Nothing a session started is still running once run() has returned.
    EXPECT_EQ(session_threads(), std::vector<std::string>{});

    auto store = open_transcript_store(data_dir);
    ASSERT_TRUE(store) << store.error().display();
    auto meetings = list_meetings_task(*store);
    ASSERT_TRUE(meetings) << meetings.error().display();
    // Every meeting (a start that raced the page load made one too) is kept
    // and closed as incomplete; the last one is the one the window's end cut short.
    auto last = std::ranges::find(*meetings, session_id, &MeetingSummary::id);
    ASSERT_NE(last, meetings->end());
    for (const auto& m : *meetings) {
        SCOPED_TRACE(m.id);
        EXPECT_TRUE(m.ended_at.has_value()) << "the kept meeting was not closed";
        EXPECT_FALSE(m.complete);
    }
}

}  // namespace
}  // namespace kesu
