// Reading meetings back: the list of stored meetings and one meeting's
// transcript, each row decoded and its sealed fields opened.
#include "store/internal.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace kesu {

using store_detail::db_fail;
using store_detail::store_log;

namespace {

using Bytes = std::vector<std::uint8_t>;
using OptInt64 = std::optional<std::int64_t>;
using OptText = std::optional<std::string>;

// The primary template has no body, so asking for a type without a specialization below fails the
// build instead of converting silently. T appears only in the return type, so callers must name
// it.
template <class T>
std::expected<T, DbError> column(const Statement& st, int col);
template <>
std::expected<std::int64_t, DbError> column(const Statement& st, int col) { return st.int64_at(col); }
template <>
std::expected<OptInt64, DbError> column(const Statement& st, int col) { return st.opt_int64_at(col); }
template <>
std::expected<std::string, DbError> column(const Statement& st, int col) { return st.text_at(col); }
template <>
std::expected<OptText, DbError> column(const Statement& st, int col) { return st.opt_text_at(col); }
template <>
std::expected<Bytes, DbError> column(const Statement& st, int col) { return st.bytes_at(col); }

// I... supplies the column numbers, so the position of a type in Ts is the SQL column it reads.
// Reordering a SELECT list means reordering the type list at the call as well.
template <class... Ts, std::size_t... I>
std::expected<std::tuple<Ts...>, StoreError> read_columns(const Statement& st, std::index_sequence<I...>) {
    // Braced initialization runs the reads from left to right and keeps each result, failed or
    // not, so that the check below can look at them together.
    std::tuple<std::expected<Ts, DbError>...> reads{column<Ts>(st, static_cast<int>(I))...};
    const DbError* failed = nullptr;
    // Only the first failure is kept: if columns 2 and 5 both fail, the error of column 2 is
    // reported. The pointer refers into `reads`, so it must be used before that tuple goes out of
    // scope.
    auto note = [&failed](const auto& read) {
        if (!failed && !read) failed = &read.error();
    };
    (note(std::get<I>(reads)), ...);
    if (failed) return db_fail(*failed);
    // Dereferencing is allowed only because the check above has shown that no read failed. Values
    // are moved out, so long texts and blobs are not copied again.
    return std::tuple<Ts...>{*std::move(std::get<I>(reads))...};
}

// The current row's columns 0, 1, ... read as Ts...; every column is read, and
// the first that does not hold its type is the row's error.
template <class... Ts>
std::expected<std::tuple<Ts...>, StoreError> read_columns(const Statement& st) {
    return read_columns<Ts...>(st, std::index_sequence_for<Ts...>{});
}

// The value whose stored text `text` is; a text no value has names its column.
template <class T>
std::expected<T, StoreError> decode(std::string_view text, std::string_view column_name,
                                    std::initializer_list<T> values) {
    // The caller's list is the whole set of accepted values. A new enum value must be added at the
    // call too, or rows that carry it are refused even though to_text knows it. The comparison is
    // exact, including case.
    for (T v : values)
        if (to_text(v) == text) return v;
    return std::unexpected(StoreError::unknown_value(column_name));
}

}  // namespace

// The fields are filled by position, so this order must stay in step with the declaration of
// MeetingListEntry.
MeetingListEntry make_list_entry(const MeetingSummary& s) {
    return {s.id, s.started_at, s.ended_at, s.segment_count, s.complete};
}

