// The check-in against a local HTTPS recorder on 127.0.0.1.
#include "checkin/checkin.h"
#include "config/app_context.h"
#include "support/alsa_fixture.h"
#include "support/checkin_recorder.h"
#include "support/env_var.h"
#include "support/lock_wait.h"
#include "support/log_capture.h"
#include "support/poll.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kesu::test::CheckinRecorder;
using kesu::test::EnvVar;
using kesu::test::LogCapture;
using kesu::test::RecordedRequest;
using kesu::test::RecorderOptions;

namespace {

// Shaped like a release key; nothing checks its content.
constexpr const char* kTestKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgVEVTVApSV1RFU1RLRVlURVNUS0VZVEVTVEtFWVRFU1RL";
constexpr const char* kPath = "/ovel/latest/latest.json";

nlohmann::json plugins_with_key(const std::string& key) {
    return {{"updater", {{"endpoints", nlohmann::json::array()}, {"pubkey", key}}}};
}

using kesu::test::read_file;

std::string trimmed(std::string s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && blank(s.back())) s.pop_back();
    while (!s.empty() && blank(s.front())) s.erase(s.begin());
    return s;
}

std::string waits(std::chrono::milliseconds delay) { return "wait " + std::to_string(delay.count()) + " ms"; }

// The loop's clock in a test: records each wait the loop asks for, with the
// check-ins between them when its rounds come through `round`. A wait lasts
// until the test lets it pass or the loop's stop ends it.
class LoopClock {
public:
    using Round = kesu::CheckinRunner::Round;

    std::function<bool(std::chrono::milliseconds, std::stop_token)> waiter() {
        return [this](std::chrono::milliseconds delay, std::stop_token stop) {
            std::unique_lock lk(mu_);
            const std::size_t index = asked_++;
            events_.push_back(waits(delay));
            changed_.notify_all();
            if (changed_.wait_for(lk, stop, kHang, [&] { return passed_ > index; })) return false;
            // a wait the loop's stop does not end shows, not hangs
            events_.push_back(stop.stop_requested() ? "stopped" : "never ended");
            return true;
        };
    }
    Round round(Round inner = kesu::run_one_checkin) {
        return [this, inner](const kesu::CheckinApp& a, const kesu::CheckinSettings& s, std::stop_token st) {
            note("check-in");
            inner(a, s, st);
            note("checked in");
        };
    }
    // Lets the next `n` waits pass, the ones already asked for first.
    void pass(std::size_t n = 1) {
        std::lock_guard lk(mu_);
        passed_ += n;
        changed_.notify_all();
    }
    // Until the loop has asked for `n` waits; false when it does not.
    bool wait_asked(std::size_t n) {
        std::unique_lock lk(mu_);
        return changed_.wait_for(lk, kHang, [&] { return asked_ >= n; });
    }
    std::vector<std::string> events() const {
        std::lock_guard lk(mu_);
        return events_;
    }

private:
    static constexpr auto kHang = 120s;
    void note(std::string event) {
        std::lock_guard lk(mu_);
        events_.push_back(std::move(event));
    }

    mutable std::mutex mu_;
    std::condition_variable_any changed_;
    std::size_t asked_ = 0, passed_ = 0;
    std::vector<std::string> events_;
};

// Stops and joins the runner on a thread of its own; false when that has not
// ended within the limit (the thread is then left to it).
bool stops_within(std::unique_ptr<kesu::CheckinRunner> runner, std::chrono::seconds limit = 120s) {
    std::promise<void> done;
    auto ended = done.get_future();
    std::thread t([r = std::move(runner), d = std::move(done)]() mutable {
        r.reset();
        d.set_value();
    });
    if (ended.wait_for(limit) != std::future_status::ready) {
        t.detach();
        return false;
    }
    t.join();
    return true;
}

