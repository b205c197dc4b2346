/*
 * Builds the one-line message for a StoreError by switching on its kind and reading just the
 * fields that kind uses. The factory functions in the header fill those fields, so an error put
 * together by hand must set them too.
 */
#include "store/store_error.h"

#include <fmt/format.h>

namespace kesu {

std::string StoreError::display() const {
    switch (kind) {
        case Kind::Open: return fmt::format("store open failed: {}", text);
        case Kind::Migration: return fmt::format("schema migration to v{} failed: {}", version, db.display());
        case Kind::SchemaTooNew:
            // A file at version 3 opened by a build that knows 2 reads "store is at schema v3,
            // this build knows v2 — refusing to open".
            return fmt::format("store is at schema v{}, this build knows v{} — refusing to open", version, known);
        case Kind::KeyProvider: return fmt::format("key provider failed: {}", text);
        case Kind::WrongKey:
            return "key does not match this store (wrong key, or an ephemeral key from a previous run)";
        case Kind::UnencryptedStore:
            return "this store is unencrypted — open it with `open_unencrypted`, not with a key";
        case Kind::EncryptedStore: return "this store is encrypted — open it with its key, not with `open_unencrypted`";
        case Kind::Decrypt:
            // A failed tag check cannot tell these causes apart, so the message lists them all.
            return fmt::format("could not decrypt `{}` (wrong key, tampered row, or a row-swapped ciphertext)", text);
        case Kind::Encrypt: return fmt::format("could not encrypt `{}`", text);
        case Kind::Malformed: return fmt::format("stored value for `{}` is malformed", text);
        case Kind::NotUtf8: return fmt::format("decrypted `{}` is not valid UTF-8", text);
        case Kind::PurgeIncomplete:
            // The rows are already deleted when this is reported; what failed is clearing the log.
            return fmt::format(
                "purge incomplete: {} row(s) were deleted, but the write-ahead log still holds their pages ({}) — the "
                "deleted transcript may still be readable in the `-wal` sidecar until a checkpoint succeeds",
                rows, text);
        case Kind::UnknownMeeting: return fmt::format("unknown meeting `{}`", text);
        case Kind::UnknownValue: return fmt::format("unknown `{}` value in the database", text);
        case Kind::SegmentRefused: return fmt::format("segment refused: {}", text);
        case Kind::Database: return fmt::format("database error: {}", db.display());
    }
    // Reached only if kind holds a value outside the enum. The switch has no default, so compilers
    // can warn when a new Kind lacks a message.
    return "database error: unknown";
}

std::string display_store_error(const StoreError& e) { return e.display(); }

}  // namespace kesu
