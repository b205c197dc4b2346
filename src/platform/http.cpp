#include "platform/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace kesu {
namespace {

struct Transfer {
    const std::function<void(const HttpResponseHead&)>* on_head;
    const std::function<bool(std::string_view)>* on_chunk;
    CURL* curl;
    HttpResponseHead head;
    bool head_sent = false;
    bool aborted = false;

    void send_head() {
        if (head_sent) return;
        head_sent = true;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
        curl_off_t len = -1;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0)
            head.content_length = static_cast<std::uint64_t>(len);
        if (*on_head) (*on_head)(head);
    }
};

size_t write_cb(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->send_head();
    if (*t->on_chunk && !(*t->on_chunk)(std::string_view(data, size * n))) {
        t->aborted = true;
        return 0;
    }
    return size * n;
}

}  // namespace

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create() {
    static std::once_flag once;
    static CURLcode init = CURLE_OK;
    std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (init != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(init)));
    return std::shared_ptr<HttpClient>(new HttpClient());
}

std::expected<HttpResponseHead, std::string> HttpClient::get(
    const HttpRequest& request, const std::function<void(const HttpResponseHead&)>& on_head,
    const std::function<bool(std::string_view)>& on_chunk) const {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return std::unexpected(std::string("could not create an HTTP handle"));
    Transfer t{&on_head, &on_chunk, curl.get(), {}, false, false};
    curl_slist* list = nullptr;
    for (auto& [k, v] : request.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);
    std::string range = request.range_from ? std::to_string(*request.range_from) + "-" : "";
    curl_easy_setopt(curl.get(), CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "kesu-ovel");
    if (request.range_from) curl_easy_setopt(curl.get(), CURLOPT_RANGE, range.c_str());
    if (request.timeout_ms > 0) curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, request.timeout_ms);
    CURLcode rc = curl_easy_perform(curl.get());
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.aborted))
        return std::unexpected(std::string(curl_easy_strerror(rc)));
    t.send_head();
    return t.head;
}

}  // namespace kesu