// A user configuration home of its own, a release app, settings pointing at
// the test's recorder, and the check-in's log.
class Checkin : public ::testing::Test {
protected:
    kesu::test::TempDir home;
    EnvVar xdg{"XDG_CONFIG_HOME", home.path().string()};
    kesu::CheckinApp app{plugins_with_key(kTestKey), "com.kesu.ovel", "1.25.0"};
    LogCapture logs{"kesu_ovel_lib::checkin"};

    // The standard delays; a time-out no busy machine reaches on the loopback.
    kesu::CheckinSettings settings_for(const std::string& host, int ca = 0) const {
        kesu::CheckinSettings s;
        s.prod_host = host;
        s.timeout = 120s;
        s.ca_file = (kesu::test::loopback_cert_dir(ca) / "cert.pem").string();
        return s;
    }
    fs::path config_dir() const { return home.path() / app.identifier; }
    fs::path report_file() const { return config_dir() / "pending-update-report.json"; }
    void write_report(const std::string& text) const {
        fs::create_directories(config_dir());
        std::ofstream(report_file(), std::ios::binary) << text;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (auto& r : logs.records()) {
            EXPECT_EQ(r.level, spdlog::level::debug) << r.text;
            out.push_back(r.text);
        }
        return out;
    }
    // Waits for a log text from the loop's thread.
    bool wait_for_log(const std::string& text, std::chrono::seconds limit = 90s) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (logs.matching(text).empty()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

TEST_F(Checkin, SendsExactlyTheIdentificationHeaders) {
    struct Case {
        const char* name;
        std::optional<std::string> report;
        std::vector<std::pair<std::string, std::string>> report_headers;
    } cases[] = {
        {"no report file", std::nullopt, {}},
        {"a full report",
         R"({"outcome":" failed ","from_version":"1.24.0","failure_class":"disk_full","signature_verification":"ok","x":[1]})",
         {{"X-Kesu-Update-Outcome", "failed"},
          {"X-Kesu-Update-From", "1.24.0"},
          {"X-Kesu-Update-Failure-Class", "disk_full"},
          {"X-Kesu-Signature-Verification", "ok"}}},
        {"an empty report", "{}", {}},
        {"a report that does not parse", R"({"outcome":"a","outcome":"b"})", {}},
    };
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    const std::string os_build = std::string("Linux ") + u.release;
    const std::string host = trimmed(read_file("/proc/sys/kernel/hostname"));
    CheckinRecorder recorder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        if (c.report) write_report(*c.report);
        kesu::run_one_checkin(app, settings_for(recorder.host()));
        EXPECT_EQ(texts(), std::vector<std::string>{"checkin: 200"});
        EXPECT_FALSE(fs::exists(report_file())) << "deleted after the response";

        auto got = recorder.requests();
        ASSERT_FALSE(got.empty());
        const auto& r = got.back();
        EXPECT_EQ(r.path, kPath);
        std::vector<std::pair<std::string, std::string>> want{
            {"Host", recorder.host()},
            {"Accept", "*/*"},
            {"User-Agent", "kesu-ovel/1.25.0 (linux; x86_64)"},
            {"X-Kesu-Install-Id", read_file(config_dir() / "install-id")},
            {"X-Kesu-Product", "ovel"},
            {"X-Kesu-Version", "1.25.0"},
            {"X-Kesu-Platform", "linux"},
            {"X-Kesu-Arch", "x86_64"},
            {"X-Kesu-Os-Build", os_build},
        };
        if (!host.empty()) want.emplace_back("X-Kesu-Hostname", host);
        want.insert(want.end(), c.report_headers.begin(), c.report_headers.end());
        EXPECT_EQ(r.headers, want);
        EXPECT_EQ(want[3].second.size(), 36u);
    }
    EXPECT_EQ(recorder.requests().size(), std::size(cases));
}

TEST_F(Checkin, AnyResponseDeletesTheReport) {
    struct Case {
        int status;
        RecorderOptions::Mode mode;
    } cases[] = {
        {200, RecorderOptions::Mode::Answer},
        {503, RecorderOptions::Mode::Answer},
        {404, RecorderOptions::Mode::Answer},
        // the head arrives and the body stalls: the status counts at once; a
        // wait for the body would end in the time-out, a failed request
        {503, RecorderOptions::Mode::StallBody},
        {200, RecorderOptions::Mode::StallBody},  // the body is never read, a success's neither
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << (c.mode == RecorderOptions::Mode::StallBody ? " stalled" : ""));
        CheckinRecorder recorder(RecorderOptions().with_status(c.status).with_mode(c.mode));
        write_report(R"({"outcome":"success"})");
        logs.clear();
        kesu::run_one_checkin(app, settings_for(recorder.host()));
        EXPECT_EQ(texts(), std::vector<std::string>{"checkin: " + std::to_string(c.status)});
        EXPECT_FALSE(fs::exists(report_file()));
        auto got = recorder.requests();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].header("X-Kesu-Update-Outcome"), "success");
    }
}

