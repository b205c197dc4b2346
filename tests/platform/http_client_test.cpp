// The shared HTTP client against a real server on the loopback address.
#include "support/temp_dir.h"
#include "platform/http.h"
#include "support/local_server.h"
#include "support/poll.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Fills in the URL and leaves the other settings at their defaults.
kesu::HttpRequest request(std::string url) {
    kesu::HttpRequest r;
    r.url = std::move(url);
    return r;
}

// A static file server on 127.0.0.1 that honours Range, for one test.
class LocalServer : public ::testing::Test {
protected:
    // The directory has to be known before the server starts, as it is passed on its command line.
    // Proxy settings are bypassed first, so that requests to the loopback address reach this
    // server.
    void SetUp() override {
        dir_ = tmp_.path();
        kesu::test::bypass_proxies_for_loopback();
        server_ = kesu::test::ServerProcess::reporting_port(
            {KESU_PYTHON3, std::string(KESU_SOURCE_DIR) + "/tests/support/range_http_server.py", dir_.string()});
        // A fatal failure in SetUp makes the test body be skipped, so no test runs against a
        // server that is not there.
        ASSERT_TRUE(server_.started()) << "local HTTP server did not start";
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
    }

    // Members are destroyed in reverse order: the server goes first and the directory it serves
    // from last.
    kesu::test::TempDir tmp_;
    fs::path dir_;
    kesu::test::ServerProcess server_;
};

TEST_F(LocalServer, StreamsTheBodyAfterTheHead) {
    std::string content(300000, '\0');
    // The factor 7 is odd, so the pattern runs through all 256 byte values, zero and line ends
    // included. A body cut at a zero byte or shifted by a few bytes would not compare equal.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    // The stream is a temporary and is closed at the end of the statement, so the file is complete
    // before the request is made.
    std::ofstream(dir_ / "model.bin", std::ios::binary) << content;

    auto client = kesu::HttpClient::create();
    ASSERT_TRUE(client);
    std::string body;
    int chunks = 0;
    std::optional<kesu::HttpResponseHead> head_seen;
    // The head callback here returns nothing, and the transfer goes on. The one in
    // TestServers::run returns a bool that can end it.
    auto r = (*client)->get(
        {url("/model.bin"), {{"X-Test", "1"}}, std::nullopt, 10000},
        [&](const kesu::HttpResponseHead& h) { head_seen = h; },
        [&](std::string_view c) {
            EXPECT_TRUE(head_seen) << "the head comes before the first chunk";
            body.append(c);
            ++chunks;
            // True asks for more; false would end the transfer.
            return true;
        });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->content_length, content.size());
    EXPECT_EQ(body, content);
    // The 300000 bytes are more than libcurl hands over in one write, so a single chunk would mean
    // that the body had been gathered first.
    EXPECT_GT(chunks, 1);
}

TEST_F(LocalServer, RangeRequestResumesFromAnOffset) {
    std::string content = "0123456789abcdefghij";
    std::ofstream(dir_ / "part.bin", std::ios::binary) << content;
    auto client = kesu::HttpClient::create();
    ASSERT_TRUE(client);
    // The file has 20 bytes, at offsets 0 to 19. Offset 0 still sends a Range and gets 206, not
    // 200; offset 19 leaves the last byte; offset 20 is the first one past the end and gets 416.
    struct Case {
        std::uint64_t from;
        long status;
        std::string body;
    } cases[] = {{0, 206, content}, {7, 206, content.substr(7)}, {19, 206, "j"}, {20, 416, ""}};
    for (const auto& c : cases) {
        auto req = request(url("/part.bin"));
        req.range_from = c.from;
        std::string body;
        // An empty head callback is allowed.
        auto r = (*client)->get(req, {}, [&](std::string_view chunk) {
            body.append(chunk);
            return true;
        });
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, c.status) << c.from;
        EXPECT_EQ(body, c.body) << c.from;
        // The length is that of the part sent and not of the file: 13 for offset 7. A caller who
        // wants the full size has to add the offset.
        if (c.status == 206) EXPECT_EQ(r->content_length, c.body.size());
    }
}

