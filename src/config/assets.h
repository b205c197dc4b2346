#pragma once
// The interface's files, stored Brotli-compressed inside the program, and how
// a request on our own scheme is answered from them.
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kesu {

// A content security policy: directives in order, each with its sources.
struct CspDirective {
    std::string name;
    std::vector<std::string> sources;
};
using Csp = std::vector<CspDirective>;

// Directives joined by "; ", each its name and sources separated by spaces.
std::string serialize_csp(const Csp& csp);

// The origin our pages are served from.
inline constexpr std::string_view kAssetOrigin = "kesu://localhost";

// One stored file: its key ("/index.html", "/assets/…") and its Brotli stream.
struct EmbeddedAsset {
    std::string_view key;
    std::span<const unsigned char> brotli;
    std::size_t decoded_size;
};

enum class CspHashKind { Script, Style };

struct CspHash {
    CspHashKind kind;
    std::string value;  // "'sha256-<base64>'"
};

// Generated at build time from the front end's output.
std::span<const EmbeddedAsset> embedded_assets();
std::span<const std::string_view> embedded_script_hashes();

class AssetTable {
public:
    AssetTable(std::vector<EmbeddedAsset> assets, std::vector<CspHash> hashes,
               std::map<std::string, std::vector<CspHash>> page_hashes);
    // The build's table.
    static AssetTable embedded();

    // Decoded bytes of `key` (a leading "/" is added when missing); decoded
    // anew on every call.
    std::optional<std::string> get(std::string_view key) const;
    // The global hashes followed by the page's own.
    std::vector<CspHash> page_hashes(std::string_view key) const;

    std::span<const EmbeddedAsset> entries() const { return assets_; }
    std::span<const CspHash> hashes() const { return hashes_; }

private:
    std::vector<EmbeddedAsset> assets_;
    std::vector<CspHash> hashes_;
    std::map<std::string, std::vector<CspHash>> page_hashes_;
};

struct ServedAsset {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string_view> header(std::string_view name) const;
};

// Answers one request on our scheme: `request_path` is the path of the
// request's address (percent-encoded as received). HTML pages get `policy`
// extended by the script hashes and a fresh style nonce that is also written
// into the page. Unknown paths get the page shell. Safe from any thread.
ServedAsset serve_asset(const AssetTable& table, const Csp& policy, std::string_view request_path);

// Percent-decodes `s`; bytes that do not form valid UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view s);

}  // namespace kesu
