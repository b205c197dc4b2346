/*
 * Converts one text field between its plain form and the bytes kept in the database. With a key,
 * seal_field writes a format byte, a random nonce and the ciphertext with its tag, and
 * open_sealed_field takes that layout apart again; without a key both work on the plain bytes. The
 * *_aad functions name the place a value belongs to, and sealing and opening must use the same
 * string or the tag check fails.
 */
#include "platform/utf8.h"
#include "store/seal.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>

namespace kesu {
namespace {

constexpr std::uint8_t kFormat = 1;
constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;  // 24
constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;       // 16
constexpr std::size_t kOverhead = 1 + kNonce + kTag;                           // 41

static_assert(kNonce == 24 && kTag == 16);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == StoreKey::kSize);

bool sodium_ready() {
    // The static runs sodium_init once, even with several threads, and keeps the result, so a
    // failure lasts for the whole process. A return of 1 means already initialised and counts as
    // success.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

const unsigned char* uc(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

StoreKey::StoreKey(std::span<const std::uint8_t, kSize> bytes) { std::memcpy(bytes_.data(), bytes.data(), kSize); }

// Moving a std::array only copies it, so the source has to be wiped here or the key would exist
// twice.
StoreKey::StoreKey(StoreKey&& o) noexcept : bytes_(o.bytes_) { sodium_memzero(o.bytes_.data(), kSize); }

StoreKey& StoreKey::operator=(StoreKey&& o) noexcept {
    // Without this test a self-move would wipe the key it is meant to keep.
    if (this != &o) {
        bytes_ = o.bytes_;
        sodium_memzero(o.bytes_.data(), kSize);
    }
    return *this;
}

StoreKey::~StoreKey() { sodium_memzero(bytes_.data(), kSize); }

// These strings are part of the stored format: changing one makes every value sealed with it
// unreadable. Segment 3 of meeting m1 gives "v1|meeting:m1|seq:3|field:text".
std::string title_aad(std::string_view meeting_id) { return fmt::format("v1|meeting:{}|field:title", meeting_id); }

std::string segment_text_aad(std::string_view meeting_id, std::int64_t seq) {
    return fmt::format("v1|meeting:{}|seq:{}|field:text", meeting_id, seq);
}

std::string announce_version_aad(std::string_view meeting_id) {
    return fmt::format("v1|meeting:{}|field:announce_version", meeting_id);
}

std::expected<std::vector<std::uint8_t>, StoreError> seal_field(const StoreKey* key, std::string_view field,
                                                                std::string_view aad, std::string_view plaintext) {
    if (!key) return std::vector<std::uint8_t>(plaintext.begin(), plaintext.end());
    if (!sodium_ready() || plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX)
        return std::unexpected(StoreError::encrypt(field));

    // A 5-byte text takes 46 bytes: 1 format, 24 nonce, 5 ciphertext, 16 tag. The nonce is new on
    // each call, so equal texts give different bytes.
    std::vector<std::uint8_t> out(plaintext.size() + kOverhead);
    out[0] = kFormat;
    randombytes_buf(out.data() + 1, kNonce);
    unsigned long long clen = 0;
    int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 1 + kNonce, &clen, uc(plaintext),
                                                        plaintext.size(), uc(aad), aad.size(), nullptr,
                                                        out.data() + 1, key->data());
    if (rc != 0 || clen != plaintext.size() + kTag) return std::unexpected(StoreError::encrypt(field));
    return out;
}

std::expected<std::string, StoreError> open_sealed_field(const StoreKey* key, std::string_view field,
                                                         std::string_view aad, std::span<const std::uint8_t> stored) {
    if (!key) {
        if (!is_valid_utf8(stored)) return std::unexpected(StoreError::not_utf8(field));
        return std::string(stored.begin(), stored.end());
    }
    // 41 bytes is a sealed empty text. Refusing anything shorter also keeps the unsigned
    // subtractions below from wrapping.
    if (stored.size() < kOverhead || stored[0] != kFormat) return std::unexpected(StoreError::malformed(field));
    if (!sodium_ready()) return std::unexpected(StoreError::decrypt(field));

    const std::uint8_t* nonce = stored.data() + 1;
    const std::uint8_t* ct = stored.data() + 1 + kNonce;  // ciphertext followed by its tag
    std::size_t ct_len = stored.size() - 1 - kNonce;
    if (ct_len - kTag > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX)
        return std::unexpected(StoreError::decrypt(field));
    // libsodium checks the tag in constant time before it decrypts anything.
    std::string plain(ct_len - kTag, '\0');
    unsigned long long plen = 0;
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plen,
                                                        nullptr, ct, ct_len, uc(aad), aad.size(), nonce,
                                                        key->data());
    if (rc != 0) return std::unexpected(StoreError::decrypt(field));
    plain.resize(plen);
    // A valid tag proves only that the bytes are unchanged, and seal_field does not check the
    // encoding. The rejected plaintext is wiped before its memory is released.
    if (!is_valid_utf8({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()})) {
        sodium_memzero(plain.data(), plain.size());
        return std::unexpected(StoreError::not_utf8(field));
    }
    return plain;
}

bool is_valid_utf8(std::span<const std::uint8_t> s) {
    return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

}  // namespace kesu
