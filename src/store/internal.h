#pragma once
// Pieces the transcript store's files share; not for use outside src/store.
#include "platform/log.h"
#include "store/transcript_store.h"

#include <expected>
#include <optional>
#include <string>

namespace kesu::store_detail {

inline spdlog::logger& store_log() { return log_target("kesu_ovel_lib::store::transcript_store"); }

inline std::unexpected<StoreError> db_fail(const DbError& e) { return std::unexpected(StoreError::database(e)); }

// Why the write-ahead log may still hold deleted pages after a truncating
// checkpoint; nothing when it is empty.
std::optional<std::string> truncate_log(Connection& conn);

// Purges that an exit cut short are finished before anything else uses the
// store; one that cannot be finished now keeps its record for the next open.
std::expected<void, StoreError> finish_interrupted_purges(TranscriptStore& store);

}  // namespace kesu::store_detail
