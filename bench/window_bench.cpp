// Start-up of the window: from the start of a fresh process to an
// interactive setup view (model and device lists shown, Start enabled), over
// cold starts of the real program under the X display in DISPLAY.
//   bench_window_bench [runs=5]
#include "commands.h"
#include "support/alsa_fixture.h"
#include "support/program_window.h"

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

extern char** environ;

namespace {

std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The child: the program in-process; prints the milliseconds since `t0`.
int child(std::int64_t t0) {
    kesu::AppHandle app;
    double ms = -1;
    auto r = kesu::test::run_program_window(app, [&](kesu::test::WindowDriver& d) {
        auto ready = d.wait_for("document.querySelectorAll('[role=radio]').length > 0 && "
                                "!__kesuTest.find('button', 'Start session').disabled && "
                                "document.body.textContent.includes('Installation ID')");
        if (ready) ms = static_cast<double>(monotonic_ns() - t0) / 1e6;
        else std::fprintf(stderr, "%s\n", ready.error().c_str());
    });
    if (!r) std::fprintf(stderr, "%s\n", r.error().c_str());
    if (ms < 0) return 1;
    std::printf("%.1f\n", ms);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--child") return child(std::strtoll(argv[2], nullptr, 10));
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "needs an X display: run under xvfb-run\n");
        return 1;
    }
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    kesu::test::TempDir dir;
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
        const std::string t0 = std::to_string(monotonic_ns());
        char flag[] = "--child";
        std::string self = "/proc/self/exe";
        char* args[] = {argv[0], flag, const_cast<char*>(t0.c_str()), nullptr};
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, args, environ);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        std::string text;
        char buf[256];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        close(out[0]);
        int status = 0;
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
    std::printf("process start to interactive setup view: median %.0f ms, min %.0f ms, max %.0f ms (%d runs)\n",
                sorted[sorted.size() / 2], sorted.front(), sorted.back(), runs);
    return 0;
}
