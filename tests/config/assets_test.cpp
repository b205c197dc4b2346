// The embedded interface files and how requests on our scheme are answered.
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include <sodium.h>
#include <spdlog/sinks/base_sink.h>

#include <map>
#include <mutex>
#include <regex>

#include "config/app_context.h"
#include "config/assets.h"
#include "platform/log.h"

namespace kesu {
namespace {

// Built on first use and shared, so the tests below look at one and the same table.
const AssetTable& table() {
    static const AssetTable t = AssetTable::embedded();
    return t;
}

// Keeps a copy of just the policy; the rest of the temporary context is dropped.
const Csp& policy() {
    static const Csp csp = build_app_context().csp;
    return csp;
}

// Asset names have a changing part between prefix and extension, so tests look them up by both
// ends. The first match wins. With no match a failure is recorded, but the caller carries on with
// an empty key.
std::string key_of(std::string_view prefix, std::string_view ext) {
    for (const auto& e : table().entries())
        if (e.key.starts_with(prefix) && e.key.ends_with(ext)) return std::string(e.key);
    ADD_FAILURE() << "no asset " << prefix << "*" << ext;
    return {};
}

// Directive name -> sources, from a serialised policy.
std::map<std::string, std::vector<std::string>> parse_csp(std::string_view text) {
    // Reading "img-src 'self' data:; font-src 'self'" gives img-src two sources and font-src one.
    // A directive that appears twice would keep only its last list.
    std::map<std::string, std::vector<std::string>> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find("; ", start);
        // The last directive has no "; " after it, so it takes the rest of the text.
        std::string_view d = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::vector<std::string> words;
        std::size_t w = 0;
        while (w < d.size()) {
            auto sp = d.find(' ', w);
            words.emplace_back(d.substr(w, sp == std::string_view::npos ? std::string_view::npos : sp - w));
            if (sp == std::string_view::npos) break;
            w = sp + 1;
        }
        // The first word is the directive name and the remaining words are its sources, in their
        // original order. An empty piece has no words and is skipped.
        if (!words.empty()) out[words[0]] = {words.begin() + 1, words.end()};
        if (end == std::string_view::npos) break;
        // Steps over both the semicolon and the space, so the next name starts without a leading
        // blank.
        start = end + 2;
    }
    return out;
}

std::string sha256_source(std::string_view bytes) {
    // sodium_init returns 1 when it has already run and a negative number on failure, so repeated
    // calls from several tests are fine.
    EXPECT_GE(sodium_init(), 0);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // The length macro includes the terminating zero, which lets the buffer be turned into a
    // std::string directly. Content policies use this variant, with its padding, for hash sources.
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(b64) + "'";
}

// A valid Brotli stream holding `data` in one stored (uncompressed) meta-block.
std::vector<unsigned char> brotli_stored(std::string_view data) {
    std::vector<unsigned char> out;
    // Bits collect in acc from the lowest upwards, and n says how many are waiting. Fewer than 8
    // remain between calls and at most 16 are added, so 32 bits are enough.
    std::uint32_t acc = 0;
    int n = 0;
    auto put = [&](std::uint32_t v, int bits) {
        acc |= v << n;
        n += bits;
        while (n >= 8) {
            out.push_back(acc & 0xFF);
            acc >>= 8;
            n -= 8;
        }
    };
    // Fills the current byte up with zero bits. On a byte boundary nothing is written.
    auto align = [&] {
        if (n > 0) out.push_back(acc & 0xFF);
        acc = 0;
        n = 0;
    };
    put(0, 1);  // window bits 16
    // A stored block of length zero cannot be expressed, since the length field holds size minus
    // one. Empty data therefore goes straight to the closing bits and gives the single byte 0x06.
    if (!data.empty()) {
        // Sixteen bits hold at most 65535, which stands for 65536 bytes.
        EXPECT_LE(data.size(), 65536u);
        put(0, 1);                                          // not last
        put(0, 2);                                          // four length nibbles
        // For "shell" the field holds 4. With the bits around it the header becomes 0x40 0x00
        // 0x10, followed by the five letters and a closing 0x03.
        put(static_cast<std::uint32_t>(data.size() - 1), 16);
        put(1, 1);                                          // stored
        // Stored bytes have to begin on a byte boundary, so the 21 header bits are padded to three
        // bytes.
        align();
        out.insert(out.end(), data.begin(), data.end());
    }
    put(1, 1);  // last
    put(1, 1);  // and empty
    align();
    return out;
}

// Keeps the encoded streams of a hand-made table alive.
struct FixtureTable {
    std::vector<std::vector<unsigned char>> streams;
    std::vector<EmbeddedAsset> entries;
    void add(std::string_view key, std::string_view body) {
        streams.push_back(brotli_stored(body));
        keys.emplace_back(key);
    }
    // Takes the stream as it is, which lets a test put in bytes that do not decode.
    void add_raw(std::string_view key, std::vector<unsigned char> stream) {
        streams.push_back(std::move(stream));
        keys.emplace_back(key);
    }
    AssetTable build(std::vector<CspHash> hashes = {}) {
        // Entries are made here and not in the add methods, because growing the vectors could move
        // the keys and streams an entry refers to. Add everything first, then build. Clearing
        // keeps a second build from listing files twice.
        entries.clear();
        // The last value is 0 for these entries, yet their bodies still decode in the tests below,
        // so decoding does not depend on it.
        for (std::size_t i = 0; i < keys.size(); ++i) entries.push_back({keys[i], streams[i], 0});
        return AssetTable(entries, std::move(hashes), {});
    }
    // Runs parallel to streams: the key and the stream at one index belong together, so both add
    // methods append to both.
    std::vector<std::string> keys;
};

// The response must carry a policy header, as it is dereferenced unchecked. The result is empty
// when style-src has no nonce.
std::string style_nonce_of(const ServedAsset& r) {
    auto csp = parse_csp(*r.header("Content-Security-Policy"));
    std::string found;
    // The opening "'nonce-" is 7 characters and the closing quote one more. For "'nonce-123'", 11
    // characters long, this takes 3 characters from position 7.
    for (const auto& s : csp["style-src"])
        if (s.starts_with("'nonce-")) found = s.substr(7, s.size() - 8);
    return found;
}

TEST(ConfigAssets, TableHoldsTheFiveFilesAndTheyDecode) {
    const auto entries = table().entries();
    ASSERT_EQ(entries.size(), 5u);
    const std::string page = *table().get("/index.html");
    for (const auto& e : entries) {
        auto bytes = table().get(e.key);
        ASSERT_TRUE(bytes.has_value()) << e.key;
        EXPECT_EQ(bytes->size(), e.decoded_size) << e.key;
        EXPECT_LT(e.brotli.size(), e.decoded_size) << e.key << " is stored compressed";
        // The page must name each of the other files, so an embedded file that nothing loads, or a
        // renamed one, shows up here.
        if (e.key != "/index.html") {
            EXPECT_NE(page.find(std::string(e.key)), std::string::npos) << e.key;
        }
    }
    // a key without its leading slash names the same file
    EXPECT_EQ(table().get("index.html"), page);
    EXPECT_EQ(table().get("/assets/nothing.js"), std::nullopt);
}

TEST(ConfigAssets, PageShell) {
    const std::string page = *table().get("/index.html");
    for (std::string_view want :
         {"<html lang=\"en\" dir=\"ltr\">", "<meta charset=\"UTF-8\"", "width=device-width, initial-scale=1.0",
          "content=\"light dark\"", "<title>Kesu Meetings</title>", "<style nonce=\"__STYLE_NONCE__\">", "#f9f8f7",
          "#2a2a2a", "<div id=\"root\"></div>"})
        EXPECT_NE(page.find(want), std::string::npos) << want;
    // Scripts in the real page are allowed by hash, so it carries a placeholder for the style
    // nonce only.
    EXPECT_EQ(page.find("__SCRIPT_NONCE__"), std::string::npos);
    // the module script, then the two preloads, then the style sheet, all crossorigin
    const std::regex order(
        "<script type=\"module\" crossorigin src=\"/assets/main-[^\"]+\\.js\"></script>\\s*"
        "<link rel=\"modulepreload\" crossorigin href=\"/assets/core-[^\"]+\\.js\">\\s*"
        "<link rel=\"modulepreload\" crossorigin href=\"/assets/i18n-[^\"]+\\.js\">\\s*"
        "<link rel=\"stylesheet\" crossorigin href=\"/assets/main-[^\"]+\\.css\">");
    EXPECT_TRUE(std::regex_search(page, order)) << page;
    // no inline script: everything the page runs is covered by the three hashes
    EXPECT_EQ(std::regex_search(page, std::regex("<script(?![^>]*\\bsrc=)")), false);
}

TEST(ConfigAssets, ScriptHashesMatchServedScripts) {
    // The order matters: hashes are compared by index below, so this list has to follow the
    // table's own order of i18n, core, main.
    const std::vector<std::string> scripts = {key_of("/assets/i18n-", ".js"), key_of("/assets/core-", ".js"),
                                              key_of("/assets/main-", ".js")};
    const auto hashes = table().hashes();
    ASSERT_EQ(hashes.size(), 3u);
    auto page = serve_asset(table(), policy(), "/");
    auto csp = parse_csp(*page.header("Content-Security-Policy"));
    // Four sources are 'self' and the three hashes, which is why the loop below looks at position
    // i + 1.
    ASSERT_EQ(csp["script-src"].size(), 4u);
    EXPECT_EQ(csp["script-src"][0], "'self'");
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        auto served = serve_asset(table(), policy(), scripts[i]);
        ASSERT_EQ(served.status, 200);
        EXPECT_EQ(served.header("Content-Type"), "text/javascript");
        // The hash is taken over the body as served. If serving changed even one byte of a script,
        // the browser would refuse to run it.
        const std::string want = sha256_source(served.body);
        // 32 digest bytes make 44 base64 characters; "'sha256-" adds 8 and the closing quote 1,
        // giving 53.
        EXPECT_EQ(want.size(), 53u);
        EXPECT_EQ(hashes[i].kind, CspHashKind::Script);
        EXPECT_EQ(hashes[i].value, want) << scripts[i];
        EXPECT_EQ(csp["script-src"][i + 1], want) << scripts[i];
    }
    // the text module only passes on two values of the core module
    const std::string i18n = *table().get(scripts[0]);
    // Dropping the 8 characters of "/assets/" leaves the bare file name, which is how the text
    // module must refer to the core module.
    EXPECT_NE(i18n.find(scripts[1].substr(8)), std::string::npos);
    EXPECT_EQ(i18n.find("function"), std::string::npos);
}