// Holds the store lock for the whole read. A title that does not open only marks its own entry,
// while a column of the wrong type or an unknown source or push state fails the whole list, with
// no partial result.
std::expected<std::vector<MeetingSummary>, StoreError> list_meetings_task(const StoreHandle& handle) {
    auto store = handle->lock();
    // Scalar subqueries keep the result at one row per meeting; joining segments would repeat the
    // meeting for each of them. Without a push_queue row the state comes back NULL. Meetings that
    // started at the same time are ordered by id, so the order is the same on each read.
    auto st = store->conn().prepare(
        "SELECT m.id, m.title, m.started_at, m.ended_at, m.locale, m.source, m.mic_active, m.system_active, "
        "m.complete, (SELECT COUNT(*) FROM segments s WHERE s.meeting_id = m.id), "
        "(SELECT q.state FROM push_queue q WHERE q.meeting_id = m.id), "
        "EXISTS(SELECT 1 FROM consent_records c WHERE c.meeting_id = m.id) "
        "FROM meetings m ORDER BY m.started_at DESC, m.id ASC");
    if (!st) return db_fail(st.error());

    std::vector<MeetingSummary> out;
    for (;;) {
        auto more = st->step();
        if (!more) return db_fail(more.error());
        if (!*more) break;
        // Twelve types for the twelve selected columns, in SELECT order. The optional ones are
        // those that can be NULL: ended_at, locale and the push state.
        auto row = read_columns<std::string, Bytes, std::int64_t, OptInt64, OptText, std::string, std::int64_t,
                                std::int64_t, std::int64_t, std::int64_t, OptText, std::int64_t>(*st);
        if (!row) return std::unexpected(row.error());
        auto& [id, title, started, ended, locale, source, mic, sys, complete, count, push, consent] = *row;

        MeetingSummary m;
        // The id is moved first because title_aad and the warning below read it from m; the local
        // `id` must not be used after this.
        m.id = std::move(id);
        if (auto t = open_sealed_field(store->key(), kFieldTitle, title_aad(m.id), title)) {
            m.title = std::move(*t);
        } else {
            store_log().warn("meeting {}: a sealed value did not open ({}); listing as damaged", m.id,
                             t.error().display());
            m.title_damaged = true;
        }
        m.started_at = started;
        m.ended_at = ended;
        m.locale = std::move(locale);
        auto src = decode(source, "source", {MeetingSource::Desktop, MeetingSource::Bot});
        if (!src) return std::unexpected(src.error());
        m.source = *src;
        m.mic_active = mic != 0;
        m.system_active = sys != 0;
        m.complete = complete != 0;
        m.segment_count = count;
        // A meeting that was never queued has no state here, and push_state keeps its initial
        // value.
        if (push) {
            auto ps =
                decode(*push, "state", {PushState::Pending, PushState::InFlight, PushState::Done, PushState::Failed});
            if (!ps) return std::unexpected(ps.error());
            m.push_state = *ps;
        }
        m.has_consent = consent != 0;
        out.push_back(std::move(m));
    }
    return out;
}

// Returns the segments of one meeting ordered by start time. Unlike the meeting list, a sealed
// text that does not open fails the whole load, so a transcript is never returned with a line
// missing.
std::expected<std::vector<TranscriptRow>, StoreError> load_transcript_task(const StoreHandle& handle,
                                                                           std::string_view meeting_id) {
    std::vector<TranscriptRow> out;
    {
        // The inner block ends before the sort, so the lock is not held while sorting. The
        // statement is declared after the lock and is therefore reset while the lock is still
        // held.
        auto store = handle->lock();
        // Separates an unknown meeting, which is an error, from a known one without segments,
        // which gives an empty vector.
        if (auto r = ensure_meeting_exists(*store, meeting_id); !r) return std::unexpected(r.error());
        auto st = store->conn().prepare(
            "SELECT seq, start_ms, end_ms, channel, text, kind, gap_reason FROM segments WHERE meeting_id = ?1 "
            "ORDER BY seq ASC");
        if (!st) return db_fail(st.error());
        st->bind_text(1, meeting_id);
        for (;;) {
            auto more = st->step();
            if (!more) return db_fail(more.error());
            if (!*more) break;
            auto row = read_columns<std::int64_t, std::int64_t, std::int64_t, std::string, Bytes, std::string,
                                    OptText>(*st);
            if (!row) return std::unexpected(row.error());
            const auto& [seq, start, end, channel, text, kind, reason] = *row;

            auto ch = decode(channel, "channel", {SegmentChannel::Self, SegmentChannel::Remote, SegmentChannel::Mixed});
            if (!ch) return std::unexpected(ch.error());
            // The associated data is built from both the meeting id and seq, so it has to be
            // computed for each row with the values used when the text was sealed.
            auto opened = open_sealed_field(store->key(), kFieldText, segment_text_aad(meeting_id, seq), text);
            if (!opened) return std::unexpected(opened.error());
            auto k = decode(kind, "kind", {SegmentKind::Speech, SegmentKind::Gap});
            if (!k) return std::unexpected(k.error());
            std::optional<GapReason> gr;
            if (reason) {
                auto decoded = decode(*reason, "gap_reason", {GapReason::SttStalled, GapReason::SttFailed});
                if (!decoded) return std::unexpected(decoded.error());
                gr = *decoded;
            }
            out.push_back({std::string(to_text(*ch)), std::move(*opened), seq, start, end, *k, gr});
        }
    }
    // Rows arrive in seq order and the sort is stable, so equal start times keep that order. For
    // example, seq 1, 2, 3 starting at 500, 200, 500 ms come out as 2, 1, 3.
    std::stable_sort(out.begin(), out.end(),
                     [](const TranscriptRow& a, const TranscriptRow& b) { return a.start_ms < b.start_ms; });
    return out;
}

}  // namespace kesu
