#pragma once
// Sealed fields: texts about a meeting's content are stored either as
// XChaCha20-Poly1305 ciphertext bound to their row (with a key) or as their
// plain UTF-8 bytes (without one).
//
// Stored form with a key: 0x01 | 24-byte nonce | ciphertext | 16-byte tag.
#include "store/store_error.h"

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kesu {

// The 32-byte field key. Move-only; its bytes are wiped when it goes away.
// It has no text form on purpose, so it cannot end up in a log or an error.
class StoreKey {
public:
    static constexpr std::size_t kSize = 32;
    explicit StoreKey(std::span<const std::uint8_t, kSize> bytes);
    StoreKey(StoreKey&& o) noexcept;
    StoreKey& operator=(StoreKey&& o) noexcept;
    StoreKey(const StoreKey&) = delete;
    StoreKey& operator=(const StoreKey&) = delete;
    ~StoreKey();

    const std::uint8_t* data() const { return bytes_.data(); }

private:
    std::array<std::uint8_t, kSize> bytes_{};
};

// Field names as errors name them.
inline constexpr std::string_view kFieldTitle = "title";
inline constexpr std::string_view kFieldText = "text";
inline constexpr std::string_view kFieldAnnounceVersion = "announce_version";
inline constexpr std::string_view kFieldKeyCheck = "key_check";

// Additional data that binds a sealed value to its place in the database.
std::string title_aad(std::string_view meeting_id);
std::string segment_text_aad(std::string_view meeting_id, std::int64_t seq);
std::string announce_version_aad(std::string_view meeting_id);
inline constexpr std::string_view kKeyCheckAad = "v1|store_meta|field:key_check";

// `key` null: the plaintext's bytes unchanged.
std::expected<std::vector<std::uint8_t>, StoreError> seal_field(const StoreKey* key, std::string_view field,
                                                                std::string_view aad, std::string_view plaintext);

// `key` null: the stored bytes must be valid UTF-8.
std::expected<std::string, StoreError> open_sealed_field(const StoreKey* key, std::string_view field,
                                                         std::string_view aad, std::span<const std::uint8_t> stored);

bool is_valid_utf8(std::span<const std::uint8_t> bytes);

}  // namespace kesu
