// Transcript store figures on a real database file (synchronous FULL,
// secure_delete, write-ahead log):
// - segment batches of eight, as a session checkpoints them: rows per second;
// - purging a meeting of two hours of segments (one every 3 s, 2400 rows),
//   including the truncating checkpoint.
#include "store/transcript_store.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace kesu;

// Owns a fresh directory for one database. Declare it before the store opened in it: locals go in
// reverse order, so the files are removed after the handles.
class BenchDir {
public:
    BenchDir() {
        std::string tmpl = (fs::temp_directory_path() / "kesu-store-bench-XXXXXX").string();
        // mkdtemp overwrites the six X's in place, so it needs the string's own writable buffer;
        // afterwards tmpl holds the real name.
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~BenchDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Both benchmarks call this outside their timed part. The returned link holds its own copy of the
// store handle.
std::shared_ptr<SessionPersistence> start_session(const StoreHandle& store, const std::string& id) {
    auto link = std::make_shared<SessionPersistence>();
    link->meeting_id = id;
    link->store = store;
    link->cut_short = std::make_shared<std::atomic<bool>>(false);
    MeetingRecord m;
    m.id = id;
    m.title = "2025-03-14 09:30";
    // Unix time in milliseconds, the same minute as the title when read as UTC.
    m.started_at = 1'741'944'600'000;
    m.mic_active = true;
    if (!store_meeting_and_consent_task(*link, m, {"local-v1", m.started_at - 5000, m.started_at - 1000}))
        throw std::runtime_error("meeting write failed");
    return link;
}

// Rows start 3 s apart and last 2.8 s: batch(24000, 8) starts its rows at 24000 to 45000 ms and
// the last ends at 47800, before the next batch at 48000.
std::vector<StoredSegment> batch(std::int64_t first_start_ms, int rows) {
    std::vector<StoredSegment> out;
    for (int i = 0; i < rows; ++i) {
        std::int64_t start = first_start_ms + i * 3000;
        out.push_back({"and then we looked at the numbers for the third quarter again, which were better than "
                       "expected",
                       start, start + 2800, SegmentKind::Speech, SegmentChannel::Self, std::nullopt});
    }
    return out;
}

StoreHandle open_store(const fs::path& dir) {
    auto store = open_transcript_store(dir);
    if (!store) throw std::runtime_error(store.error().display());
    return *store;
}

void BM_SegmentBatchWrite(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    BenchDir dir;
    auto store = open_store(dir.path());
    auto link = start_session(store, "ovel-1741944600000-0");
    std::int64_t t = 0;
    for (auto _ : state) {
        // Building the rows is timed along with the write.
        auto r = append_segments_task(*link, batch(t, rows));
        if (!r) state.SkipWithError(r.error().display().c_str());
        // Moves on by the batch's span, 24000 ms for eight rows, so no two batches overlap as the
        // meeting grows.
        t += rows * 3000;
    }
    state.SetItemsProcessed(state.iterations() * rows);
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * rows), benchmark::Counter::kIsRate);
}
// Wall time, so that waiting for the disk counts in the rate.
BENCHMARK(BM_SegmentBatchWrite)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PurgeTwoHourMeeting(benchmark::State& state) {
    constexpr int kSegments = 2 * 3600 / 3;  // one every 3 s for two hours
    for (auto _ : state) {
        state.PauseTiming();
        BenchDir dir;
        auto store = open_store(dir.path());
        auto link = start_session(store, "ovel-1741944600000-1");
        // 2400 rows in 300 batches of eight, written while the clock is paused.
        for (int written = 0; written < kSegments; written += 8)
            if (!append_segments_task(*link, batch(written * 3000LL, 8)))
                state.SkipWithError("segment write failed");
        state.ResumeTiming();

        auto report = purge_meeting_task(store, link->meeting_id);
        // A purge that succeeds without destroying the bytes is an error too, not a fast result.
        if (!report || !report->bytes_destroyed) state.SkipWithError("purge did not destroy the bytes");

        state.PauseTiming();
        // The link has a store handle of its own, so both are dropped, off the clock.
        link.reset();
        store.reset();
        state.ResumeTiming();
    }
    state.counters["segments"] = kSegments;
}
// The count is fixed because each iteration needs a long untimed fill, which the library would
// ignore when choosing a count from the timed part.
BENCHMARK(BM_PurgeTwoHourMeeting)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
