/*
 * Builds one store error from each factory listed in a table and compares its message with the
 * full expected sentence. Each error is rendered twice, once by its own display() and once through
 * the free function display_store_error(), so the two routes cannot drift apart. Nothing here
 * opens a database: the SQLite codes and messages are made up in the table.
 */
#include "store/store_error.h"

#include <gtest/gtest.h>

namespace kesu {
namespace {

TEST(StoreErrorDisplay, EveryVariant) {
    // Only the message reaches the expected text; the code SQLITE_CONSTRAINT does not show up in
    // it.
    const DbError db{SQLITE_CONSTRAINT, "NOT NULL constraint failed: meetings.title"};
    struct Case {
        StoreError error;
        // A view is enough, as each text is a string literal that outlives the table.
        std::string_view text;
    };
    // The order of arguments matters where two numbers meet: schema_too_new(7, 2) must read "store
    // is at schema v7, this build knows v2", the store's version first.
    const Case cases[] = {
        {StoreError::open("could not create /x/meetings: Not a directory"),
         "store open failed: could not create /x/meetings: Not a directory"},
        {StoreError::migration(2, DbError{SQLITE_ERROR, "duplicate column name: complete"}),
         "schema migration to v2 failed: duplicate column name: complete"},
        {StoreError::schema_too_new(7, 2), "store is at schema v7, this build knows v2 — refusing to open"},
        {StoreError::key_provider("no keyring"), "key provider failed: no keyring"},
        {StoreError::wrong_key(), "key does not match this store (wrong key, or an ephemeral key from a previous run)"},
        {StoreError::unencrypted_store(),
         "this store is unencrypted — open it with `open_unencrypted`, not with a key"},
        {StoreError::encrypted_store(), "this store is encrypted — open it with its key, not with `open_unencrypted`"},
        {StoreError::decrypt("text"), "could not decrypt `text` (wrong key, tampered row, or a row-swapped ciphertext)"},
        {StoreError::encrypt("title"), "could not encrypt `title`"},
        {StoreError::malformed("key_check"), "stored value for `key_check` is malformed"},
        {StoreError::not_utf8("announce_version"), "decrypted `announce_version` is not valid UTF-8"},
        {StoreError::purge_incomplete(1, "another connection is still reading the write-ahead log"),
         "purge incomplete: 1 row(s) were deleted, but the write-ahead log still holds their pages (another "
         "connection is still reading the write-ahead log) — the deleted transcript may still be readable in the "
         "`-wal` sidecar until a checkpoint succeeds"},
        {StoreError::unknown_meeting("ovel-17-3"), "unknown meeting `ovel-17-3`"},
        {StoreError::unknown_value("source"), "unknown `source` value in the database"},
        {StoreError::segment_refused("a gap row must say why the audio is missing"),
         "segment refused: a gap row must say why the audio is missing"},
        {StoreError::database(db), "database error: NOT NULL constraint failed: meetings.title"},
    };
    // The checks are non-fatal, so one changed sentence does not hide the cases after it.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.text);
        EXPECT_EQ(display_store_error(c.error), c.text);
    }
}

}  // namespace
}  // namespace kesu
