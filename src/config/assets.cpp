/*
 * Answers requests for the interface's files from Brotli streams held in memory. serve_asset turns
 * the request path into a key, tries a fixed series of fallbacks through AssetTable::get, and
 * picks the content type from the key that was found. For HTML it also writes nonces into the
 * decoded page and builds a policy header carrying the same nonces, so page and header have to
 * come from the same call. Table and policy are only read; each response works on its own copies.
 */
#include "platform/utf8.h"
#include "config/assets.h"

#include <brotli/decode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "platform/log.h"

namespace kesu {

namespace {

spdlog::logger& lg() { return log_target("kesu_ovel_lib::config::assets"); }

constexpr std::string_view kScriptNoncePlaceholder = "__SCRIPT_NONCE__";
constexpr std::string_view kStyleNoncePlaceholder = "__STYLE_NONCE__";

struct BrotliDecoderDeleter {
    void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// Decodes a complete stream in one go. `size_hint` only sets the first buffer size, so a wrong
// hint costs time or memory but not correctness.
std::optional<std::string> brotli_decode(std::span<const unsigned char> in, std::size_t size_hint) {
    std::unique_ptr<BrotliDecoderState, BrotliDecoderDeleter> st(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!st) return std::nullopt;
    std::string out;
    // The floor of 64 keeps the buffer from starting empty, as doubling zero would never make
    // room. With a hint of 100 and 250 decoded bytes the buffer grows 100, 200, 400 and is then
    // trimmed to 250.
    out.resize(std::max<std::size_t>(size_hint, 64));
    std::size_t avail_in = in.size();
    const std::uint8_t* next_in = in.data();
    std::size_t written = 0;
    for (;;) {
        std::size_t avail_out = out.size() - written;
        // Computed anew on each pass because the resize below may move the buffer.
        auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + written;
        auto r = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        written = out.size() - avail_out;
        if (r == BROTLI_DECODER_RESULT_SUCCESS) {
            if (avail_in != 0) return std::nullopt;  // trailing garbage
            out.resize(written);
            return out;
        }
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            out.resize(out.size() * 2);
            continue;
        }
        return std::nullopt;  // error, or the stream ended early
    }
}

std::string with_slash(std::string_view key) {
    return key.starts_with('/') ? std::string(key) : "/" + std::string(key);
}

// Random 64-bit number in decimal. Digits alone need no escaping, either in an HTML attribute or
// in a policy source.
std::string fresh_nonce() {
    static const int init = sodium_init();  // idempotent and thread-safe; result unused
    (void)init;
    std::uint64_t n = 0;
    randombytes_buf(&n, sizeof n);
    return std::to_string(n);
}

// Replaces every `placeholder` in `body` with its own fresh nonce; returns them in order.
std::vector<std::string> fill_nonces(std::string& body, std::string_view placeholder) {
    std::vector<std::string> nonces;
    std::size_t pos = 0;
    while ((pos = body.find(placeholder, pos)) != std::string::npos) {
        nonces.push_back(fresh_nonce());
        body.replace(pos, placeholder.size(), nonces.back());
        // Continues after the inserted digits, so the text just written is not searched again.
        pos += nonces.back().size();
    }
    return nonces;
}

// Adds nonces and hashes to one directive, creating it if absent. For example, nonce 42 turns
// "style-src 'self' 'unsafe-inline'" into "style-src 'self' 'unsafe-inline' 'nonce-42'".
void extend_directive(Csp& csp, std::string_view name, const std::vector<std::string>& nonces,
                      const std::vector<std::string>& hashes) {
    // With nothing to add the directive must not be created: a new one would replace default-src
    // for its kind of content.
    if (nonces.empty() && hashes.empty()) return;
    auto it = std::ranges::find(csp, name, &CspDirective::name);
    if (it == csp.end()) {
        csp.push_back({std::string(name), {}});
        // push_back may reallocate the list, so the iterator is taken afresh.
        it = std::prev(csp.end());
    }
    auto& src = it->sources;
    if (std::ranges::find(src, "'self'") == src.end()) src.emplace_back("'self'");
    for (const auto& n : nonces) src.push_back("'nonce-" + n + "'");
    for (const auto& h : hashes) src.push_back(h);
}

std::string_view content_type(std::string_view key) {
    if (key.ends_with(".html")) return "text/html";
    if (key.ends_with(".js")) return "text/javascript";
    if (key.ends_with(".css")) return "text/css";
    return "application/octet-stream";
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string serialize_csp(const Csp& csp) {
    std::string out;
    for (const auto& d : csp) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const auto& s : d.sources) {
            out += ' ';
            out += s;
        }
    }
    return out;
}

// Decodes all escapes to bytes before the UTF-8 check, since one character can span several:
// "%C3%A9" is a single letter. A '%' without two hex digits after it stays as it is, and decoding
// happens once, so "%2541" becomes "%41".
std::string percent_decode_lossy(std::string_view s) {
    std::string bytes;
    bytes.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int h = hex_value(s[i + 1]);
            int l = hex_value(s[i + 2]);
            if (h >= 0 && l >= 0) {
                bytes.push_back(static_cast<char>(h * 16 + l));
                i += 2;
                continue;
            }
        }
        bytes.push_back(s[i]);
    }
    return lossy_utf8(bytes);
}

