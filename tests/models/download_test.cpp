// ovel_download_model end to end: real HTTPS servers on 127.0.0.1, the real
// dispatcher, the real models directory.
#include "models/download_fixture.h"
#include "ipc/download_command.h"
#include "platform/runtime.h"
#include "support/event_hold.h"
#include "support/log_capture.h"

#include <gmock/gmock.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <future>

namespace kesu {
namespace {

using test::DownloadTest;
using test::LogCapture;
using test::SeenProgress;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr std::string_view kManager = "kesu_ovel_lib::models::manager";

// The events of a complete download with a known length: the first report,
// one per whole percent, then the final one after the rename.
void expect_percent_events(const std::vector<SeenProgress>& ev, std::uint64_t first, std::uint64_t len,
                           std::string_view id = "tiny") {
    ASSERT_EQ(ev.size(), 102u);
    const std::vector<std::string> keys{"modelId", "phase", "downloadedBytes", "totalBytes"};
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < ev.size(); ++i) {
        EXPECT_EQ(ev[i].keys, keys);
        EXPECT_EQ(ev[i].model_id, id);
        EXPECT_EQ(ev[i].phase, "weights");
        EXPECT_EQ(ev[i].total, len) << i;
        EXPECT_GE(ev[i].downloaded, last) << i;
        last = ev[i].downloaded;
        if (i >= 1 && i <= 100) {
            EXPECT_EQ(ev[i].downloaded * 100 / len, i) << "event " << i;
        }
    }
    EXPECT_EQ(ev.front().downloaded, first);
    EXPECT_EQ(ev.back().downloaded, len);
}

TEST_F(DownloadTest, FreshDownloadIsListedAsDownloaded) {
    LogCapture log(kManager, spdlog::level::info);
    auto r = download("tiny");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    EXPECT_TRUE(same_bytes(final_path(), source()));
    EXPECT_FALSE(fs::exists(part_path()));
    EXPECT_EQ((fs::status(models_dir()).permissions() & fs::perms::all), fs::perms::owner_all);
    EXPECT_EQ((fs::status(final_path()).permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write);

    auto status = weights_status(models_dir(), "tiny");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->kind, WeightsStatus::Kind::Downloaded);
    auto list = run_command(app, "ovel_list_models", nlohmann::json::object());
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ((*list)[0]["id"], "tiny");
    EXPECT_EQ((*list)[0]["status"], "downloaded");

    expect_percent_events(events(), 0, model_len());
    EXPECT_THAT(access_log(), ::testing::ElementsAre("GET /files/ggml-tiny.bin HTTP/1.1 \"-\" 200"));
    // the download started exactly one probe run for the model: wait for its
    // first phase (the model load comes before it), then end it
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    auto seen = [&] {
        auto e = other_events();
        return std::find(e.begin(), e.end(), "ovel://probe-progress:readingMachine") != e.end();
    };
    while (!seen() && app.state->probe.running.load() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    app.state->stopping.store(true);
    wait_for_probe_to_end();
    auto probe_events = other_events();
    EXPECT_EQ(std::count(probe_events.begin(), probe_events.end(), "ovel://probe-progress:readingMachine"), 1)
        << ::testing::PrintToString(probe_events);
    EXPECT_EQ(log.matching("models: downloading `tiny`").size(), 1u);
    EXPECT_EQ(log.matching(fmt::format("models: `tiny` download complete ({} bytes)", model_len())).size(), 1u);
}

TEST_F(DownloadTest, APartialFileIsResumedOrRewrittenAsTheServerAnswers) {
    struct Case {
        std::string location;
        std::string log_line;
        std::uint64_t first;
    } cases[] = {
        {"/files", "GET /files/ggml-tiny.bin HTTP/1.1 \"bytes=1000-\" 206", 1000},
        {"/noranges", "GET /noranges/ggml-tiny.bin HTTP/1.1 \"bytes=1000-\" 200", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        fs::remove_all(models_dir());
        clear_events();
        app.state->downloads.base_url = nginx_base(c.location);
        write_prefix(part_path(), 1000);
        LogCapture log(kManager, spdlog::level::info);
        auto r = download("tiny");
        ASSERT_TRUE(r) << r.error();
        EXPECT_THAT(access_log(), ::testing::Contains(c.log_line));
        EXPECT_EQ(log.matching("models: resuming `tiny` at byte 1000").size(), 1u);
        expect_percent_events(events(), c.first, model_len());
        EXPECT_TRUE(same_bytes(final_path(), source()));
        EXPECT_FALSE(fs::exists(part_path()));
    }
}

TEST_F(DownloadTest, AShortFileUnderTheFinalNameIsResumed) {
    write_prefix(final_path(), 5000);
    auto during = weights_status(models_dir(), "tiny");
    ASSERT_TRUE(during);
    EXPECT_EQ(during->kind, WeightsStatus::Kind::Partial);
    auto r = download("tiny");
    ASSERT_TRUE(r) << r.error();
    EXPECT_THAT(access_log(), ::testing::ElementsAre("GET /files/ggml-tiny.bin HTTP/1.1 \"bytes=5000-\" 206"));
    EXPECT_TRUE(same_bytes(final_path(), source()));
    EXPECT_EQ(events().front().downloaded, 5000u);
}

TEST_F(DownloadTest, UnknownLengthReportsEveryEightMebibytes) {
    app.state->downloads.base_url = python_base("/no-length");
    auto r = download("tiny");
    ASSERT_TRUE(r) << r.error();
    const auto ev = events();
    ASSERT_EQ(ev.size(), 11u);
    EXPECT_EQ(ev[0].downloaded, 0u);
    EXPECT_FALSE(ev[0].total);
    for (std::size_t i = 1; i <= 9; ++i) {
        EXPECT_FALSE(ev[i].total) << i;
        EXPECT_GE(ev[i].downloaded, i * 8388608u) << i;
        EXPECT_LT(ev[i].downloaded, (i + 1) * 8388608u) << i;
    }
    EXPECT_EQ(ev[10].downloaded, model_len());
    EXPECT_EQ(ev[10].total, model_len());
    EXPECT_TRUE(same_bytes(final_path(), source()));
}

TEST_F(DownloadTest, ADroppedTransferKeepsItsBytesAndTheNextResumesThem) {
    app.state->downloads.base_url = python_base("/drop");
    auto first = download("tiny");
    ASSERT_FALSE(first);
    EXPECT_THAT(first.error(), HasSubstr("transfer closed with"));
    EXPECT_THAT(first.error(), HasSubstr("bytes remaining to read"));
    ASSERT_TRUE(fs::exists(part_path()));
    const std::string kept = file_bytes(part_path());
    EXPECT_EQ(kept.size(), model_len() / 2);
    EXPECT_EQ(kept, file_bytes(source()).substr(0, kept.size()));
    EXPECT_FALSE(registered("tiny"));

    auto list = run_command(app, "ovel_list_models", nlohmann::json::object());
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ((*list)[0]["status"], "partial");

    // The server drops only requests without a Range, so success proves the resume.
    clear_events();
    auto second = download("tiny");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(events().front().downloaded, model_len() / 2);
    EXPECT_TRUE(same_bytes(final_path(), source()));
}

TEST_F(DownloadTest, ACompleteFileIsNotFetchedAgainAndABadOneIsReplaced) {
    fs::create_directories(models_dir());
    fs::copy_file(source(), final_path());
    write_prefix(part_path(), 100);  // stale, beside a complete file
    {
        LogCapture log(kManager, spdlog::level::info);
        auto r = download("tiny");
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->is_null());
        const auto ev = events();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].downloaded, model_len());
        EXPECT_EQ(ev[0].total, model_len());
        EXPECT_TRUE(access_log().empty());
        EXPECT_EQ(log.matching("models: `tiny` weights already complete, skipping download").size(), 1u);
        EXPECT_FALSE(fs::exists(part_path()));
    }

