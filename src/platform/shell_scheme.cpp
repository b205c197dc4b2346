// Our own URI scheme: the page's files, served from the asset table of the
// shell built last.
#include "platform/shell_internal.h"

#include <libsoup/soup.h>

namespace kesu::platform::shell_detail {
namespace {

// The web context and its scheme handler live for the process; they serve
// the shell built last (main thread only).
Shell::Impl* g_scheme_owner = nullptr;

// Answers one request on each path that returns normally; a throw is left to on_scheme_request()
// to answer.
void serve_scheme_request(WebKitURISchemeRequest* request) {
    auto* impl = g_scheme_owner;
    if (!impl) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the window shell is gone");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A missing path is served as "/". A shell configured without serve_asset answers status 500
    // with a plain text body.
    AssetResponse r = impl->config.serve_asset ? impl->config.serve_asset(path ? path : "/")
                                               : AssetResponse{500, {{"Content-Type", "text/plain"}}, "no assets"};
    // The body is copied because r ends with this function, while WebKit may still be reading the
    // stream. The stream keeps its own reference, so ours can go at once.
    auto* bytes = g_bytes_new(r.body.data(), r.body.size());
    std::unique_ptr<GInputStream, GDel<GInputStream>> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    std::unique_ptr<WebKitURISchemeResponse, GDel<WebKitURISchemeResponse>> resp(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(r.body.size())));
    webkit_uri_scheme_response_set_status(resp.get(), static_cast<guint>(r.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (auto& [k, v] : r.headers) {
        // Header names are compared without case. The content type is set on the response itself
        // and is also appended with the other headers.
        if (g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0)
            webkit_uri_scheme_response_set_content_type(resp.get(), v.c_str());
        soup_message_headers_append(headers, k.c_str(), v.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(resp.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, resp.get());
}

// The body returns true once the request is answered, even with the "shell is gone" error. Only a
// throw yields guarded()'s neutral false and reaches the error below, so no request is finished
// twice here.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    // An unanswered request would leave the page waiting for ever.
    if (guarded("serving a page file", [&] { serve_scheme_request(request); return true; })) return;
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the file could not be served");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
}

}  // namespace

void serve_scheme_for(Shell::Impl* impl) {
    // The static initialiser runs on the first call only. Later shells just change g_scheme_owner,
    // which the handler reads at each request.
    static const bool registered = [ctx = impl->context] {
        webkit_web_context_register_uri_scheme(ctx, kScheme, on_scheme_request, nullptr, nullptr);
        WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
        webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);
        return true;
    }();
    (void)registered;
    g_scheme_owner = impl;
}

void release_scheme(Shell::Impl* impl) {
    // With shell A built before shell B, destroying A must leave B serving, so only the current
    // owner clears the pointer.
    if (g_scheme_owner == impl) g_scheme_owner = nullptr;
}

}  // namespace kesu::platform::shell_detail
