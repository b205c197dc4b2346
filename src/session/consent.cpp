#include "session/internal.h"

#include "platform/utf8.h"

#include <cctype>
#include <cstdint>

namespace kesu {
namespace {

// The announcement text the window shows.
constexpr std::string_view kAnnounceVersion = "local-v1";
// An acknowledgement may be this far ahead of our clock (another clock's skew)...
constexpr std::uint64_t kConsentClockSkewMs = 120000;
// ...and at most this old: past that the announcement must be shown again.
constexpr std::uint64_t kConsentMaxAgeMs = 600000;

}  // namespace

std::expected<void, std::string> check_consent(const ConsentAck& c, std::uint64_t now) {
    std::string version(trim_unicode_space(c.announce_version));
    if (version.empty()) return std::unexpected(std::string("consent rejected: announceVersion must not be empty"));
    if (version != kAnnounceVersion)
        return std::unexpected(fmt::format("consent rejected: unknown announceVersion '{}'", version));
    if (c.announce_shown_at_ms == 0) return std::unexpected(std::string("consent rejected: announceShownAtMs is missing"));
    if (c.acknowledged_at_ms == 0) return std::unexpected(std::string("consent rejected: acknowledgedAtMs is missing"));
    if (c.acknowledged_at_ms < c.announce_shown_at_ms)
        return std::unexpected(std::string("consent rejected: acknowledgement precedes the announcement"));
    std::uint64_t limit = now > UINT64_MAX - kConsentClockSkewMs ? UINT64_MAX : now + kConsentClockSkewMs;
    if (c.acknowledged_at_ms > limit)
        return std::unexpected(std::string("consent rejected: acknowledgement is in the future"));
    std::uint64_t age = now > c.acknowledged_at_ms ? now - c.acknowledged_at_ms : 0;
    if (age > kConsentMaxAgeMs)
        return std::unexpected(std::string("consent rejected: acknowledgement is stale — show the announcement again"));
    return {};
}

}  // namespace kesu
