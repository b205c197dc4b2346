/*
 * Checks the network probe without leaving the machine. check_network runs against real loopback
 * sockets for success, refusal and time-out, and against injected resolvers for name failures;
 * host_port_of is checked on its own with a table of URLs. The error texts are compared in full,
 * so rewording one breaks a test.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "probe/network.h"
#include "probe_fixture.h"

namespace kesu::test {
namespace {

TEST(CheckNetwork, ListenerRefusalAndTimeOutOnLoopback) {
    {
        Loopback server(8);
        // Nothing calls accept: the kernel completes the handshake for a listening socket, which
        // is enough for a round trip. On loopback it may round down to 0, hence the bound below.
        auto rtt = check_network(server.url());
        ASSERT_TRUE(rtt) << rtt.error();
        EXPECT_GE(rtt->count(), 0);
    }
    {
        std::string url;
        {
            Loopback closed(std::nullopt);  // bound, never listening: refused
            url = closed.url();
            auto r = check_network(url);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "no route: connection refused");
        }
    }
    {
        // A full accept queue drops the next handshake, so the connect times out.
        Loopback server(0);
        // On Linux a backlog of 0 still admits one connection, so this one has to be in place
        // before the check to fill the queue.
        int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(server.port);
        ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        const auto start = std::chrono::steady_clock::now();
        auto r = check_network(server.url());
        ::close(filler);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "no route: connection timed out");
        // The lower bound tells a real wait from an early failure that reports the same text.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
    }
}

TEST(CheckNetwork, ResolverAndConfiguration) {
    ProbeResolver failing = [](const std::string& host) -> std::expected<std::vector<ResolvedAddress>, std::string> {
        // The resolver must receive the bare host, without scheme or path.
        EXPECT_EQ(host, "models.example");
        return std::unexpected(std::string("Name or service not known"));
    };
    auto r = check_network("https://models.example/ggml", failing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the name could not be resolved: Name or service not known");

    // A lookup that succeeds with no addresses has its own error, distinct from a failed lookup.
    ProbeResolver empty = [](const std::string&) -> std::expected<std::vector<ResolvedAddress>, std::string> {
        return std::vector<ResolvedAddress>{};
    };
    EXPECT_EQ(check_network("https://models.example", empty).error(), "the name resolved to no address");
    EXPECT_EQ(check_network("").error(), "no model download host is configured");

    // The real resolver for a literal loopback address never leaves the machine.
    auto local = resolve_host("127.0.0.1");
    ASSERT_TRUE(local);
    ASSERT_EQ(local->size(), 1u);
    EXPECT_EQ(local->front().address, "127.0.0.1");
}

TEST(HostPort, PortOfTheBaseUrl) {
    struct Case {
        std::string url;
        std::optional<std::string> host;
        std::uint16_t port;
    };
    // A missing port becomes 443, even without a scheme; user info and IPv6 brackets are stripped.
    // Port 0, 70000 (above the 16-bit limit of 65535), a non-numeric port and an empty host give
    // no result, and the port column is then not compared.
    const Case cases[] = {
        {"https://models.example/path", "models.example", 443},
        {"http://127.0.0.1:8080/x?y", "127.0.0.1", 8080},
        {"https://user:pw@h.example:9/", "h.example", 9},
        {"https://[::1]:4443/", "::1", 4443},
        {"https://[::1]/", "::1", 443},
        {"h.example", "h.example", 443},
        {"https://h.example:0/", std::nullopt, 0},
        {"https://h.example:70000/", std::nullopt, 0},
        {"https://h.example:x/", std::nullopt, 0},
        {"https:///path", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto hp = host_port_of(c.url);
        EXPECT_EQ(hp.has_value(), c.host.has_value()) << c.url;
        // A mismatch above does not end the test, so both sides are checked before they are
        // dereferenced.
        if (hp && c.host) {
            EXPECT_EQ(hp->host, *c.host) << c.url;
            EXPECT_EQ(hp->port, c.port) << c.url;
        }
    }
}

}  // namespace
}  // namespace kesu::test