TEST_F(Checkin, FailedRequestKeepsTheReport) {
    CheckinRecorder silent(RecorderOptions().with_mode(RecorderOptions::Mode::Silent));
    CheckinRecorder other_cert(RecorderOptions().with_cert(1));
    kesu::test::DeadPort dead;
    const std::string report = R"({"outcome":"failed"})";
    auto expect_failure = [&](const std::string& host, std::chrono::milliseconds timeout) {
        write_report(report);
        logs.clear();
        auto settings = settings_for(host);
        settings.timeout = timeout;
        kesu::run_one_checkin(app, settings);
        EXPECT_EQ(texts(), std::vector<std::string>{"checkin: skipped (request failed)"});
        EXPECT_EQ(read_file(report_file()), report);
    };
    struct Case {
        const char* name;
        std::string host;
    } cases[] = {
        {"no listener", dead.host()},
        {"a certificate the CA did not sign", other_cert.host()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_failure(c.host, 15s);
    }
    {
        SCOPED_TRACE("no answer within the time-out");
        // The time-out counts from the connection's start: a machine too busy
        // to get the request out within it tries again with a longer one.
        std::size_t tries = 0;
        for (std::chrono::milliseconds timeout = 1s; silent.requests().empty(); timeout *= 2, ++tries) {
            ASSERT_LE(timeout, 64s) << "the request never reached the silent endpoint";
            expect_failure(silent.host(), timeout);
        }
        EXPECT_LE(silent.requests().size(), tries) << "one request a check-in, none again after the time-out";
    }
    EXPECT_TRUE(other_cert.requests().empty()) << "nothing is sent over an unverified connection";
}

TEST_F(Checkin, DevelopmentReleaseUsesTheDevelopmentHost) {
    CheckinRecorder prod, dev;
    app.identifier = "com.kesu.ovel.dev";
    auto settings = settings_for(prod.host());
    kesu::run_one_checkin(app, settings);
    EXPECT_EQ(texts(), std::vector<std::string>{"checkin: no update host for this channel, skipping"});

    logs.clear();
    settings.dev_host = dev.host();
    kesu::run_one_checkin(app, settings);
    EXPECT_EQ(texts(), std::vector<std::string>{"checkin: 200"});
    ASSERT_EQ(dev.requests().size(), 1u);
    EXPECT_EQ(dev.requests()[0].path, kPath);
    EXPECT_EQ(dev.requests()[0].header("X-Kesu-Install-Id"), read_file(config_dir() / "install-id"));
    EXPECT_TRUE(prod.requests().empty());
}

TEST_F(Checkin, RedirectIsTheAnswerAndNotFollowed) {
    CheckinRecorder target;
    CheckinRecorder redirecting(RecorderOptions().with_status(302).with_location("https://" + target.host() + kPath));
    write_report("{}");
    kesu::run_one_checkin(app, settings_for(redirecting.host()));
    EXPECT_EQ(texts(), std::vector<std::string>{"checkin: 302"});
    EXPECT_FALSE(fs::exists(report_file()));
    EXPECT_EQ(redirecting.requests().size(), 1u);
    EXPECT_TRUE(target.requests().empty()) << "our headers never reach the host a redirect names";
}

TEST_F(Checkin, SkipsWithoutSendingOnBadPlaces) {
    CheckinRecorder recorder;
    const auto settings = settings_for(recorder.host());

    {  // a regular file where the configuration directory should be
        std::ofstream(home.path() / "blocker") << "x";
        EnvVar blocked("XDG_CONFIG_HOME", (home.path() / "blocker").string());
        kesu::run_one_checkin(app, settings);
    }
    {
        // (an unset HOME falls back to the password database's home)
        EnvVar relative("XDG_CONFIG_HOME", "relative/config"), no_home("HOME", "relative/home");
        kesu::run_one_checkin(app, settings);
    }
    {
        auto placeholder = app;
        placeholder.plugins = plugins_with_key("__KESU_UPDATER_PUBKEY__");
        kesu::run_one_checkin(placeholder, settings);
    }
    EXPECT_EQ(texts(), (std::vector<std::string>{"checkin: could not resolve install identity, skipping",
                                                 "checkin: no app config dir, skipping",
                                                 "checkin: not a release build, skipping"}));
    EXPECT_TRUE(recorder.requests().empty());

    // a directory in the report's place gives no report, and the check-in completes
    logs.clear();
    fs::create_directories(report_file() / "inside");
    kesu::run_one_checkin(app, settings);
    EXPECT_EQ(texts(), std::vector<std::string>{"checkin: 200"});
    ASSERT_EQ(recorder.requests().size(), 1u);
    EXPECT_FALSE(recorder.requests()[0].header("X-Kesu-Update-Outcome"));
    EXPECT_TRUE(fs::is_directory(report_file() / "inside"));
}

// The host name for real: each check-in runs in a child with a UTS namespace
// of its own whose host name the child sets.
TEST_F(Checkin, HostNameFromTheKernel) {
    struct Case {
        std::string name;
        std::optional<std::string> header;
    } cases[] = {
        {"  m\xc3\xa4x-pc  ", "mx-pc"},
        {"     ", std::nullopt},
        {"caf\xe9", "caf"},  // not UTF-8: the byte becomes U+FFFD, then dropped
        {std::string(64, 'h'), std::string(64, 'h')},
    };
    CheckinRecorder recorder;
    const auto settings = settings_for(recorder.host());
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (unshare(CLONE_NEWUTS) != 0) _exit(77);
            std::ofstream f("/proc/sys/kernel/hostname", std::ios::binary);
            f << c.name;
            f.close();
            if (!f) _exit(78);
            kesu::run_one_checkin(app, settings);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "a UTS namespace was refused (needs root or user namespaces)";
        ASSERT_EQ(WEXITSTATUS(status), 0) << "the child could not set the host name";
        auto got = recorder.requests();
        ASSERT_EQ(got.size(), ++sent);
        EXPECT_EQ(got.back().header("X-Kesu-Hostname"), c.header);
        EXPECT_EQ(got.back().header("X-Kesu-Install-Id"), read_file(config_dir() / "install-id"));
    }
}