AssetTable::AssetTable(std::vector<EmbeddedAsset> assets, std::vector<CspHash> hashes,
                       std::map<std::string, std::vector<CspHash>> page_hashes)
    : assets_(std::move(assets)), hashes_(std::move(hashes)), page_hashes_(std::move(page_hashes)) {}

// The entries are copied, but their keys and streams are views into the embedded data, which must
// outlive the table. The hashes become owned strings.
AssetTable AssetTable::embedded() {
    auto files = embedded_assets();
    std::vector<CspHash> hashes;
    for (auto h : embedded_script_hashes()) hashes.push_back({CspHashKind::Script, std::string(h)});
    // the page shell carries no inline code of its own
    return AssetTable({files.begin(), files.end()}, std::move(hashes), {{"/index.html", {}}});
}

// A missing key and a damaged stream both give none; only the damaged one is logged as an error
// here. serve_asset therefore goes on to its fallbacks in either case.
std::optional<std::string> AssetTable::get(std::string_view key) const {
    const std::string k = with_slash(key);
    auto it = std::ranges::find(assets_, std::string_view(k), &EmbeddedAsset::key);
    if (it == assets_.end()) return std::nullopt;
    auto bytes = brotli_decode(it->brotli, it->decoded_size);
    if (!bytes) lg().error("asset `{}` is not a valid Brotli stream", k);
    return bytes;
}

std::vector<CspHash> AssetTable::page_hashes(std::string_view key) const {
    std::vector<CspHash> out = hashes_;
    if (auto it = page_hashes_.find(with_slash(key)); it != page_hashes_.end())
        out.insert(out.end(), it->second.begin(), it->second.end());
    return out;
}

// Names are compared exactly, including case, and the first match wins. The view is valid only
// while this asset and its headers stay unchanged.
std::optional<std::string_view> ServedAsset::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return std::string_view(v);
    return std::nullopt;
}

ServedAsset serve_asset(const AssetTable& table, const Csp& policy, std::string_view request_path) {
    std::string_view raw = request_path;
    // One trailing slash is removed before decoding and one leading slash after it, so "/docs/"
    // becomes "docs" and "/" becomes empty, which selects the page shell. A trailing "%2F" is not
    // removed.
    if (raw.ends_with('/')) raw.remove_suffix(1);
    std::string path = percent_decode_lossy(raw);
    if (path.starts_with('/')) path.erase(0, 1);
    if (path.empty()) path = "index.html";

    std::string resolved = path;
    auto body = table.get(resolved);
    // For "docs" the order is "docs", "docs.html", "docs/index.html" and finally "index.html".
    // `resolved` must follow each attempt, as the content type and page hashes below depend on it.
    for (std::string_view suffix : {".html", "/index.html"}) {
        if (body) break;
        resolved = path + std::string(suffix);
        lg().debug("Asset `{}` not found; fallback to {}", path, resolved);
        body = table.get(resolved);
    }
    if (!body) {
        resolved = "index.html";
        lg().debug("Asset `{}` not found; fallback to index.html", path);
        body = table.get(resolved);
    }

    ServedAsset r;
    // Reached only when the page shell cannot be delivered either; otherwise an unknown path is
    // answered with the shell and status 200.
    if (!body) {
        std::string error = "asset not found: " + path;
        lg().error("{}", error);
        r.status = 500;
        r.headers = {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", std::string(kAssetOrigin)}};
        r.body = std::move(error);
        return r;
    }

    r.headers.emplace_back("Content-Type", std::string(content_type(resolved)));
    if (resolved.ends_with(".html")) {
        // Extends a copy, so nonces of this response do not pile up in the shared policy.
        Csp csp = policy;
        std::vector<std::string> script_hashes, style_hashes;
        for (auto& h : table.page_hashes(resolved))
            (h.kind == CspHashKind::Script ? script_hashes : style_hashes).push_back(std::move(h.value));
        auto script_nonces = fill_nonces(*body, kScriptNoncePlaceholder);
        extend_directive(csp, "script-src", script_nonces, script_hashes);
        auto style_nonces = fill_nonces(*body, kStyleNoncePlaceholder);
        extend_directive(csp, "style-src", style_nonces, style_hashes);
        // Serialized only after both directives are extended, so the header names the nonces
        // already written into the body.
        r.headers.emplace_back("Content-Security-Policy", serialize_csp(csp));
    }
    r.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAssetOrigin));
    r.body = std::move(*body);
    return r;
}

}  // namespace kesu