TEST(ConfigAssets, PagePolicyAndFreshStyleNonce) {
    auto a = serve_asset(table(), policy(), "/");
    // The same page is requested twice so that the two nonces can be compared at the end.
    auto b = serve_asset(table(), policy(), "/");
    for (const auto* r : {&a, &b}) {
        ASSERT_EQ(r->status, 200);
        EXPECT_EQ(r->header("Content-Type"), "text/html");
        EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "kesu://localhost");
        ASSERT_TRUE(r->header("Content-Security-Policy"));
        const std::string nonce = style_nonce_of(*r);
        ASSERT_FALSE(nonce.empty());
        EXPECT_TRUE(std::ranges::all_of(nonce, [](char c) { return c >= '0' && c <= '9'; })) << nonce;
        // The nonce in the markup has to equal the one in the header, or the browser would not
        // match the style block to it.
        EXPECT_NE(r->body.find("<style nonce=\"" + nonce + "\">"), std::string::npos);
        EXPECT_EQ(r->body.find("__STYLE_NONCE__"), std::string::npos);

        auto csp = parse_csp(*r->header("Content-Security-Policy"));
        // Still nine directives, as configured: the nonce and the hashes go into existing ones and
        // add none.
        EXPECT_EQ(csp.size(), 9u);
        EXPECT_EQ(csp["style-src"], (std::vector<std::string>{"'self'", "'unsafe-inline'", "'nonce-" + nonce + "'"}));
        EXPECT_EQ(csp["connect-src"], (std::vector<std::string>{"ipc:", "http://ipc.localhost"}));
        EXPECT_EQ(csp["default-src"], std::vector<std::string>{"'self'"});
    }
    EXPECT_NE(style_nonce_of(a), style_nonce_of(b));
    // the configured policy itself is left untouched
    EXPECT_EQ(serialize_csp(policy()).size(), 215u);
}

