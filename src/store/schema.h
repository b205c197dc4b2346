#pragma once
// The transcript database's schema, its migrations and the checks that run
// on every open: the key check, the completeness migration and the reclaim
// of stranded pushes.
#include "store/db.h"
#include "store/seal.h"
#include "store/store_error.h"

#include <cstdint>
#include <expected>
#include <string_view>

namespace kesu {

inline constexpr std::int64_t kKnownSchemaVersion = 2;

// Fixed 22-byte text stored (sealed) in store_meta under "key_check".
inline constexpr std::string_view kKeyCheckMarker = "kesu-ovel-key-check-v1";
static_assert(kKeyCheckMarker.size() == 22);

// The batch that creates schema version `version` (1 or 2).
const char* schema_batch(std::int64_t version);

// Reads "user_version", refuses a file newer than this build and applies the
// missing migrations, each in its own immediate transaction. Returns the
// version found before migrating.
std::expected<std::int64_t, StoreError> migrate_schema(Connection& conn);

// Applies one migration (batch and version number) inside BEGIN IMMEDIATE.
std::expected<void, StoreError> apply_migration(Connection& conn, std::int64_t version);

// Records or verifies whether the file is written with a field key.
std::expected<void, StoreError> check_store_key(Connection& conn, const StoreKey* key);

// Moves the completeness verdict that version-1 files kept as a title suffix
// into the `complete` column.
std::expected<void, StoreError> migrate_completeness_column(Connection& conn, const StoreKey* key);

// Sets pushes left "in_flight" by a crash back to "pending"; the row count.
std::expected<std::int64_t, DbError> reclaim_stranded_pushes(Connection& conn);

}  // namespace kesu