// The loop asks for the first delay, then for the whole interval once each
// check-in has ended; nothing is sent while a wait lasts.
TEST_F(Checkin, LoopWaitsTheFirstDelayThenTheIntervalFromTheEndOfEachCheckin) {
    CheckinRecorder recorder;
    auto settings = settings_for(recorder.host());
    ASSERT_EQ(settings.first_delay, 30s);
    ASSERT_EQ(settings.interval, 6h);
    LoopClock clock;
    settings.waiter = clock.waiter();
    const std::vector<std::string> round{"check-in", "checked in", waits(6h)};
    std::vector<std::string> want{waits(30s)};
    {
        kesu::CheckinRunner runner(app, settings, clock.round());
        ASSERT_TRUE(clock.wait_asked(1));
        EXPECT_EQ(clock.events(), want);
        EXPECT_TRUE(recorder.requests().empty()) << "sent before the first delay passed";
        for (std::size_t n = 1; n <= 2; ++n) {
            SCOPED_TRACE(testing::Message() << "check-in " << n);
            clock.pass();
            ASSERT_TRUE(clock.wait_asked(n + 1));
            want.insert(want.end(), round.begin(), round.end());
            EXPECT_EQ(clock.events(), want);
            EXPECT_EQ(recorder.requests().size(), n);
            EXPECT_EQ(logs.matching("checkin: 200").size(), n);
        }
    }
    want.push_back("stopped");
    EXPECT_EQ(clock.events(), want);
    EXPECT_EQ(recorder.requests().size(), 2u);
}