TEST_F(LocalServer, ErrorStatusAndAbortAndRefusedConnection) {
    auto client = kesu::HttpClient::create();
    ASSERT_TRUE(client);
    auto missing = (*client)->get(request(url("/nope.bin")), {}, [](std::string_view) { return true; });
    // An HTTP error status is still an answer: the result holds a value, and the caller has to
    // look at the status itself. The error side is for transfers that got no complete answer, such
    // as the refused connection below.
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(missing->status, 404);

    std::ofstream(dir_ / "big.bin", std::ios::binary) << std::string(1 << 20, 'x');
    std::size_t got = 0;
    auto aborted = (*client)->get(request(url("/big.bin")), {}, [&](std::string_view c) {
        got += c.size();
        return false;  // the caller stops after the first chunk
    });
    // Stopping by returning false is the caller's own choice and is not reported as an error.
    ASSERT_TRUE(aborted) << aborted.error();
    // The file has 1048576 bytes, so a count below that shows that the transfer did end early.
    EXPECT_LT(got, std::size_t{1} << 20);

    kesu::test::DeadPort dead;
    auto refused = (*client)->get(request("http://" + dead.host() + "/x"), {}, [](std::string_view) { return true; });
    EXPECT_FALSE(refused);
}

// The misbehaving server twice: over TLS with a certificate made for this run,
// and plain, so requests can be refused by protocol and redirected across.
class TestServers : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the certificate and the two servers are
    // made a single time and shared through the static pointers.
    static void SetUpTestSuite() {
        // mkdtemp writes the chosen name over the X characters, so this must be an array that can
        // be changed and not a pointer to a literal.
        char tmpl[] = "/tmp/kesu-https-XXXXXX";
        dir_ = new fs::path(mkdtemp(tmpl));
        kesu::test::bypass_proxies_for_loopback();
        // The certificate has to be on disk before the TLS server below is started.
        ASSERT_TRUE(kesu::test::make_loopback_certificate(*dir_));
        std::string content(100000, '\0');
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + 1);
        std::ofstream(*dir_ / "file.bin", std::ios::binary) << content;
        tls_ = new kesu::test::ServerProcess(kesu::test::start_test_http_server(*dir_, *dir_));
        plain_ = new kesu::test::ServerProcess(kesu::test::start_test_http_server(*dir_));
    }
    // The servers are ended before the directory they read from is removed. The pointers are
    // static, so nothing else would free them.
    static void TearDownTestSuite() {
        delete tls_;
        delete plain_;
        fs::remove_all(*dir_);
        delete dir_;
    }
    void SetUp() override {
        // Checked before each test, so that every one fails with this message if a server is
        // missing.
        ASSERT_TRUE(tls_->started() && plain_->started()) << "test servers did not start";
        // Each test gets a client of its own, while the servers are shared.
        auto c = kesu::HttpClient::create();
        ASSERT_TRUE(c);
        client_ = *c;
    }
    static std::string https(const std::string& path) {
        return "https://127.0.0.1:" + std::to_string(tls_->port()) + path;
    }
    static std::string http(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(plain_->port()) + path;
    }
    static kesu::HttpRequest tls_request(const std::string& path) {
        auto r = request(https(path));
        // The certificate is self-signed, so it has to be named as its own authority. A request
        // without this line fails at the handshake, which the certificate test relies on.
        r.ca_file = (*dir_ / "cert.pem").string();
        return r;
    }
    static std::string file() {
        std::ifstream in(*dir_ / "file.bin", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Runs one request, recording the head callbacks and every body byte.
    struct Outcome {
        std::expected<kesu::HttpResponseHead, kesu::HttpError> result;
        std::vector<kesu::HttpResponseHead> heads;
        std::string body;
    };
    // The value of accept_head is what the head callback returns: with false the transfer ends
    // before the body. The callbacks write into o by reference, which works because get returns
    // after the last of them has run.
    Outcome run(const kesu::HttpRequest& req, bool accept_head = true) {
        // Starts out as an error, since the real result is known when get returns.
        Outcome o{std::unexpected(kesu::HttpError{}), {}, {}};
        o.result = client_->get(
            req,
            [&](const kesu::HttpResponseHead& h) {
                // Checked at each head, so a head arriving in the middle of a body would be
                // noticed too.
                EXPECT_TRUE(o.body.empty()) << "the head comes before any body byte";
                // Appends instead of overwriting, so that a test can tell one head from several.
                o.heads.push_back(h);
                return accept_head;
            },
            [&](std::string_view c) {
                o.body.append(c);
                return true;
            });
        return o;
    }

    static inline fs::path* dir_ = nullptr;
    static inline kesu::test::ServerProcess* tls_ = nullptr;
    static inline kesu::test::ServerProcess* plain_ = nullptr;
    std::shared_ptr<kesu::HttpClient> client_;
};

TEST_F(TestServers, FinalHeadComesOnceBeforeTheBodyAndCanEndTheTransfer) {
    auto whole = run(tls_request("/files/file.bin"));
    ASSERT_TRUE(whole.result) << whole.result.error();
    ASSERT_EQ(whole.heads.size(), 1u);
    EXPECT_EQ(whole.heads[0].status, 200);
    EXPECT_EQ(whole.heads[0].content_length, 100000u);
    // A full answer has no Content-Range, which lets a caller tell it from a resumed one.
    EXPECT_FALSE(whole.heads[0].content_range);
    EXPECT_EQ(whole.body, file());

    auto ranged_req = tls_request("/files/file.bin");
    // Leaves 100000 - 99990 = 10 bytes, the last at offset 99999, as the header text below says.
    ranged_req.range_from = 99990;
    auto ranged = run(ranged_req);
    ASSERT_TRUE(ranged.result) << ranged.result.error();
    ASSERT_EQ(ranged.heads.size(), 1u);
    EXPECT_EQ(ranged.heads[0].status, 206);
    EXPECT_EQ(ranged.heads[0].content_length, 10u);
    EXPECT_EQ(ranged.heads[0].content_range, "bytes 99990-99999/100000");
    EXPECT_EQ(ranged.body, file().substr(99990));

    // Declined at its head: no body byte arrives, and that is no error.
    auto declined = run(tls_request("/files/file.bin"), false);
    ASSERT_TRUE(declined.result) << declined.result.error();
    // The status of the declined answer is still in the result.
    EXPECT_EQ(declined.result->status, 200);
    EXPECT_EQ(declined.heads.size(), 1u);
    EXPECT_TRUE(declined.body.empty());

    // Trailers after a chunked body are no second head.
    auto trailed = run(tls_request("/trailer/file.bin"));
    ASSERT_TRUE(trailed.result) << trailed.result.error();
    ASSERT_EQ(trailed.heads.size(), 1u);
    // A chunked answer does not announce its length, so the field stays empty and is not 0.
    // Progress for such a body has no total to go by.
    EXPECT_FALSE(trailed.heads[0].content_length);
    EXPECT_EQ(trailed.body, file());

    // Through a redirect only the final head is reported.
    auto redirected = run(tls_request("/redirect/302?" + https("/files/file.bin")));
    ASSERT_TRUE(redirected.result) << redirected.result.error();
    // The 302 itself would have been a second entry here.
    ASSERT_EQ(redirected.heads.size(), 1u);
    EXPECT_EQ(redirected.heads[0].status, 200);
    EXPECT_EQ(redirected.body, file());
}

TEST_F(TestServers, NoBodyOfAFailureStatusReachesTheCaller) {
    struct Case {
        std::string path;
        // With false the redirect is itself the final answer, so its 302 is reported and its body
        // held back like that of an error.
        bool follow;
        long status;
    } cases[] = {
        {"/status/404", true, 404},
        {"/status/429", true, 429},
        {"/status/503", true, 503},
        {"/redirect/302?" + https("/files/file.bin"), false, 302},
    };
    for (const auto& c : cases) {
        auto req = tls_request(c.path);
        req.follow_redirects = c.follow;
        auto o = run(req);
        ASSERT_TRUE(o.result) << c.path << ": " << o.result.error();
        EXPECT_EQ(o.result->status, c.status) << c.path;
        // The head still arrives, so the caller learns the status although no byte of the body
        // follows.
        ASSERT_EQ(o.heads.size(), 1u) << c.path;
        EXPECT_EQ(o.heads[0].status, c.status) << c.path;
        // A caller that appends each chunk to a file would otherwise store the error page as part
        // of the download.
        EXPECT_TRUE(o.body.empty()) << c.path << " leaked: " << o.body;
    }
}

TEST_F(TestServers, ProtocolsAndCertificatesAreEnforced) {
    struct Case {
        std::string name;
        kesu::HttpRequest req;
        std::string error;  // empty: succeeds
    };
    // Works on a copy, so the request passed in keeps its default protocols. One field covers the
    // first URL and the other the redirects. The second row needs the latter: its first URL is
    // https and passes, and the hop to http is what gets refused.
    auto https_only = [](kesu::HttpRequest r) {
        r.protocols = "https";
        r.redirect_protocols = "https";
        return r;
    };
    // An https request that names no CA file, unlike those from tls_request.
    auto untrusted = request(https("/files/file.bin"));
    std::vector<Case> cases{
        {"plain URL refused", https_only(request(http("/files/file.bin"))), "Protocol \"http\" not supported"},
        {"redirect to plain refused", https_only(tls_request("/redirect/302?" + http("/files/file.bin"))),
         "Protocol \"http\" not supported"},
        {"redirect to plain allowed by default", tls_request("/redirect/302?" + http("/files/file.bin")), ""},
        {"https allowed", https_only(tls_request("/redirect/301?" + https("/files/file.bin"))), ""},
        {"self-signed without the CA", untrusted, "SSL certificate problem: self-signed certificate"},
    };
    for (const auto& c : cases) {
        auto o = run(c.req);
        if (c.error.empty()) {
            ASSERT_TRUE(o.result) << c.name << ": " << o.result.error();
            EXPECT_EQ(o.body, file()) << c.name;
        } else {
            ASSERT_FALSE(o.result) << c.name;
            // A refusal must not look like a stop, which would suggest that the program had ended
            // the transfer itself.
            EXPECT_FALSE(o.result.error().stopped()) << c.name;
            // The expected words are libcurl's own and are searched for within the text, which may
            // hold more around them.
            EXPECT_NE(o.result.error().text.find(c.error), std::string::npos) << c.name << ": " << o.result.error();
            EXPECT_TRUE(o.body.empty()) << c.name;
        }
    }
}

TEST_F(TestServers, StalledTransfersEndWithLibcurlsReason) {
    auto slow = tls_request("/stall/file.bin");
    // The limit trips when fewer than 1024 bytes a second arrive over 2 seconds. The server sends
    // 1000 bytes and then holds back, so it is bound to be reached.
    slow.low_speed_bytes = 1024;
    slow.low_speed_seconds = 2;
    Outcome o;
    // The limit counts from the request: on a busy machine it can trip before
    // the server's answer came, a run that shows nothing of a stall, so that
    // one is made again.
    ASSERT_TRUE(kesu::test::poll_until(
        [&] {
            // Keeps the last run, so the checks below look at the one that ended the polling.
            o = run(slow);
            return !o.heads.empty();
        },
        std::chrono::minutes(2), std::chrono::milliseconds(0)))
        << "the stalling server never answered before the limit";
    ASSERT_FALSE(o.result);
    EXPECT_FALSE(o.result.error().stopped());
    EXPECT_NE(o.result.error().text.find("Operation too slow. Less than 1024 bytes/sec transferred the last 2 seconds"),
              std::string::npos)
        << o.result.error();
    // Bytes received before the stall have already gone to the caller, and the failure does not
    // take them back. A download can resume after them.
    EXPECT_EQ(o.body, file().substr(0, 1000));

    // The overall limit too counts from the request: one that trips in the
    // connection or its handshake ("Connection timed out after") is no stall,
    // so the request is made again with twice the time until it got as far as
    // the server's answer.
    auto capped = tls_request("/stall/file.bin");
    // The tries allow 1500 ms, 3000 ms and so on, up to 192000 ms for the eighth.
    capped.timeout_ms = 1500;
    Outcome t;
    // The doubling happens in the loop's step, which a break skips. After eight tries without an
    // answer the value is therefore twice the last limit used, and the message below halves it
    // again.
    for (int tries = 0; tries < 8; ++tries, capped.timeout_ms *= 2) {
        t = run(capped);
        if (!t.heads.empty()) break;
    }
    ASSERT_FALSE(t.heads.empty()) << "no answer from the stalling server before the limit, the last at "
                                  << capped.timeout_ms / 2 << " ms: " << (t.result ? "" : t.result.error().text);
    ASSERT_FALSE(t.result);
    EXPECT_FALSE(t.result.error().stopped());
    EXPECT_NE(t.result.error().text.find("Operation timed out after"), std::string::npos) << t.result.error();
    EXPECT_EQ(t.body, file().substr(0, 1000));
}

TEST_F(TestServers, TheStopFlagEndsATransferAsStopped) {
    std::atomic<bool> stop{false};
    auto req = tls_request("/stall/file.bin");
    // The request holds a pointer to the flag, so the flag has to outlive both transfers. It is
    // atomic because it may be set from a thread other than the one transferring.
    req.stop = &stop;
    std::size_t got = 0;
    auto r = client_->get(req, {}, [&](std::string_view c) {
        got += c.size();
        // The callback still returns true, so it is the flag that ends the transfer and not a
        // refusal by the caller, which would have counted as a success.
        stop = true;  // as the program's end would, while the server holds back
        return true;
    });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().stopped()) << r.error();
    // The 1000 bytes sent before the server held back, and nothing after the flag was set.
    EXPECT_EQ(got, 1000u);

    // Already set: nothing is sent at all.
    auto again = client_->get(req, {}, [&](std::string_view) {
        ADD_FAILURE() << "no byte expected";
        return true;
    });
    ASSERT_FALSE(again);
    // Reported as stopped and not as a failed connection, so a caller can treat both moments of
    // stopping alike.
    EXPECT_TRUE(again.error().stopped());
}

}  // namespace