TEST(ConfigAssets, RequestPaths) {
    const std::string page = *table().get("/index.html");
    const std::string css_key = key_of("/assets/main-", ".css");
    const std::string js_key = key_of("/assets/core-", ".js");
    struct Case {
        std::string path;
        std::string want_key;  // the file whose bytes are served
        std::string type;
    };
    // The rows cover an empty path, a trailing slash, escaped characters (%69 is "i"), and unknown
    // names, which get the page with status 200. Bytes that are not UTF-8 are treated as one more
    // unknown name.
    const Case cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/index.html/", "/index.html", "text/html"},
        {"/%2Findex.html", "/index.html", "text/html"},
        {"/%69ndex.html", "/index.html", "text/html"},
        {"/settings", "/index.html", "text/html"},
        {"/assets/missing.js", "/index.html", "text/html"},
        {"/%FF%FE", "/index.html", "text/html"},
        {css_key, css_key, "text/css"},
        {js_key, js_key, "text/javascript"},
        {js_key + "/", js_key, "text/javascript"},
    };
    for (const auto& c : cases) {
        auto r = serve_asset(table(), policy(), c.path);
        ASSERT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(r.header("Content-Type"), c.type) << c.path;
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "kesu://localhost") << c.path;
        const bool html = c.type == "text/html";
        // Scripts and style sheets go out without a policy header; only HTML responses carry one.
        EXPECT_EQ(r.header("Content-Security-Policy").has_value(), html) << c.path;
        if (html) {
            // the page with its nonce filled in
            auto nonce = style_nonce_of(r);
            std::string expected = page;
            // The placeholder is 15 characters long. The nonce changes with each response, so the
            // expected page is built from the one just received.
            expected.replace(expected.find("__STYLE_NONCE__"), 15, nonce);
            EXPECT_EQ(r.body, expected) << c.path;
        } else {
            EXPECT_EQ(r.body, *table().get(c.want_key)) << c.path;
        }
    }
}