// Without a waiter the waits are real: each lasts at least what it asks for.
TEST_F(Checkin, LoopWaitsOnTheMonotonicClock) {
    CheckinRecorder recorder;
    auto settings = settings_for(recorder.host());
    settings.first_delay = 300ms;
    settings.interval = 500ms;
    std::vector<double> begun, ended;  // read once the loop has been joined
    const double start = kesu::test::monotonic_now();
    {
        kesu::CheckinRunner runner(app, settings,
                                   [&](const kesu::CheckinApp& a, const kesu::CheckinSettings& s, std::stop_token st) {
                                       begun.push_back(kesu::test::monotonic_now());
                                       kesu::run_one_checkin(a, s, st);
                                       ended.push_back(kesu::test::monotonic_now());
                                   });
        ASSERT_GE(recorder.wait_for(2).size(), 2u);
    }
    ASSERT_GE(begun.size(), 2u);
    ASSERT_GE(ended.size(), 1u);
    EXPECT_GE(begun[0] - start, 0.3);
    EXPECT_GE(begun[1] - ended[0], 0.5) << "the pause runs from the end of the check-in";
}

// A check-in that throws costs that check-in only: the loop logs it and the
// next one still comes, a real request to the recorder.
TEST_F(Checkin, AThrowingCheckinIsLoggedAndTheLoopGoesOn) {
    CheckinRecorder recorder;
    auto settings = settings_for(recorder.host());
    LoopClock clock;
    settings.waiter = clock.waiter();
    clock.pass(2);  // the first delay and the interval after the throw
    std::atomic<int> rounds{0};
    {
        kesu::CheckinRunner runner(app, settings,
                                   [&](const kesu::CheckinApp& a, const kesu::CheckinSettings& s, std::stop_token st) {
                                       if (rounds.fetch_add(1) == 0) throw std::runtime_error("report unreadable");
                                       kesu::run_one_checkin(a, s, st);
                                   });
        ASSERT_TRUE(clock.wait_asked(3));
    }
    EXPECT_EQ(clock.events(), (std::vector<std::string>{waits(30s), waits(6h), waits(6h), "stopped"}))
        << "the interval after a throw is the usual one";
    EXPECT_EQ(rounds.load(), 2);
    EXPECT_EQ(recorder.requests().size(), 1u) << "the check-in after the one that threw";
    const auto failed = logs.matching("checkin: a check-in failed: report unreadable");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, spdlog::level::warn);
}

// The task directories of this process's threads with the check-in's name
// (the kernel keeps 15 bytes).
std::vector<fs::path> checkin_tasks() {
    std::vector<fs::path> out;
    for (const auto& t : fs::directory_iterator("/proc/self/task"))
        if (trimmed(read_file(t.path() / "comm")) == "kesu-ovel-check") out.push_back(t.path());
    return out;
}

int checkin_threads() { return static_cast<int>(checkin_tasks().size()); }

