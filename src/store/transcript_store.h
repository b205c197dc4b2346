#pragma once
// The transcript store: one SQLite file per user with the meetings, their
// segments and consent records. One connection, behind one mutex that each
// store operation holds from its first statement to its last.
//
// The *_task functions block; run them on the blocking pool.
#include "store/db.h"
#include "store/seal.h"
#include "store/store_error.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kesu {

// ---- stored values ----------------------------------------------------------

enum class MeetingSource { Desktop, Bot };
enum class SegmentKind { Speech, Gap };
enum class SegmentChannel { Self, Remote, Mixed };
enum class GapReason { SttStalled, SttFailed };
enum class PushState { Pending, InFlight, Done, Failed };

// The texts stored in the database (and, for kind and reason, sent as JSON).
std::string_view to_text(MeetingSource v);   // "desktop", "bot"
std::string_view to_text(SegmentKind v);     // "speech", "gap"
std::string_view to_text(SegmentChannel v);  // "self", "remote", "mixed"
std::string_view to_text(GapReason v);       // "sttStalled", "sttFailed"
std::string_view to_text(PushState v);       // "pending", "in_flight", "done", "failed"

struct MeetingRecord {
    std::string id;  // the session id
    std::string title;
    std::int64_t started_at = 0;  // Unix ms
    std::optional<std::int64_t> ended_at;
    std::optional<std::string> locale;
    MeetingSource source = MeetingSource::Desktop;
    bool mic_active = false;
    bool system_active = false;
    bool complete = false;
};

// The consent acknowledgement stored with the meeting at its start.
struct ConsentValues {
    std::string announce_version;
    std::int64_t announce_shown_at_ms = 0;
    std::int64_t acknowledged_at_ms = 0;
};

struct StoredSegment {
    std::string text;  // empty for a gap
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    SegmentKind kind = SegmentKind::Speech;
    SegmentChannel channel = SegmentChannel::Self;
    std::optional<GapReason> gap_reason;
};

struct WriteOutcome {
    // SkippedDeleted: the meeting was deleted while its session ran; nothing
    // of it is written again.
    enum class Kind { Written, SkippedObjected, SkippedDeleted };
    Kind kind = Kind::Written;
    std::uint64_t rows = 0;  // rows stored by append_segments_task

    static WriteOutcome written(std::uint64_t rows = 0) { return {Kind::Written, rows}; }
    static WriteOutcome skipped_objected() { return {Kind::SkippedObjected, 0}; }
    static WriteOutcome skipped_deleted() { return {Kind::SkippedDeleted, 0}; }
};

struct MeetingSummary {
    std::string id;
    std::string title;  // empty when it did not open
    bool title_damaged = false;
    std::int64_t started_at = 0;
    std::optional<std::int64_t> ended_at;
    std::optional<std::string> locale;
    MeetingSource source = MeetingSource::Desktop;
    bool mic_active = false;
    bool system_active = false;
    bool complete = false;
    std::int64_t segment_count = 0;
    std::optional<PushState> push_state;
    bool has_consent = false;
};

struct TranscriptRow {
    std::string channel;  // "self", "remote" or "mixed"
    std::string text;
    std::int64_t seq = 0;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    SegmentKind kind = SegmentKind::Speech;
    std::optional<GapReason> reason;
};

// What the meeting list answers per meeting.
struct MeetingListEntry {
    std::string id;
    std::int64_t started_at_ms = 0;
    std::optional<std::int64_t> ended_at_ms;
    std::int64_t segment_count = 0;
    bool complete = false;
};
MeetingListEntry make_list_entry(const MeetingSummary& s);

struct PurgeReport {
    bool existed = false;
    bool bytes_destroyed = false;
    std::optional<std::string> residue_reason;  // present exactly when !bytes_destroyed
};

// The verdict on an objected meeting's stored copy.
enum class PurgeVerdict { Destroyed, BytesRemain, NotDestroyed };
std::string_view to_text(PurgeVerdict v);  // "destroyed", "bytesRemain", "notDestroyed"
// Destroyed on success, BytesRemain for PurgeIncomplete, NotDestroyed otherwise.
PurgeVerdict purge_verdict(const std::expected<bool, StoreError>& purge_result);

// JSON in the key order the interface reads.
void to_json(nlohmann::ordered_json& j, const MeetingListEntry& e);  // id, startedAtMs, endedAtMs, segmentCount, complete
void to_json(nlohmann::ordered_json& j, const TranscriptRow& r);     // seq, startMs, endMs, channel, text, kind, reason
void to_json(nlohmann::ordered_json& j, const PurgeReport& r);       // existed, bytesDestroyed, residueReason

// ---- the store --------------------------------------------------------------

class TranscriptStore {
public:
    // `path` absent only for a store not backed by a file.
    TranscriptStore(std::optional<std::filesystem::path> path, Connection conn, std::optional<StoreKey> key);
    TranscriptStore(TranscriptStore&&) noexcept = default;
    TranscriptStore& operator=(TranscriptStore&&) noexcept = default;

    const std::optional<std::filesystem::path>& path() const { return path_; }
    Connection& conn() { return conn_; }
    const StoreKey* key() const { return key_ ? &*key_ : nullptr; }

