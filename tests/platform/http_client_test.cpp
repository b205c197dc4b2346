// The shared HTTP client against a real server on the loopback address.
#include "support/temp_dir.h"
#include "platform/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

kesu::HttpRequest request(std::string url) {
    kesu::HttpRequest r;
    r.url = std::move(url);
    return r;
}

bool connectable(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// A static file server on 127.0.0.1 that honours Range, for one test.
class LocalServer : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tmp_.path();
        port_ = free_port();
        pid_ = fork();
        if (pid_ == 0) {
            std::string port = std::to_string(port_);
            std::string script = std::string(KESU_SOURCE_DIR) + "/tests/support/range_http_server.py";
            execlp("python3", "python3", script.c_str(), port.c_str(), dir_.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 600 && !connectable(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(connectable(port_)) << "local HTTP server did not start";
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    kesu::test::TempDir tmp_;
    fs::path dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

TEST_F(LocalServer, StreamsTheBodyAfterTheHead) {
    std::string content(300000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    std::ofstream(dir_ / "model.bin", std::ios::binary) << content;

    auto client = kesu::HttpClient::create();
    ASSERT_TRUE(client);
    std::string body;
    int chunks = 0;
    std::optional<kesu::HttpResponseHead> head_seen;
    auto r = (*client)->get(
        {url("/model.bin"), {{"X-Test", "1"}}, std::nullopt, 10000},
        [&](const kesu::HttpResponseHead& h) { head_seen = h; },
        [&](std::string_view c) {
            EXPECT_TRUE(head_seen) << "the head comes before the first chunk";
            body.append(c);
            ++chunks;
            return true;
        });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->content_length, content.size());
    EXPECT_EQ(body, content);
    EXPECT_GT(chunks, 1);
}

TEST_F(LocalServer, RangeRequestResumesFromAnOffset) {
    std::string content = "0123456789abcdefghij";
    std::ofstream(dir_ / "part.bin", std::ios::binary) << content;
    auto client = kesu::HttpClient::create();
    ASSERT_TRUE(client);
    struct Case {
        std::uint64_t from;
        long status;
        std::string body;
    } cases[] = {{0, 206, content}, {7, 206, content.substr(7)}, {19, 206, "j"}, {20, 416, ""}};
    for (const auto& c : cases) {
        auto req = request(url("/part.bin"));
        req.range_from = c.from;
        std::string body;
        auto r = (*client)->get(req, {}, [&](std::string_view chunk) {
            body.append(chunk);
            return true;
        });
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, c.status) << c.from;
        EXPECT_EQ(body, c.body) << c.from;
        if (c.status == 206) EXPECT_EQ(r->content_length, c.body.size());
    }
}

TEST_F(LocalServer, ErrorStatusAndAbortAndRefusedConnection) {
    auto client = kesu::HttpClient::create();
    ASSERT_TRUE(client);
    auto missing = (*client)->get(request(url("/nope.bin")), {}, [](std::string_view) { return true; });
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(missing->status, 404);

    std::ofstream(dir_ / "big.bin", std::ios::binary) << std::string(1 << 20, 'x');
    std::size_t got = 0;
    auto aborted = (*client)->get(request(url("/big.bin")), {}, [&](std::string_view c) {
        got += c.size();
        return false;  // the caller stops after the first chunk
    });
    ASSERT_TRUE(aborted) << aborted.error();
    EXPECT_LT(got, std::size_t{1} << 20);

    auto refused = (*client)->get(request("http://127.0.0.1:" + std::to_string(free_port()) + "/x"), {},
                                  [](std::string_view) { return true; });
    EXPECT_FALSE(refused);
}

}  // namespace
