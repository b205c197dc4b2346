// Start-up of the window: from the start of a fresh process to an
// interactive setup view (model and device lists shown, Start enabled), over
// cold starts of the real program under the X display in DISPLAY. Then, in one
// program over a store of 500 meetings: the list painted after a page load,
// and a two-hour meeting (2,400 rows) opened, from the click to its rows
// painted.
//   bench_window_bench [runs=5]
#include "ipc/commands.h"
#include "support/alsa_fixture.h"
#include "support/program_window.h"
#include "support/stored_meetings.h"
#include "stats.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

// Handed to posix_spawn as it stands, so each child inherits the HOME and XDG paths and DISPLAY as
// main has set or checked them.
extern char** environ;

namespace {

// CLOCK_MONOTONIC counts from one origin for all processes, so the child may subtract a reading
// its parent took before the spawn.
std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The child: the program in-process; prints the milliseconds since `t0`.
int child(std::int64_t t0) {
    kesu::AppHandle app;
    // Stays -1 when the view never gets ready or the window fails to run; the check after the run
    // turns that into exit status 1.
    double ms = -1;
    auto r = kesu::test::run_program_window(app, [&](kesu::test::WindowDriver& d) {
        auto ready = d.wait_for("document.querySelectorAll('[role=radio]').length > 0 && "
                                "!__kesuTest.find('button', 'Start session').disabled && "
                                "document.body.textContent.includes('Installation ID')");
        // Read inside the driver callback, so closing the window afterwards does not count.
        if (ready) ms = static_cast<double>(monotonic_ns() - t0) / 1e6;
        else std::fprintf(stderr, "%s\n", ready.error().c_str());
    });
    if (!r) std::fprintf(stderr, "%s\n", r.error().c_str());
    if (ms < 0) return 1;
    // The parent parses this from the pipe on stdout; errors go to stderr so that they do not mix
    // with it.
    std::printf("%.1f\n", ms);
    return 0;
}

using kesu::bench::median;

// Milliseconds from `start` (run in the page) until `done` holds and a frame was painted.
double page_ms(kesu::test::WindowDriver& d, const std::string& start, const std::string& done) {
    // `start` and `done` are pasted into one async script, so both ends are timed by the page's
    // own clock. The condition is polled about every millisecond. The first animation callback
    // runs before a paint, the nested one in the frame after, so by then the rows have been
    // through one.
    auto r = d.eval("const t0 = performance.now();" + start +
                    "while (!(" + done + ")) await new Promise((r) => setTimeout(r, 1));"
                    "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                    "return performance.now() - t0;",
                    std::chrono::minutes(5));
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        // No duration is negative, so past_meetings can search its results for -1 to find a failed
        // run.
        return -1;
    }
    return r->get<double>();
}

