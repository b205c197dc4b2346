// The check-in against a local HTTPS recorder on 127.0.0.1.
#include "checkin/checkin.h"
#include "config/app_context.h"
#include "support/alsa_fixture.h"
#include "support/checkin_recorder.h"
#include "support/env_var.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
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

// A user configuration home of its own, a release app, settings pointing at
// the test's recorder, and the check-in's log.
class Checkin : public ::testing::Test {
protected:
    kesu::test::TempDir home;
    EnvVar xdg{"XDG_CONFIG_HOME", home.path().string()};
    kesu::CheckinApp app{plugins_with_key(kTestKey), "com.kesu.ovel", "1.25.0"};
    LogCapture logs{"kesu_ovel_lib::checkin"};

    kesu::CheckinSettings settings_for(const std::string& host, int ca = 0) const {
        kesu::CheckinSettings s;
        s.prod_host = host;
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
        // the head arrives and the body stalls: the status counts at once
        {503, RecorderOptions::Mode::StallBody},
        {200, RecorderOptions::Mode::StallBody},  // the body is never read, a success's neither
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << (c.mode == RecorderOptions::Mode::StallBody ? " stalled" : ""));
        CheckinRecorder recorder(RecorderOptions().with_status(c.status).with_mode(c.mode));
        auto settings = settings_for(recorder.host());
        settings.timeout = 120s;  // a wait for the stalled body would show as a long check-in
        write_report(R"({"outcome":"success"})");
        logs.clear();
        auto t0 = std::chrono::steady_clock::now();
        kesu::run_one_checkin(app, settings);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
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
    struct Case {
        const char* name;
        std::string host;
        std::chrono::milliseconds timeout;
        const CheckinRecorder* recorder;
    } cases[] = {
        {"no listener", dead.host(), 15s, nullptr},
        {"no answer within the time-out", silent.host(), 1s, &silent},
        {"a certificate the CA did not sign", other_cert.host(), 15s, &other_cert},
    };
    const std::string report = R"({"outcome":"failed"})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_report(report);
        logs.clear();
        auto settings = settings_for(c.host);
        settings.timeout = c.timeout;
        kesu::run_one_checkin(app, settings);
        EXPECT_EQ(texts(), std::vector<std::string>{"checkin: skipped (request failed)"});
        EXPECT_EQ(read_file(report_file()), report);
    }
    EXPECT_EQ(silent.requests().size(), 1u) << "the silent endpoint did receive the request";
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

TEST_F(Checkin, LoopWaitsFromTheEndOfEachCheckin) {
    CheckinRecorder slow(RecorderOptions().with_delay(1.0));
    auto settings = settings_for(slow.host());
    settings.first_delay = 300ms;
    settings.interval = 500ms;
    const double start = kesu::test::monotonic_now();
    {
        kesu::CheckinRunner runner(app, settings);
        auto got = slow.wait_for(2);
        ASSERT_GE(got.size(), 2u);
        ASSERT_TRUE(got[0].answered);
        EXPECT_GE(got[0].arrived - start, 0.3);
        EXPECT_GE(got[1].arrived - *got[0].answered, 0.5) << "the pause runs from the end of the check-in";
        EXPECT_GE(got[1].arrived - got[0].arrived, 1.5);
    }
    EXPECT_GE(logs.matching("checkin: 200").size(), 1u);
}

TEST_F(Checkin, FirstCheckinAfterThirtySeconds) {
    CheckinRecorder recorder;
    auto settings = settings_for(recorder.host());
    ASSERT_EQ(settings.first_delay, 30s);
    ASSERT_EQ(settings.interval, 6h);
    const double start = kesu::test::monotonic_now();
    kesu::CheckinRunner runner(app, settings);
    auto got = recorder.wait_for(1, false, 120s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_GE(got[0].arrived - start, 30.0);
    // About 30.8 s on an idle machine; the bound leaves room for a loaded one.
    EXPECT_LT(got[0].arrived - start, 40.0);
}

// A check-in that throws costs that check-in only: the loop logs it and the
// next one still comes, a real request to the recorder.
TEST_F(Checkin, AThrowingCheckinIsLoggedAndTheLoopGoesOn) {
    CheckinRecorder recorder;
    auto settings = settings_for(recorder.host());
    settings.first_delay = 0ms;
    settings.interval = 10ms;
    std::atomic<int> rounds{0};
    {
        kesu::CheckinRunner runner(app, settings,
                                   [&](const kesu::CheckinApp& a, const kesu::CheckinSettings& s, std::stop_token st) {
                                       if (rounds.fetch_add(1) == 0) throw std::runtime_error("report unreadable");
                                       kesu::run_one_checkin(a, s, st);
                                   });
        ASSERT_EQ(recorder.wait_for(1).size(), 1u) << "no check-in after the one that threw";
    }
    const auto failed = logs.matching("checkin: a check-in failed: report unreadable");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, spdlog::level::warn);
    EXPECT_GE(rounds.load(), 2);
}

// Threads of this process with the check-in's name (the kernel keeps 15 bytes).
int checkin_threads() {
    int n = 0;
    for (const auto& t : fs::directory_iterator("/proc/self/task"))
        if (trimmed(read_file(t.path() / "comm")) == "kesu-ovel-check") ++n;
    return n;
}

TEST_F(Checkin, StopEndsTheThreadPromptly) {
    {  // during the first wait
        CheckinRecorder recorder;
        auto runner = std::make_unique<kesu::CheckinRunner>(app, settings_for(recorder.host()));
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (checkin_threads() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(checkin_threads(), 1) << "a dedicated thread of its own";
        auto t0 = std::chrono::steady_clock::now();
        runner.reset();
        // Far below the 30 s first delay it would otherwise wait out, with
        // room for a busy machine.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
        EXPECT_EQ(checkin_threads(), 0) << "joined";
        EXPECT_TRUE(recorder.requests().empty());
    }
    {  // during a request that is never answered
        CheckinRecorder silent(RecorderOptions().with_mode(RecorderOptions::Mode::Silent));
        auto settings = settings_for(silent.host());
        settings.first_delay = 0ms;
        write_report("{}");
        auto runner = std::make_unique<kesu::CheckinRunner>(app, settings);
        ASSERT_EQ(silent.wait_for(1).size(), 1u);
        auto t0 = std::chrono::steady_clock::now();
        runner.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "not abandoned: waited for the 15 s time-out";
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