    // Complete-sized with a bad magic, or with the magic of a format the
    // speech engine does not read: fetched anew without a Range.
    for (const char* head : {"<htm", "GGUF"}) {
        SCOPED_TRACE(head);
        {
            std::fstream f(final_path(), std::ios::binary | std::ios::in | std::ios::out);
            f << head;
        }
        clear_access_log();
        clear_events();
        LogCapture log(kManager, spdlog::level::info);
        auto r = download("tiny");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(log.matching("models: `tiny` is complete-sized but fails magic validation — restarting download").size(),
                  1u);
        EXPECT_THAT(access_log(), ::testing::ElementsAre("GET /files/ggml-tiny.bin HTTP/1.1 \"-\" 200"));
        EXPECT_TRUE(same_bytes(final_path(), source()));
        expect_percent_events(events(), 0, model_len());
    }

    // The same with a partial file of the restarted download beside it: that resumes.
    {
        std::fstream f(final_path(), std::ios::binary | std::ios::in | std::ios::out);
        f << "<htm";
    }
    write_prefix(part_path(), 1000);
    clear_access_log();
    clear_events();
    auto resumed = download("tiny");
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_THAT(access_log(), ::testing::ElementsAre("GET /files/ggml-tiny.bin HTTP/1.1 \"bytes=1000-\" 206"));
    EXPECT_TRUE(same_bytes(final_path(), source()));
    EXPECT_FALSE(fs::exists(part_path()));
}