    // Meetings this process deleted. A session still running when its
    // meeting is deleted must not write it again, so its writes check here.
    void mark_deleted(std::string_view meeting_id) { deleted_.emplace(meeting_id); }
    bool was_deleted(std::string_view meeting_id) const { return deleted_.contains(meeting_id); }

private:
    // Destroyed in reverse: the connection closes first, then the key is wiped.
    std::optional<std::filesystem::path> path_;
    std::optional<StoreKey> key_;
    Connection conn_;
    std::set<std::string, std::less<>> deleted_;
};

// The one store of the process behind its mutex.
class SharedStore {
public:
    explicit SharedStore(TranscriptStore store) : store_(std::move(store)) {}

    class Guard {
    public:
        TranscriptStore& operator*() const { return *store_; }
        TranscriptStore* operator->() const { return store_; }

    private:
        friend class SharedStore;
        Guard(std::mutex& mu, TranscriptStore& s) : lock_(mu), store_(&s) {}
        std::unique_lock<std::mutex> lock_;
        TranscriptStore* store_;
    };
    // Held for a whole store operation.
    Guard lock() {
        waiting_.fetch_add(1);
        Guard held(mu_, store_);
        waiting_.fetch_sub(1);
        return held;
    }
    // How many callers wait for the store at this moment.
    int waiting() const { return waiting_.load(); }

private:
    std::atomic<int> waiting_{0};
    std::mutex mu_;
    TranscriptStore store_;
};
using StoreHandle = std::shared_ptr<SharedStore>;

// Shared by a persisted session and its store tasks.
struct SessionPersistence {
    std::string meeting_id;
    StoreHandle store;
    // Set when an objection or a teardown cuts the session short: its writes
    // are skipped from then on.
    std::shared_ptr<std::atomic<bool>> cut_short;
    // Set before the flag above by a teardown that keeps the meeting: the
    // session's last segment batches are still stored.
    std::shared_ptr<std::atomic<bool>> kept;
    std::atomic<bool> store_failed{false};  // only ever goes false -> true

    bool is_cut_short() const { return cut_short && cut_short->load(); }
    bool is_kept() const { return kept && kept->load(); }
};

// ---- opening ----------------------------------------------------------------

// data_dir / "meetings/transcripts.db"
std::filesystem::path transcript_db_path(const std::filesystem::path& data_dir);

// Opens or creates the database without a field key, migrates it to the
// current schema and runs the start-up checks.
std::expected<TranscriptStore, StoreError> open_unencrypted(const std::filesystem::path& db_path);

// What start-up does: open the file under `data_dir`, log the outcome on the
// commands target, and hand back the shared handle or the error.
std::expected<StoreHandle, StoreError> open_transcript_store(const std::filesystem::path& data_dir);

// ---- operations (caller holds the store's mutex) ----------------------------

std::expected<void, StoreError> upsert_meeting(TranscriptStore& store, const MeetingRecord& record);
std::expected<void, StoreError> ensure_meeting_exists(TranscriptStore& store, std::string_view meeting_id);
// Whether a meeting row was deleted; PurgeIncomplete when bytes may remain.
// The purge is recorded in store_meta before the delete and the record is
// dropped only once the log is truncated, so an open after a crash finishes it.
// Once its delete ran, the session writes below skip the meeting.
std::expected<bool, StoreError> purge_meeting(TranscriptStore& store, std::string_view meeting_id);

// The points where a crash can cut a purge: its record is committed, its
// delete is committed. Tests install a hook there to kill the process.
enum class PurgeStep { Recorded, Deleted };
using PurgeStepHook = void (*)(PurgeStep step, std::string_view meeting_id);
void set_purge_step_hook(PurgeStepHook hook);

// ---- tasks (each takes the store's mutex for its whole run) -----------------
// The session writes return SkippedDeleted, writing nothing, for a meeting
// this process deleted (the check and the write are under the same lock).

std::expected<WriteOutcome, StoreError> store_meeting_and_consent_task(SessionPersistence& link,
                                                                       const MeetingRecord& record,
                                                                       const ConsentValues& consent);
std::expected<WriteOutcome, StoreError> append_segments_task(SessionPersistence& link,
                                                             std::vector<StoredSegment> rows);
std::expected<WriteOutcome, StoreError> close_meeting_task(SessionPersistence& link, const MeetingRecord& record);
std::expected<WriteOutcome, StoreError> close_kept_meeting_task(SessionPersistence& link, const MeetingRecord& record);

std::expected<std::vector<MeetingSummary>, StoreError> list_meetings_task(const StoreHandle& store);
std::expected<std::vector<TranscriptRow>, StoreError> load_transcript_task(const StoreHandle& store,
                                                                           std::string_view meeting_id);

// The report, or the display text of any error other than PurgeIncomplete.
std::expected<PurgeReport, std::string> purge_meeting_task(const StoreHandle& store, std::string_view meeting_id);
std::expected<bool, StoreError> purge_objected_meeting_task(SessionPersistence& link);
// The objection's first store action: the purge is recorded (not yet done),
// so an exit from here on ends in the purge at the next open.
std::expected<void, StoreError> record_objected_purge_task(SessionPersistence& link);

}  // namespace kesu
