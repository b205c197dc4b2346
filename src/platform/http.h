#pragma once
// The shared HTTP client (libcurl): TLS with the system's certificates,
// proxies from the usual environment variables, redirects followed.
#include <cstdint>
#include <memory>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kesu {

struct HttpRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::uint64_t> range_from;  // sends "Range: bytes=N-"
    long timeout_ms = 0;                      // 0: no overall time-out
};

struct HttpResponseHead {
    long status = 0;
    std::optional<std::uint64_t> content_length;
};

class HttpClient {
public:
    // Fails only when libcurl cannot be initialised.
    static std::expected<std::shared_ptr<HttpClient>, std::string> create();

    // Streams the body to `on_chunk` (return false to abort). Blocks: run it on
    // the blocking pool. The head is reported before the first chunk.
    std::expected<HttpResponseHead, std::string> get(
        const HttpRequest& request, const std::function<void(const HttpResponseHead&)>& on_head,
        const std::function<bool(std::string_view chunk)>& on_chunk) const;

private:
    HttpClient() = default;
};

}  // namespace kesu
