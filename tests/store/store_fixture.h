#pragma once
// Shared pieces of the store tests: a private temporary directory, a log
// recorder, raw file access and a few row builders.
#include "platform/log.h"
#include "store/transcript_store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace kesu::test {

namespace fs = std::filesystem;


inline bool file_contains(const fs::path& p, std::string_view needle) {
    return read_file(p).find(needle) != std::string::npos;
}

// A raw connection beside the store's, as another process would have.
inline Connection raw_connection(const fs::path& db) {
    auto c = Connection::open(db.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!c) throw std::runtime_error(c.error().message);
    sqlite3_busy_timeout(c->raw(), 5000);
    return std::move(*c);
}

inline std::int64_t query_int(Connection& c, const char* sql) {
    auto st = c.prepare(sql);
    if (!st) throw std::runtime_error(st.error().message);
    auto row = st->step();
    if (!row || !*row) throw std::runtime_error(std::string("no row for ") + sql);
    return *st->int64_at(0);
}

inline MeetingRecord meeting(std::string id, std::int64_t started_at, std::string title = "Weekly sync") {
    MeetingRecord m;
    m.id = std::move(id);
    m.title = std::move(title);
    m.started_at = started_at;
    m.mic_active = true;
    return m;
}

inline StoredSegment speech(std::string text, std::int64_t start, std::int64_t end,
                            SegmentChannel ch = SegmentChannel::Self) {
    return {std::move(text), start, end, SegmentKind::Speech, ch, std::nullopt};
}

inline StoredSegment gap(std::int64_t start, std::int64_t end, GapReason why = GapReason::SttFailed) {
    return {"", start, end, SegmentKind::Gap, SegmentChannel::Mixed, why};
}

// A store opened in a fresh directory, with one persisted session helper.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { reopen(); }

    fs::path db_path() const { return transcript_db_path(dir.path()); }

    void reopen() {
        store.reset();
        auto s = open_unencrypted(db_path());
        ASSERT_TRUE(s.has_value()) << s.error().display();
        store = std::make_shared<SharedStore>(std::move(*s));
    }

    std::shared_ptr<SessionPersistence> session(std::string id) {
        auto p = std::make_shared<SessionPersistence>();
        p->meeting_id = std::move(id);
        p->store = store;
        p->cut_short = std::make_shared<std::atomic<bool>>(false);
        return p;
    }

    // Stores the meeting and its consent as a session start does.
    std::shared_ptr<SessionPersistence> started(const MeetingRecord& m) {
        auto p = session(m.id);
        auto r = store_meeting_and_consent_task(*p, m, {"local-v1", m.started_at - 2000, m.started_at - 1000});
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return p;
    }

    TempDir dir;
    StoreHandle store;
};

}  // namespace kesu::test