int past_meetings(const std::filesystem::path& data_dir, int runs) {
    constexpr std::int64_t t0 = 1'765'817'160'000;
    std::vector<kesu::test::SeedMeeting> meetings;
    // 7,200,000 ms is two hours, which 2,400 rows of 3,000 ms fill: the last row, 2399, runs from
    // 7,197,000 to 7,199,800.
    kesu::test::SeedMeeting longest{"m-two-hours", t0, t0 + 7'200'000, true, {}};
    for (int i = 0; i < 2400; ++i)
        longest.rows.push_back(kesu::test::speech_row("Row " + std::to_string(i) + " of what was said, about a line long.",
                                                      i * 3000, i * 3000 + 2800,
                                                      i % 2 ? kesu::SegmentChannel::Remote : kesu::SegmentChannel::Self));
    meetings.push_back(std::move(longest));
    // Counts from 1 because the long meeting is already in: 499 + 1 gives the 500 buttons the page
    // is polled for. Each starts an hour before the one made ahead of it.
    for (int i = 1; i < 500; ++i)
        meetings.push_back({"m-" + std::to_string(i), t0 - i * 3'600'000LL, t0 - i * 3'600'000LL + 1'800'000, i % 7 != 0,
                            {kesu::test::speech_row("hello", 0, 1000)}});
    // Written before the window runs, so the store is complete when the program opens it.
    if (auto w = kesu::test::write_meetings(kesu::transcript_db_path(data_dir), meetings); !w) {
        std::fprintf(stderr, "%s\n", w.error().c_str());
        return 1;
    }
    std::vector<double> list, open;
    kesu::AppHandle app;
    auto r = kesu::test::run_program_window(app, [&](kesu::test::WindowDriver& d) {
        const std::string rows = "document.querySelectorAll('button[data-meeting-id]').length === 500";
        for (int i = 0; i < runs; ++i) {
            // Leaving early makes `list` shorter than `runs`, which the size check below reports.
            if (!d.reload()) return;
            list.push_back(page_ms(d, "", rows));
            // Has to follow the wait for the list, as the button clicked is one of its 500.
            open.push_back(page_ms(d, "document.querySelector('button[data-meeting-id=\"m-two-hours\"]').click();",
                                   "document.querySelectorAll('[data-transcript] li').length === 2400"));
        }
    });
    if (!r || list.size() != static_cast<std::size_t>(runs) || std::ranges::find(list, -1.0) != list.end() ||
        std::ranges::find(open, -1.0) != open.end()) {
        std::fprintf(stderr, "past meetings run failed%s\n", r ? "" : (": " + r.error()).c_str());
        return 1;
    }
    std::printf("page load to 500 meetings listed: median %.0f ms (%d runs)\n", median(list), runs);
    std::printf("click to a two-hour meeting (2,400 rows) painted: median %.0f ms (%d runs)\n", median(open), runs);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--child") return child(std::strtoll(argv[2], nullptr, 10));
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "needs an X display: run under xvfb-run\n");
        return 1;
    }
    // atoi gives 0 for text that is no number, and max lifts that to 1, so the vectors below hold
    // at least one time.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    kesu::test::TempDir dir;
    // Set before the first spawn and before the in-process run, so both keep their data in the
    // temporary directory instead of the user's own.
    setenv("HOME", dir.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    kesu::test::write_setup_models(dir.path() / "data/com.kesu.ovel/models");
    kesu::test::AlsaTestConfig alsa(dir.path(), {{"kesu_array", "/dev/zero", "Array microphone"},
                                                 {"kesu_headset", "/dev/zero", "Headset microphone"}});

    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        int out[2];
        if (pipe(out) != 0) return 1;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        // Taken before the spawn, so loading the executable counts as start-up. The string has to
        // live until posix_spawn returns, because `args` points into it.
        const std::string t0 = std::to_string(monotonic_ns());
        char flag[] = "--child";
        // Names the running executable whatever argv[0] or the working directory is.
        std::string self = "/proc/self/exe";
        char* args[] = {argv[0], flag, const_cast<char*>(t0.c_str()), nullptr};
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, args, environ);
        posix_spawn_file_actions_destroy(&fa);
        // While the parent holds a write end, the read loop below would never see end of file.
        close(out[1]);
        std::string text;
        char buf[256];
        // Reads to end of file before waiting for the child, so a child with much output cannot
        // block on a full pipe.
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        close(out[0]);
        int status = 0;
        // Without a spawned child `pid` is still 0, which waitpid takes as any child of the
        // process group.
        if (rc == 0) waitpid(pid, &status, 0);
        if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) {
            std::fprintf(stderr, "run %d failed\n", i + 1);
            return 1;
        }
        times.push_back(std::strtod(text.c_str(), nullptr));
        std::printf("run %d: %.0f ms\n", i + 1, times.back());
    }
    std::vector<double> sorted = times;
    std::ranges::sort(sorted);
    // With 5 runs this is index 2, the middle one; with 4 it is also index 2, the upper of the
    // middle two.
    std::printf("process start to interactive setup view: median %.0f ms, min %.0f ms, max %.0f ms (%d runs)\n",
                sorted[sorted.size() / 2], sorted.front(), sorted.back(), runs);
    // Comes last, so the cold starts above ran before the 500 meetings were stored.
    return past_meetings(dir.path() / "data/com.kesu.ovel", runs);
}
