/*
 * Runs one blocking GET per call on a fresh libcurl handle and hands the response to the caller
 * piece by piece. A Transfer on get's stack carries the state: header_cb feeds it header lines
 * until the final head is complete, then write_cb passes body bytes on. A callback ends the
 * transfer by returning 0, which libcurl reports as a write error; ended_by_caller lets get turn
 * that error back into a normal answer. The stop flag is polled through the progress callback.
 */
#include "platform/http.h"

#include <curl/curl.h>

#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>
#include <ostream>

namespace kesu {
namespace {

// `name` must be given in lower case, since just the line's side is lowered. The colon check keeps
// a longer header with the same beginning from matching.
bool header_is(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
    return true;
}

// Call it after header_is has matched: the +1 steps over the colon that header_is found.
std::string_view header_value(std::string_view line, std::size_t name_len) {
    std::string_view v = line.substr(name_len + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
    return v;
}

// The pointers borrow get's arguments and handle, which outlive the blocking curl_easy_perform
// call.
struct Transfer {
    const HttpRequest* request;
    const HeadHandler* on_head;
    const std::function<bool(std::string_view)>* on_chunk;
    CURL* curl;
    HttpResponseHead head;  // of the response being read
    bool location_seen = false;
    bool head_done = false;
    // Tells an ending the caller asked for from a real CURLE_WRITE_ERROR.
    bool ended_by_caller = false;

    // One header line of any response; the blank line ends a head.
    bool header_line(std::string_view line) {
        // Each response on the way starts with a status line, so resetting here keeps a redirect's
        // Content-Length or Location out of the final head.
        if (line.starts_with("HTTP/")) {
            head = {};
            location_seen = false;
            return true;
        }
        if (line == "\r\n" || line == "\n") return head_ended();
        if (header_is(line, "content-length")) {
            auto v = header_value(line, 14);
            std::uint64_t n = 0;
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            // The whole value has to be a number that fits; "12x" or an overflow leaves
            // content_length empty.
            if (ec == std::errc() && p == v.data() + v.size()) head.content_length = n;
        } else if (header_is(line, "content-range")) {
            head.content_range = std::string(header_value(line, 13));
        } else if (header_is(line, "location")) {
            location_seen = true;
        }
        return true;
    }

    bool head_ended() {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
        if (head.status < 200) return true;  // an interim answer; the real one follows
        // 304 answers a conditional request and leads nowhere, so it counts as a final head.
        const bool redirect = head.status >= 300 && head.status < 400 && head.status != 304;
        // Without a Location header libcurl has nothing to follow, and the 3xx itself becomes the
        // final response.
        if (request->follow_redirects && redirect && location_seen) return true;  // libcurl follows it
        head_done = true;
        // The handler runs first, so it sees failures too. A 404 reaches on_head, then ends the
        // transfer here, and get returns a head with status 404 rather than an error.
        if (!(*on_head)(head) || !head.success()) {
            ended_by_caller = true;
            return false;
        }
        return true;
    }
};

// Any count other than size * n makes libcurl abort, so 0 serves as the stop signal.
size_t header_cb(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    return t->header_line(std::string_view(data, size * n)) ? size * n : 0;
}

size_t write_cb(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->head_done) {
        // A body without a head (HTTP/0.9 is refused, so this is not expected).
        if (!t->head_ended()) return 0;
    }
    // With no on_chunk set, the body is read and dropped.
    if (*t->on_chunk && !(*t->on_chunk)(std::string_view(data, size * n))) {
        t->ended_by_caller = true;
        return 0;
    }
    return size * n;
}

// A non-zero return makes curl_easy_perform end with CURLE_ABORTED_BY_CALLBACK.
int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* stop = static_cast<const std::atomic<bool>*>(user);
    return stop->load() ? 1 : 0;
}

HttpError stopped_error() { return {HttpError::Kind::Stopped, "transfer stopped"}; }

}  // namespace

std::ostream& operator<<(std::ostream& os, const HttpError& e) { return os << e.text; }

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create() {
    static std::once_flag once;
    // Kept in a static so that later calls report the same result as the one real initialisation.
    static CURLcode init = CURLE_OK;
    std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (init != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(init)));
    // The constructor is private, which rules out std::make_shared.
    return std::shared_ptr<HttpClient>(new HttpClient());
}

// The client holds no state; handle, header list and Transfer belong to the call.
std::expected<HttpResponseHead, HttpError> HttpClient::get(
    const HttpRequest& request, const HeadHandler& on_head,
    const std::function<bool(std::string_view)>& on_chunk) const {
    if (request.stop && request.stop->load()) return std::unexpected(stopped_error());
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return std::unexpected(HttpError{HttpError::Kind::Failed, "could not create an HTTP handle"});
    Transfer t{&request, &on_head, &on_chunk, curl.get(), {}, false, false, false};
    curl_slist* list = nullptr;
    // curl_slist_append copies the string, so the temporary may die at the end of the statement.
    for (auto& [k, v] : request.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);
    // An offset of 100 gives "100-", from byte 100 to the end.
    std::string range = request.range_from ? std::to_string(*request.range_from) + "-" : "";
    char errbuf[CURL_ERROR_SIZE] = {};

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // Keeps libcurl from using signals for time-outs, which does not mix with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Otherwise a proxy's answer to CONNECT would reach header_line, and its 200 would pass for
    // the final head.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_cb);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "kesu-ovel");
    if (request.range_from) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    if (request.timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.timeout_ms);
    if (request.connect_timeout_ms > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
    if (request.low_speed_bytes > 0 && request.low_speed_seconds > 0) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, request.low_speed_seconds);
    }
    if (!request.protocols.empty()) curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
    if (!request.redirect_protocols.empty())
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, request.redirect_protocols.c_str());
    if (!request.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
    if (request.stop) {
        // libcurl skips the progress callback unless NOPROGRESS is switched off.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress_cb);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.stop));
    }

    const CURLcode rc = curl_easy_perform(c);
    // Must come before the general error check, which would report the caller's own ending as
    // Failed.
    if (rc == CURLE_WRITE_ERROR && t.ended_by_caller) return t.head;
    if (rc == CURLE_ABORTED_BY_CALLBACK && request.stop && request.stop->load())
        return std::unexpected(stopped_error());
    if (rc != CURLE_OK) {
        std::string text = errbuf;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // errbuf starts zeroed, so empty text means libcurl left no detail and the generic
        // description stands in.
        if (text.empty()) text = curl_easy_strerror(rc);
        return std::unexpected(HttpError{HttpError::Kind::Failed, std::move(text)});
    }
    if (!t.head_done) {
        // A head that ended without a body callback and without its blank
        // line being seen (not expected); report what libcurl knows.
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.head.status);
        // The handler's answer is ignored, as the transfer is already over.
        t.head_done = true;
        (*t.on_head)(t.head);
    }
    return t.head;
}

}  // namespace kesu
