#pragma once
// Every failure of the transcript store is one StoreError; display() is the
// text that commands answer and logs show.
#include "store/db.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kesu {

struct StoreError {
    enum class Kind {
        Open,
        Migration,
        SchemaTooNew,
        KeyProvider,
        WrongKey,
        UnencryptedStore,
        EncryptedStore,
        Decrypt,
        Encrypt,
        Malformed,
        NotUtf8,
        PurgeIncomplete,
        UnknownMeeting,
        UnknownValue,
        SegmentRefused,
        Database,
    };

    Kind kind = Kind::Database;
    // Open, KeyProvider: the cause; PurgeIncomplete: the detail; UnknownMeeting:
    // the id; Decrypt, Encrypt, Malformed, NotUtf8: the field name;
    // UnknownValue: the column name; SegmentRefused: the rule text.
    std::string text;
    std::int64_t version = 0;  // Migration: version applied; SchemaTooNew: version found
    std::int64_t known = 0;    // SchemaTooNew: version this build knows
    std::uint64_t rows = 0;    // PurgeIncomplete: rows deleted
    DbError db;                // Migration, Database

    std::string display() const;

    static StoreError make(Kind kind, std::string text = {}) {
        StoreError s;
        s.kind = kind;
        s.text = std::move(text);
        return s;
    }
    static StoreError open(std::string cause) { return make(Kind::Open, std::move(cause)); }
    static StoreError migration(std::int64_t version, DbError e) {
        StoreError s = make(Kind::Migration);
        s.version = version;
        s.db = std::move(e);
        return s;
    }
    static StoreError schema_too_new(std::int64_t found, std::int64_t known) {
        StoreError s = make(Kind::SchemaTooNew);
        s.version = found;
        s.known = known;
        return s;
    }
    static StoreError key_provider(std::string cause) { return make(Kind::KeyProvider, std::move(cause)); }
    static StoreError wrong_key() { return make(Kind::WrongKey); }
    static StoreError unencrypted_store() { return make(Kind::UnencryptedStore); }
    static StoreError encrypted_store() { return make(Kind::EncryptedStore); }
    static StoreError decrypt(std::string_view field) { return make(Kind::Decrypt, std::string(field)); }
    static StoreError encrypt(std::string_view field) { return make(Kind::Encrypt, std::string(field)); }
    static StoreError malformed(std::string_view field) { return make(Kind::Malformed, std::string(field)); }
    static StoreError not_utf8(std::string_view field) { return make(Kind::NotUtf8, std::string(field)); }
    static StoreError purge_incomplete(std::uint64_t rows, std::string detail) {
        StoreError s = make(Kind::PurgeIncomplete, std::move(detail));
        s.rows = rows;
        return s;
    }
    static StoreError unknown_meeting(std::string_view id) { return make(Kind::UnknownMeeting, std::string(id)); }
    static StoreError unknown_value(std::string_view column) { return make(Kind::UnknownValue, std::string(column)); }
    static StoreError segment_refused(std::string_view rule) { return make(Kind::SegmentRefused, std::string(rule)); }
    static StoreError database(DbError e) {
        StoreError s = make(Kind::Database);
        s.db = std::move(e);
        return s;
    }
};

std::string display_store_error(const StoreError& e);

}  // namespace kesu