TEST(ConfigAssets, UnknownPathFallsBackWithDebugLogs) {
    // The capture must exist before the request is served, and at debug level, because the
    // fallback steps are logged no higher than that.
    test::LogCapture logs("kesu_ovel_lib::config::assets", spdlog::level::debug);
    auto r = serve_asset(table(), policy(), "/settings");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.header("Content-Security-Policy"));
    const std::string t = "kesu_ovel_lib::config::assets";
    // The records follow the order in which names are tried. Names are logged without their
    // leading slash.
    const std::vector<test::LogRecord> want = {
        {t, spdlog::level::debug, "Asset `settings` not found; fallback to settings.html"},
        {t, spdlog::level::debug, "Asset `settings` not found; fallback to settings/index.html"},
        {t, spdlog::level::debug, "Asset `settings` not found; fallback to index.html"},
    };
    EXPECT_EQ(logs.records(), want);
}

TEST(ConfigAssets, FallbackOrderAndFailure) {
    // "about" exists both as a page and as a directory, and "docs" both as a plain file and as a
    // directory, so the result tells which candidate is tried first.
    FixtureTable f;
    f.add("/index.html", "<html><style nonce=\"__STYLE_NONCE__\"></style></html>");
    f.add("/about.html", "about page");
    f.add("/about/index.html", "about directory");
    f.add("/docs/index.html", "docs directory");
    f.add("/docs", "plain docs");
    AssetTable t = f.build();
    struct Case {
        std::string path, body, type;
    };
    const Case cases[] = {
        {"/about", "about page", "text/html"},          // .html before /index.html
        {"/about/", "about page", "text/html"},         // trailing slash dropped first
        {"/docs", "plain docs", "application/octet-stream"},  // exact key first
        {"/docs/index", "docs directory", "text/html"},
        {"/nothing", "<html><style nonce=", "text/html"},
    };
    for (const auto& c : cases) {
        auto r = serve_asset(t, policy(), c.path);
        EXPECT_EQ(r.status, 200) << c.path;
        // Only the start is compared, since the fallback page has a fresh nonce filled in after
        // this prefix.
        EXPECT_TRUE(r.body.starts_with(c.body)) << c.path << ": " << r.body;
        EXPECT_EQ(r.header("Content-Type"), c.type) << c.path;
    }

    // without a page shell an unknown path is an error response
    FixtureTable g;
    g.add("/app.js", "x");
    AssetTable no_page = g.build();
    // Opened after the loop above, so only the records of the failing request are collected.
    test::LogCapture logs("kesu_ovel_lib::config::assets", spdlog::level::debug);
    auto r = serve_asset(no_page, policy(), "/settings");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "kesu://localhost");
    EXPECT_EQ(r.body, "asset not found: settings");
    auto recs = logs.records();
    ASSERT_FALSE(recs.empty());
    // The failed lookups log at debug level first; the error is the closing record and repeats the
    // text of the response body.
    EXPECT_EQ(recs.back().level, spdlog::level::err);
    EXPECT_EQ(recs.back().text, "asset not found: settings");
}