TEST_F(DownloadTest, OneDownloadPerModelAndDifferentModelsSideBySide) {
    // The first download is parked in its first report, so it is still
    // running while the others are asked for, however fast the machine. (The
    // hold goes before the future does: a failed check must not leave the
    // future waiting on a parked thread.)
    std::future<CommandResult> first;
    test::EventHold first_report(app, std::string(kModelProgressEvent),
                                 [](const nlohmann::json& p) { return p.value("modelId", "") == "tiny"; });
    first = std::async(std::launch::async, [&] { return download("tiny"); });
    ASSERT_TRUE(first_report.wait_held(std::chrono::minutes(2))) << "the first download never reported";
    ASSERT_TRUE(registered("tiny"));

    auto second = download("tiny");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "download already in progress for model `tiny`");

    // another model runs to its end meanwhile
    auto other = download("tiny-q5_1");
    ASSERT_TRUE(other) << other.error();
    EXPECT_TRUE(same_bytes(final_path("ggml-tiny-q5_1.bin"), source()));
    EXPECT_FALSE(registered("tiny-q5_1"));
    EXPECT_TRUE(registered("tiny"));
    EXPECT_FALSE(fs::exists(final_path()));

    first_report.release();
    auto a = first.get();
    ASSERT_TRUE(a) << a.error();
    EXPECT_TRUE(same_bytes(final_path(), source()));
    EXPECT_FALSE(registered("tiny"));

    auto third = download("tiny");
    ASSERT_TRUE(third) << third.error();
}

TEST_F(DownloadTest, FailuresAnswerTheirTextAndLeaveThePartialAsTheyShould) {
    enum class Part { Kept, Gone, Untouched };
    struct Case {
        std::string name;
        std::string base;
        std::uint64_t prior;  // bytes of the source already in the .part
        std::string error;    // a substring of the answer
        Part part;
        std::size_t events;
        bool stalls = false;  // only then is the low-speed limit within reach
    };
    const std::uint64_t len = model_len();
    const test::DeadPort dead;
    constexpr long kLowSpeedSeconds = 2;
    const std::vector<Case> cases{
        {"404", nginx_base("/s404"), 1000, "download failed with HTTP status 404", Part::Untouched, 0},
        {"429", nginx_base("/s429"), 0, "download failed with HTTP status 429", Part::Untouched, 0},
        {"503", nginx_base("/s503"), 1000, "download failed with HTTP status 503", Part::Untouched, 0},
        {"416 to a resume", nginx_base("/files"), len, "download failed with HTTP status 416", Part::Gone, 0},
        {"redirect to http", nginx_base("/to-http"), 1000,
         "Protocol \"http\" not supported or disabled in libcurl", Part::Untouched, 0},
        {"wrong range", python_base("/wrong-range"), 1000,
         fmt::format("server sent a range that does not start at byte 1000 (Content-Range `bytes 0-{}/{}`) — partial "
                     "discarded",
                     len - 1, len),
         Part::Gone, 0},
        {"stall", python_base("/stall"), 0,
         fmt::format("Operation too slow. Less than 1024 bytes/sec transferred the last {} seconds", kLowSpeedSeconds),
         Part::Kept, 1, true},
        {"page", nginx_base("/page"), 0,
         "model file failed validation: downloaded 600 bytes, expected about 77594624 — discarded; the next "
         "download starts over",
         Part::Gone, 2},
        {"bad magic", nginx_base("/badmagic"), 0, "model file failed validation: missing GGML/GGUF magic number",
         Part::Gone, 101},
        {"refused", "https://" + dead.host(), 1000, "Failed to connect to 127.0.0.1",
         Part::Untouched, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app.state->downloads.base_url = c.base;
        app.state->downloads.low_speed_seconds = c.stalls ? kLowSpeedSeconds : test::kNeverTooSlow;
        LogCapture log(kManager, spdlog::level::warn);
        std::string before;
        CommandResult r;
        // The limit counts from the request: on a busy machine it can trip
        // before the server's answer came, a run that shows nothing of a
        // stall, so that one is made again.
        ASSERT_TRUE(test::poll_until(
            [&] {
                fs::remove_all(models_dir());
                clear_events();
                log.clear();
                if (c.prior > 0) write_prefix(part_path(), c.prior);
                before = c.prior > 0 ? file_bytes(part_path()) : "";
                r = download("tiny");
                return !c.stalls || !events().empty();
            },
            std::chrono::minutes(2), std::chrono::milliseconds(0)))
            << "the stalling server never answered before the limit";
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error(), HasSubstr(c.error));
        // The window shows only that it failed; the log keeps why.
        const auto failed = log.matching("models: download of `tiny` failed: ");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].level, spdlog::level::warn);
        EXPECT_THAT(failed[0].text, HasSubstr(c.error));
        EXPECT_FALSE(fs::exists(final_path()));
        EXPECT_EQ(events().size(), c.events);
        EXPECT_FALSE(registered("tiny"));
        switch (c.part) {
            case Part::Gone: EXPECT_FALSE(fs::exists(part_path())); break;
            case Part::Untouched:
                EXPECT_EQ(fs::exists(part_path()), c.prior > 0);
                if (c.prior > 0) {
                    EXPECT_EQ(file_bytes(part_path()), before);
                }
                break;
            case Part::Kept: EXPECT_EQ(file_bytes(part_path()), file_bytes(source()).substr(0, 1000)); break;
        }
    }
}