// The one check-in thread asleep in a futex: before its first check-in that is
// only the wait's condition variable.
bool checkin_thread_asleep() {
    const auto thread = kesu::test::thread_named("kesu-ovel-check");
    return checkin_threads() == 1 && thread && kesu::test::futex_wait_of(*thread);
}

// A stop ends a wait or a request that would otherwise last hours.
TEST_F(Checkin, StopEndsTheThreadPromptly) {
    {  // during the first wait: the wait is handed the loop's stop, and no check-in follows
        CheckinRecorder recorder;
        auto settings = settings_for(recorder.host());
        LoopClock clock;
        settings.waiter = clock.waiter();
        auto runner = std::make_unique<kesu::CheckinRunner>(app, settings, clock.round());
        ASSERT_TRUE(clock.wait_asked(1));
        EXPECT_EQ(checkin_threads(), 1) << "a dedicated thread of its own";
        runner.reset();
        EXPECT_EQ(checkin_threads(), 0) << "joined";
        EXPECT_EQ(clock.events(), (std::vector<std::string>{waits(30s), "stopped"}));
        EXPECT_TRUE(recorder.requests().empty());
        EXPECT_TRUE(logs.records().empty());
    }
    {  // the loop's own wait, asleep when the stop comes
        CheckinRecorder recorder;
        auto settings = settings_for(recorder.host());
        settings.first_delay = 6h;
        auto runner = std::make_unique<kesu::CheckinRunner>(app, settings);
        ASSERT_TRUE(kesu::test::poll_until(checkin_thread_asleep, 120s));
        EXPECT_TRUE(stops_within(std::move(runner))) << "the wait did not end with the stop";
        EXPECT_EQ(checkin_threads(), 0);
        EXPECT_TRUE(recorder.requests().empty());
    }
    {  // during a request that is never answered
        CheckinRecorder silent(RecorderOptions().with_mode(RecorderOptions::Mode::Silent));
        auto settings = settings_for(silent.host());
        settings.first_delay = 0ms;
        settings.timeout = 6h;  // only the stop ends it
        write_report("{}");
        auto runner = std::make_unique<kesu::CheckinRunner>(app, settings);
        ASSERT_EQ(silent.wait_for(1).size(), 1u);
        EXPECT_TRUE(stops_within(std::move(runner))) << "the request in flight was not abandoned";
        EXPECT_TRUE(fs::exists(report_file())) << "an abandoned request is no response";
        EXPECT_TRUE(logs.matching("checkin: 200").empty());
    }
}

TEST_F(Checkin, RegistrationStartsOnlyInAReleaseBuild) {
    CheckinRecorder recorder;
    {  // this build as setup sees it: the placeholder key, no host
        const auto ctx = kesu::build_app_context();
        auto build = kesu::checkin_settings_from_build();
        EXPECT_EQ(build.prod_host, "");
        EXPECT_EQ(ctx.plugins["updater"]["endpoints"][0], "https://__KESU_UPDATER_HOST__/ovel/latest/latest.json");
        build.prod_host = build.dev_host = recorder.host();  // even with a host, no check-in starts
        build.first_delay = 0ms;
        auto runner = kesu::register_checkin({ctx.plugins, ctx.identifier, "1.25.0"}, build);
        EXPECT_EQ(runner, nullptr);
        EXPECT_EQ(texts(), std::vector<std::string>{"checkin: not a release build, no register check-in"});
    }
    logs.clear();
    auto settings = settings_for(recorder.host());
    settings.first_delay = 0ms;
    auto runner = kesu::register_checkin(app, settings);
    ASSERT_NE(runner, nullptr);
    ASSERT_EQ(recorder.wait_for(1, true).size(), 1u);
    EXPECT_TRUE(wait_for_log("checkin: 200"));
    runner.reset();
    EXPECT_EQ(recorder.requests().size(), 1u);
}

}  // namespace
