// Long commands through the real dispatcher: downloads stalled against a
// server that accepts connections and never answers, and a stop whose drain
// cannot end. They hold none of the command pool's workers, so a short
// command still answers while they all run.
#include "session_fixture.h"

#include "platform/http.h"
#include "support/local_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

namespace kesu {
namespace {

using test::Json;
using test::SessionHarness;
using namespace std::chrono_literals;

// The answers of commands sent through the dispatcher, by a name of the test's.
class Answers {
public:
    platform::Responder responder(std::string key) {
        return platform::Responder::to([this, key](bool ok, const nlohmann::ordered_json& value) {
            {
                std::lock_guard lk(mu_);
                got_[key] = ok ? CommandResult(value) : CommandResult(std::unexpected(value.get<std::string>()));
            }
            cv_.notify_all();
        });
    }
    std::optional<CommandResult> wait(const std::string& key, std::chrono::milliseconds limit = test::kProgressLimit) {
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, limit, [&] { return got_.contains(key); })) return std::nullopt;
        return got_.at(key);
    }
    bool has(const std::string& key) {
        std::lock_guard lk(mu_);
        return got_.contains(key);
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, CommandResult> got_;
};

// Listens on 127.0.0.1; the kernel completes the connections into the
// backlog, and nothing ever reads from them.
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
    }
    ~SilentServer() {
        if (fd_ >= 0) ::close(fd_);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(CommandPool, LongCommandsLeaveTheWorkersToTheOthers) {
    test::bypass_proxies_for_loopback();
    Answers answers;  // outlives the harness's runtime, which may still answer
    SilentServer server;
    ASSERT_GT(server.port(), 0);
    SessionHarness h;
    auto& state = *h.app.state;
    auto client = HttpClient::create();
    ASSERT_TRUE(client) << client.error();
    state.http_client = *client;
    state.downloads.base_url = fmt::format("https://127.0.0.1:{}", server.port());
    state.downloads.connect_timeout_ms = 3600000;  // stalled until the test ends them
    state.downloads.low_speed_seconds = 0;
    test::EventHold gate(h.app, "ovel://transcript-segment");
    // However the test ends, the drain and the transfers end before the harness.
    struct EndLongCommands {
        test::EventHold& gate;
        OvelState& state;
        ~EndLongCommands() {
            gate.release();
            state.stopping.store(true);
        }
    } end_long_commands{gate, state};
    auto id = h.start();
    ASSERT_TRUE(id) << id.error();
    h.mic().play(test::spoken_sentence());
    ASSERT_TRUE(gate.wait_held()) << "no segment reached the forwarder";

    auto send = [&](std::string key, std::string cmd, nlohmann::json args) {
        platform::CommandMessage m{std::move(cmd), std::move(args), "main", answers.responder(std::move(key))};
        return invoke_handler(h.app, m);
    };
    ASSERT_TRUE(send("stop", "ovel_stop_session", {{"sessionId", *id}}));
    ASSERT_TRUE(test::eventually([&] { return test::finishing(h); })) << "the stop never admitted the session";
    const std::vector<std::string> models = {"base",           "small",     "medium",    "large-v3-turbo",
                                             "large-v3",       "tiny-q5_1", "base-q5_1", "small-q5_1"};
    ASSERT_GE(models.size(), kMinRuntimeWorkers);
    for (const auto& m : models) ASSERT_TRUE(send("download " + m, "ovel_download_model", {{"modelId", m}}));
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lk(state.active_downloads.mu);
        return state.active_downloads.ids.size() == models.size();
    })) << "the downloads did not all start";

    ASSERT_TRUE(send("list", "ovel_list_meetings", nlohmann::json::object()));
    auto listed = answers.wait("list", 120s);
    ASSERT_TRUE(listed) << "the list did not answer while the long commands ran";
    ASSERT_TRUE(*listed) << listed->error();
    ASSERT_EQ((*listed)->size(), 1u);
    EXPECT_EQ((**listed)[0]["id"], *id);
    EXPECT_FALSE(answers.has("stop"));
    for (const auto& m : models) EXPECT_FALSE(answers.has("download " + m)) << m;

    // End them: the drain goes on, the transfers end early.
    gate.release();
    auto stopped = answers.wait("stop");
    ASSERT_TRUE(stopped && *stopped) << (stopped ? stopped->error() : "no answer");
    state.stopping.store(true);
    for (const auto& m : models) {
        auto r = answers.wait("download " + m);
        ASSERT_TRUE(r) << "no answer for " << m;
        EXPECT_FALSE(*r) << m;
    }
}

}  // namespace
}  // namespace kesu