TEST_F(DownloadTest, AnUnrequested206FromByteZeroIsAccepted) {
    app.state->downloads.base_url = python_base("/unrequested-206");
    auto r = download("tiny");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(same_bytes(final_path(), source()));
}

TEST_F(DownloadTest, WithoutTheCertificateTheServerIsNotTrusted) {
    app.state->downloads.ca_file.clear();
    auto r = download("tiny");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "SSL certificate problem: self-signed certificate");
    EXPECT_TRUE(access_log().empty());
}

TEST_F(DownloadTest, BadInputsTouchNothing) {
    struct Case {
        nlohmann::json args;
        std::string error;
    } cases[] = {
        {nlohmann::json::object(), "command ovel_download_model missing required key modelId"},
        {{{"modelId", 7}}, "invalid args `modelId` for command `ovel_download_model`: invalid type: integer `7`, expected a string"},
    };
    for (const auto& c : cases) {
        auto r = run_command(app, "ovel_download_model", c.args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    const std::string long_id(1 << 20, 't');
    for (const std::string& id : {std::string("Tiny"), std::string(" tiny"), std::string(), std::string("ggml-tiny.bin"),
                                  std::string("../x"), std::string("ti\0ny", 5), long_id}) {
        auto r = download(id);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), fmt::format("unknown model `{}` — not in the ggml catalog", id));
    }
    EXPECT_FALSE(fs::exists(models_dir()));
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(access_log().empty());
    std::lock_guard lk(app.state->active_downloads.mu);
    EXPECT_TRUE(app.state->active_downloads.ids.empty());
}

TEST_F(DownloadTest, NoEndpointOrNoDirectoryFailsAtOnce) {
    app.state->downloads.base_url.clear();
    auto off = download("tiny");
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error(), "model downloads are not configured in this build (no download endpoint)");
    EXPECT_FALSE(fs::exists(models_dir()));

    app.state->downloads.base_url = nginx_base("/files");
    const fs::path blocker = models_dir().parent_path() / "file";
    std::ofstream(blocker) << "x";
    app.state->models_dir = blocker / "models";
    auto blocked = download("tiny");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(access_log().empty());
    EXPECT_FALSE(registered("tiny"));
}

