#pragma once
// Meetings written into a store file by the store's own functions, the way a
// session writes them: the start with its consent, the rows, the close.
#include "store/transcript_store.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kesu::test {

struct SeedMeeting {
    std::string id;
    std::int64_t started = 0;  // Unix ms
    std::optional<std::int64_t> ended;
    bool complete = true;
    std::vector<StoredSegment> rows;
};

// Opens (or creates) the store file at `db_path`, writes the meetings, closes it.
std::expected<void, std::string> write_meetings(const std::filesystem::path& db_path, const std::vector<SeedMeeting>& meetings);

StoredSegment speech_row(std::string text, std::int64_t start, std::int64_t end, SegmentChannel ch = SegmentChannel::Self);
StoredSegment gap_row(std::int64_t start, std::int64_t end, GapReason why);

}  // namespace kesu::test