TEST(ConfigAssets, NoncesAndHashesPerPlaceholder) {
    FixtureTable f;
    f.add("/index.html",
          "<script nonce=\"__SCRIPT_NONCE__\"></script><script nonce=\"__SCRIPT_NONCE__\"></script>"
          "<style nonce=\"__STYLE_NONCE__\"></style>");
    AssetTable t = f.build({{CspHashKind::Script, "'sha256-s'"}, {CspHashKind::Style, "'sha256-t'"}});
    // The expected lists below begin with 'self' even though only default-src is configured, so
    // adding nonces must not lose that source.
    Csp bare = {{"default-src", {"'self'"}}};  // neither script-src nor style-src configured
    auto r = serve_asset(t, bare, "/");
    auto csp = parse_csp(*r.header("Content-Security-Policy"));
    const std::regex nonce_re("nonce=\"(\\d+)\"");
    std::vector<std::string> in_page;
    // Collects the nonces in page order: two from the scripts, then one from the style.
    for (std::sregex_iterator it(r.body.begin(), r.body.end(), nonce_re), end; it != end; ++it)
        in_page.push_back((*it)[1]);
    ASSERT_EQ(in_page.size(), 3u);
    // Each placeholder gets a nonce of its own, even when the same one appears twice in a page.
    EXPECT_NE(in_page[0], in_page[1]);
    // Sources come in a fixed order: the existing ones, the nonces in page order, then the hashes.
    // The style hash must not turn up here.
    EXPECT_EQ(csp["script-src"], (std::vector<std::string>{"'self'", "'nonce-" + in_page[0] + "'",
                                                           "'nonce-" + in_page[1] + "'", "'sha256-s'"}));
    EXPECT_EQ(csp["style-src"], (std::vector<std::string>{"'self'", "'nonce-" + in_page[2] + "'", "'sha256-t'"}));

    // a page without placeholders or hashes leaves the policy as configured
    FixtureTable g;
    g.add("/index.html", "<p>plain</p>");
    auto plain = serve_asset(g.build(), bare, "/");
    // With nothing to add, script-src and style-src are not created and the header is just the
    // configured text.
    EXPECT_EQ(plain.header("Content-Security-Policy"), "default-src 'self'");
    EXPECT_EQ(plain.body, "<p>plain</p>");
}

TEST(ConfigAssets, CorruptStreamIsNotServed) {
    FixtureTable f;
    f.add("/index.html", "shell");
    auto broken = brotli_stored("app code");
    // The full stream is 3 header bytes, 8 letters and 1 closing byte. Cutting 3 leaves the header
    // and "app co", so a decoder gets some output but no proper end.
    broken.resize(broken.size() - 3);  // cut short
    f.add_raw("/app.js", broken);
    f.add_raw("/junk.js", {0xFF, 0xFF, 0xFF, 0xFF});
    AssetTable t = f.build();
    EXPECT_EQ(t.get("/app.js"), std::nullopt);
    EXPECT_EQ(t.get("/junk.js"), std::nullopt);
    // One bad entry does not affect the others in the same table.
    EXPECT_EQ(t.get("/index.html"), "shell");
}

TEST(ConfigAssets, PercentDecoding) {
    struct Case {
        std::string_view in, out;
    };
    // Incomplete or non-hex escapes stay as written. Decoded bytes that are not UTF-8 become
    // U+FFFD: the cut-off %E2%80 gives one, while %ED%A0%80 gives three because ED cannot be
    // followed by A0. In "%C3(" the bracket survives, so only the bad byte is replaced.
    const Case cases[] = {
        {"/plain/path", "/plain/path"},
        {"%2Findex.html", "/index.html"},
        {"%41%62", "Ab"},
        {"a%20b", "a b"},
        {"%C3%A9", "\xC3\xA9"},
        {"%E2%80%94", "\xE2\x80\x94"},
        {"%zz", "%zz"},
        {"%4", "%4"},
        {"100%", "100%"},
        {"%FF", "\xEF\xBF\xBD"},
        {"%C3(", "\xEF\xBF\xBD("},
        {"%E2%80", "\xEF\xBF\xBD"},
        {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
        {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // nor an overlong form
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode_lossy(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kesu
