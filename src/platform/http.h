#pragma once
// The shared HTTP client (libcurl): TLS with the system's certificates,
// proxies from the usual environment variables, redirects followed unless a
// request says otherwise.
#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kesu {

struct HttpRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::uint64_t> range_from;  // sends "Range: bytes=N-"
    long timeout_ms = 0;                      // 0: no overall time-out

    // Comma-separated libcurl protocol names, e.g. "https"; empty: libcurl's default.
    std::string protocols;
    std::string redirect_protocols;
    bool follow_redirects = true;
    std::string ca_file;          // empty: the system's certificates
    long connect_timeout_ms = 0;  // 0: libcurl's default
    // The transfer fails once it runs slower than `low_speed_bytes` per second
    // for `low_speed_seconds`; 0 disables the check.
    long low_speed_bytes = 0;
    long low_speed_seconds = 0;
    // Read while the transfer runs; once true the transfer ends with Stopped.
    const std::atomic<bool>* stop = nullptr;
};

// The head of the final response (redirects and interim answers are skipped).
struct HttpResponseHead {
    long status = 0;
    std::optional<std::uint64_t> content_length;
    std::optional<std::string> content_range;  // the header's value as sent

    bool success() const { return status >= 200 && status < 300; }
};

struct HttpError {
    enum class Kind { Failed, Stopped };
    Kind kind = Kind::Failed;
    std::string text;  // libcurl's own description of the cause

    bool stopped() const { return kind == Kind::Stopped; }
    const std::string& display() const { return text; }
};

std::ostream& operator<<(std::ostream& os, const HttpError& e);

// The head callback: returns false to end the transfer before any body byte.
// A callback that returns nothing always lets the body come.
class HeadHandler {
public:
    HeadHandler() = default;
    template <class F>
        requires std::invocable<F&, const HttpResponseHead&> && (!std::same_as<std::decay_t<F>, HeadHandler>)
    HeadHandler(F f) {  // NOLINT(google-explicit-constructor): lambdas pass straight in
        if constexpr (std::is_void_v<std::invoke_result_t<F&, const HttpResponseHead&>>)
            fn_ = [f = std::move(f)](const HttpResponseHead& h) mutable {
                f(h);
                return true;
            };
        else
            fn_ = std::move(f);
    }
    bool operator()(const HttpResponseHead& h) const { return !fn_ || fn_(h); }

private:
    std::function<bool(const HttpResponseHead&)> fn_;
};

class HttpClient {
public:
    // Fails only when libcurl cannot be initialised.
    static std::expected<std::shared_ptr<HttpClient>, std::string> create();

    // Blocks: run it on the blocking pool. `on_head` gets the final response's
    // head once it has ended, before any body byte. Only a 2xx body reaches
    // `on_chunk` (return false to abort); any other status ends the transfer
    // at its head. Ending it from a callback is not an error: the head is
    // returned.
    std::expected<HttpResponseHead, HttpError> get(const HttpRequest& request, const HeadHandler& on_head,
                                                   const std::function<bool(std::string_view chunk)>& on_chunk) const;

private:
    HttpClient() = default;
};

}  // namespace kesu