TEST_F(DownloadTest, TheStopFlagCancelsAndTheNextDownloadResumes) {
    LogCapture log(kManager, spdlog::level::info);
    std::optional<std::expected<void, ModelError>> result;
    std::uint64_t held_at = 0;
    {
        // A runtime of its own, so its join can be watched as the program's end would.
        Runtime rt(1, 1);
        // Parked in its first report after some bytes: the stop is set while
        // it is surely mid-transfer, and then must end it at the next chunk.
        // Declared after the runtime, so a failed check releases it before the join.
        test::EventHold mid_transfer(app, std::string(kModelProgressEvent), [](const nlohmann::json& p) {
            return p.value("downloadedBytes", std::uint64_t{0}) > 0;
        });
        auto running = rt.spawn_blocking([&] { return download_model(*app.state, "tiny", on_progress()); });
        ASSERT_TRUE(mid_transfer.wait_held(std::chrono::minutes(2))) << "the download never made progress";
        held_at = mid_transfer.payload()["downloadedBytes"].get<std::uint64_t>();
        app.state->stopping = true;
        mid_transfer.release();
        // How soon it notices is a benchmark figure; this bound only ends a hang.
        ASSERT_EQ(running.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        auto done = running.get();
        ASSERT_TRUE(done) << done.error();
        result = std::move(*done);
        rt.join();
    }
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().display(), "download cancelled — partial file kept for resume");
    EXPECT_FALSE(registered("tiny"));
    // nothing was written after the stop was seen, and the run said where it stopped
    ASSERT_GT(held_at, 0u);
    ASSERT_LT(held_at, model_len());
    ASSERT_TRUE(fs::exists(part_path()));
    EXPECT_EQ(fs::file_size(part_path()), held_at);
    EXPECT_TRUE(file_bytes(part_path()) == file_bytes(source()).substr(0, held_at)) << "not the source's first bytes";
    EXPECT_EQ(log.matching(fmt::format("models: download of `tiny` cancelled at {} bytes (partial kept)", held_at)).size(),
              1u);
    EXPECT_EQ(events().size(), 2u) << "no report after the stop";

    app.state->stopping = false;
    auto again = download("tiny");
    ASSERT_TRUE(again) << again.error();
    EXPECT_THAT(access_log(),
                ::testing::Contains(fmt::format("GET /files/ggml-tiny.bin HTTP/1.1 \"bytes={}-\" 206", held_at)));
    EXPECT_TRUE(same_bytes(final_path(), source()));
}

// The child half of the next test, in a process of its own under the file
// size limit its parent set; skipped when run any other way.
TEST(DownloadWriteLimitChild, DownloadsUnderTheFileSizeLimit) {
    const char* result = std::getenv("KESU_DL_CHILD_RESULT");
    if (!result) GTEST_SKIP() << "run by DownloadTest.AFailedWriteKeepsTheBytesWritten";
    test::TestRuntime runtime;
    OvelState state;
    state.models_dir = std::getenv("KESU_DL_CHILD_MODELS");
    auto client = HttpClient::create();
    ASSERT_TRUE(client);
    state.http_client = *client;
    state.downloads.base_url = std::getenv("KESU_DL_CHILD_URL");
    state.downloads.ca_file = std::getenv("KESU_DL_CHILD_CA");
    state.downloads.low_speed_seconds = test::kNeverTooSlow;
    auto r = download_model(state, "tiny", {});
    std::ofstream(result) << (r ? "ok" : r.error().display() + "|" + std::to_string(static_cast<int>(r.error().kind)));
}

TEST_F(DownloadTest, AFailedWriteKeepsTheBytesWritten) {
    // A child whose file size limit is 4 MiB, with SIGXFSZ ignored so the
    // write fails with EFBIG instead of killing it. The child is this binary
    // started afresh: a fork alone would copy the locks other threads held
    // at that moment (the allocator's among them) and could hang on one.
    const fs::path result = models_dir().parent_path() / "child-result";
    std::vector<std::string> args = {fs::read_symlink("/proc/self/exe").string(),
                                     "--gtest_filter=DownloadWriteLimitChild.*"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("KESU_DL_CHILD_RESULT=" + result.string());
    env.push_back("KESU_DL_CHILD_MODELS=" + models_dir().string());
    env.push_back("KESU_DL_CHILD_URL=" + app.state->downloads.base_url);
    env.push_back("KESU_DL_CHILD_CA=" + app.state->downloads.ca_file);
    auto pointers = [](std::vector<std::string>& v) {
        std::vector<char*> p;
        for (auto& s : v) p.push_back(s.data());
        p.push_back(nullptr);
        return p;
    };
    auto argv = pointers(args), envp = pointers(env);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // only async-signal-safe calls until the exec; an ignored signal stays ignored across it
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{4 << 20, 4 << 20};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child half failed: " << status;
    EXPECT_EQ(file_bytes(result), "File too large (os error 27)|" + std::to_string(static_cast<int>(ModelError::Kind::Io)));
    ASSERT_TRUE(fs::exists(part_path()));
    EXPECT_EQ(fs::file_size(part_path()), 4u << 20);
    EXPECT_EQ(file_bytes(part_path()), file_bytes(source()).substr(0, 4 << 20));
}

}  // namespace
}  // namespace kesu
