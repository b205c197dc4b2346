#pragma once
// Pieces the transcript store's files share; not for use outside src/store.
#include "platform/log.h"
#include "store/transcript_store.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kesu::store_detail {

inline spdlog::logger& store_log() { return log_target("kesu_ovel_lib::store::transcript_store"); }

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::unexpected<StoreError> db_fail(const DbError& e) { return std::unexpected(StoreError::database(e)); }

// Runs `write` inside one transaction: all of it is stored, or none of it.
template <typename Write>
std::expected<void, StoreError> in_transaction(Connection& conn, Write&& write) {
    if (auto r = conn.exec("BEGIN DEFERRED"); !r) return db_fail(r.error());
    std::expected<void, StoreError> written = write();
    if (written) {
        if (auto r = conn.exec("COMMIT"); !r) written = db_fail(r.error());
    }
    if (!written) (void)conn.exec("ROLLBACK");
    return written;
}

// Why the write-ahead log may still hold deleted pages after a truncating
// checkpoint; nothing when it is empty.
std::optional<std::string> truncate_log(Connection& conn);

// Purges that an exit cut short are finished before anything else uses the
// store; one that cannot be finished now keeps its record for the next open.
std::expected<void, StoreError> finish_interrupted_purges(TranscriptStore& store);

}  // namespace kesu::store_detail
