// Progress accounting, the progress event and the download registration.
#include "models/download.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace kesu {
namespace {

// Collects the reports handed to its callback, in order, so a test can count and compare them. The
// callback captures this, so the Recorder has to stay alive and in place for as long as a callback
// made from it may be called.
struct Recorder {
    std::vector<DownloadProgress> seen;
    ProgressCallback callback() {
        return [this](const DownloadProgress& p) { seen.push_back(p); };
    }
};

// Sets the offsets and the phase and leaves last_percent, reported_written and max_downloaded at
// their defaults, which is the state of a tracker before its first report.
ProgressTracker tracker(std::uint64_t base = 0, std::uint64_t extra = 0,
                        ModelProgressPhase phase = ModelProgressPhase::Weights) {
    ProgressTracker t;
    t.base_bytes = base;
    t.extra_total_bytes = extra;
    t.phase = phase;
    return t;
}

TEST(ProgressReports, TheUnconditionalReportCarriesOffsetsAndPercent) {
    struct Case {
        std::uint64_t base, extra, written;
        std::optional<std::uint64_t> file_total;
        // In the order total, downloaded, percent, phase. The third row gives 500 + 1000 + 1500 =
        // 3000 in total and 500 + 250 = 750 downloaded, so 25 percent. In the fourth the bytes go
        // past the total: 2000 is sent as it is, while the percent stops at 100.
        DownloadProgress want;
    } cases[] = {
        // total = base + file + extra; percent of min(total, downloaded).
        {0, 0, 0, 1000, {1000, 0, 0, ModelProgressPhase::Weights}},
        {0, 0, 1000, 1000, {1000, 1000, 100, ModelProgressPhase::Weights}},
        {500, 1500, 250, 1000, {3000, 750, 25, ModelProgressPhase::Weights}},
        {0, 0, 2000, 1000, {1000, 2000, 100, ModelProgressPhase::Weights}},
        {100, 0, 7, std::nullopt, {std::nullopt, 107, std::nullopt, ModelProgressPhase::Weights}},
        {0, 0, 0, 0, {0, 0, std::nullopt, ModelProgressPhase::Weights}},
        // No overflow on the way to the percent.
        {0, 0, std::uint64_t{1} << 62, std::uint64_t{1} << 63,
         {std::uint64_t{1} << 63, std::uint64_t{1} << 62, 50, ModelProgressPhase::Weights}},
    };
    for (const auto& c : cases) {
        Recorder rec;
        // A new tracker for each row, since max_downloaded carries over from one report to the
        // next.
        ProgressTracker t = tracker(c.base, c.extra);
        report_progress(t, rec.callback(), c.written, c.file_total);
        ASSERT_EQ(rec.seen.size(), 1u);
        EXPECT_EQ(rec.seen[0], c.want) << c.base << "/" << c.extra << "/" << c.written;
        EXPECT_EQ(t.last_percent, c.want.percent);
        // The tracker keeps two counts: reported_written is the file's own bytes, without the
        // base, and max_downloaded has the base added. The third row leaves 250 in one and 750 in
        // the other.
        EXPECT_EQ(t.reported_written, c.written);
        EXPECT_EQ(t.max_downloaded, c.want.downloaded_bytes);
    }
}

TEST(ProgressReports, DownloadedNeverGoesBackAndNoCallbackTouchesNothing) {
    Recorder rec;
    ProgressTracker t = tracker(0, 0, ModelProgressPhase::CoreMlEncoder);
    report_progress(t, rec.callback(), 900, 1000);
    report_progress(t, rec.callback(), 100, 1000);  // a restart from 0 does not show as lost bytes
    ASSERT_EQ(rec.seen.size(), 2u);
    // The tracker's highest count, 900, is sent again in place of the 100 bytes now written.
    EXPECT_EQ(rec.seen[1].downloaded_bytes, 900u);
    EXPECT_EQ(rec.seen[1].phase, ModelProgressPhase::CoreMlEncoder);

    // With a base of 5, a call that did the bookkeeping despite the empty callback would leave 15
    // in max_downloaded.
    ProgressTracker untouched = tracker(5);
    report_progress(untouched, {}, 10, 100);
    report_progress_throttled(untouched, {}, 10, 100);
    EXPECT_EQ(untouched.max_downloaded, 0u);
    EXPECT_FALSE(untouched.last_percent);
}

TEST(ProgressReports, ThrottledKnownLengthReportsEachWholePercentOnce) {
    // 100 MiB in 16 KiB chunks after the first report: percents 1..100 once each.
    const std::uint64_t len = 100u << 20;
    Recorder rec;
    ProgressTracker t;
    report_progress(t, rec.callback(), 0, len);
    // One percent of the length is 1048576 bytes, or 64 chunks, so 63 of every 64 calls must stay
    // silent. The 6400 calls add 100 reports to the first one at 0 percent.
    for (std::uint64_t w = 16384; w <= len; w += 16384) report_progress_throttled(t, rec.callback(), w, len);
    ASSERT_EQ(rec.seen.size(), 101u);
    for (std::size_t i = 0; i < rec.seen.size(); ++i) EXPECT_EQ(rec.seen[i].percent, i);

    // With offsets the percent is of the grand total.
    Recorder off;
    // The grand total is 1000 + 2000 + 1000 = 4000. The calls below stand at 1000, 1010 and 2000
    // bytes, and 1010 of 4000 is 25.25, which rounds down to the percent already sent.
    ProgressTracker o = tracker(1000, 1000);
    report_progress_throttled(o, off.callback(), 0, 2000);     // 25 %
    report_progress_throttled(o, off.callback(), 10, 2000);    // still 25 %
    report_progress_throttled(o, off.callback(), 1000, 2000);  // 50 %
    ASSERT_EQ(off.seen.size(), 2u);
    EXPECT_EQ(off.seen[0].percent, 25);
    EXPECT_EQ(off.seen[1], (DownloadProgress{4000, 2000, 50, ModelProgressPhase::Weights}));
    // Again the file's own bytes, although the report itself said 2000.
    EXPECT_EQ(o.reported_written, 1000u);
}

TEST(ProgressReports, ThrottledUnknownLengthReportsPerEightMebibytes) {
    const std::uint64_t step = 8388608;
    Recorder rec;
    ProgressTracker t = tracker(3);
    report_progress(t, rec.callback(), 0, std::nullopt);
    // With the first report at 0, the writes at step, 2 * step and 3 * step + 5 are sent. The one
    // at 2 * step - 1 is a byte short of a full step past the last report and stays silent.
    std::vector<std::uint64_t> writes{step - 1, step, step + 10, 2 * step - 1, 2 * step, 3 * step + 5};
    for (auto w : writes) report_progress_throttled(t, rec.callback(), w, std::nullopt);
    ASSERT_EQ(rec.seen.size(), 4u);
    EXPECT_EQ(rec.seen[1], (DownloadProgress{std::nullopt, step + 3, std::nullopt, ModelProgressPhase::Weights}));
    EXPECT_EQ(rec.seen[2].downloaded_bytes, 2 * step + 3);
    // The base of 3 is added to the 3 * step + 5 bytes written.
    EXPECT_EQ(rec.seen[3].downloaded_bytes, 3 * step + 8);

    // A grand total of 0 counts as unknown, but is sent as 0.
    Recorder zero;
    ProgressTracker z;
    report_progress_throttled(z, zero.callback(), step, 0);
    ASSERT_EQ(zero.seen.size(), 1u);
    EXPECT_EQ(zero.seen[0], (DownloadProgress{0, step, std::nullopt, ModelProgressPhase::Weights}));

    // A shorter body sends nothing after the first report.
    Recorder small;
    ProgressTracker s;
    report_progress(s, small.callback(), 0, std::nullopt);
    report_progress_throttled(s, small.callback(), step - 1, std::nullopt);
    EXPECT_EQ(small.seen.size(), 1u);
}

TEST(ModelProgressEvent, KeysInOrderAndAllPhaseTexts) {
    const ModelProgressEvent known{"tiny", ModelProgressPhase::Weights, 5, 10};
    // The dumped text is compared as a whole, so the order of the keys counts as well as their
    // values.
    EXPECT_EQ(known.to_json().dump(), R"({"modelId":"tiny","phase":"weights","downloadedBytes":5,"totalBytes":10})");
    const ModelProgressEvent unknown{"base", ModelProgressPhase::Weights, 0, std::nullopt};
    // An unknown total is written as null; the key is not left out.
    EXPECT_EQ(unknown.to_json().dump(), R"({"modelId":"base","phase":"weights","downloadedBytes":0,"totalBytes":null})");
    EXPECT_EQ(kModelProgressEvent, "ovel://model-progress");

    const std::pair<ModelProgressPhase, std::string_view> texts[] = {
        {ModelProgressPhase::Weights, "weights"},
        {ModelProgressPhase::CoreMlEncoder, "coreMlEncoder"},
        {ModelProgressPhase::UnpackingEncoder, "unpackingEncoder"},
        {ModelProgressPhase::PreparingNeuralEngine, "preparingNeuralEngine"},
    };
    for (auto [phase, text] : texts) EXPECT_EQ(model_progress_phase_text(phase), text);
}

TEST(ActiveDownloadGuard, ReleasesItsIdOnEveryPath) {
    ActiveDownloads set;
    {
        auto g = ActiveDownloadGuard::acquire(set, "tiny");
        ASSERT_TRUE(g);
        // A second claim on a held id gives an empty result, and the refused attempt must leave
        // the id in the set for its first holder.
        EXPECT_FALSE(ActiveDownloadGuard::acquire(set, "tiny"));
        auto other = ActiveDownloadGuard::acquire(set, "base");
        EXPECT_TRUE(other);
        EXPECT_EQ(set.ids, (std::set<std::string>{"base", "tiny"}));
        auto moved = std::move(*g);  // the moved-from guard releases nothing
        // Destroys the moved-from guard while the new one still holds the id; a release here would
        // let a second download of the same model start.
        g.reset();
        EXPECT_TRUE(set.ids.contains("tiny"));
    }
    // The end of the block destroyed the two live guards, which took out both ids. The set has to
    // outlive its guards for this to work.
    EXPECT_TRUE(set.ids.empty());

    // A task that ends early by throwing still releases.
    try {
        // Unwinding the stack destroys the guard before the handler runs.
        auto g = ActiveDownloadGuard::acquire(set, "tiny");
        throw std::runtime_error("task dropped");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(set.ids.empty());
    EXPECT_TRUE(ActiveDownloadGuard::acquire(set, "tiny"));
}

TEST(DownloadSettings, TheBuildsEndpointIsHttpsWithoutATrailingSlash) {
    const auto s = DownloadSettings::defaults();
    // This check has to come before back() below, which needs a string that is not empty.
    if (s.base_url.empty()) GTEST_SKIP() << "built without a download endpoint";
    EXPECT_TRUE(s.base_url.starts_with("https://")) << s.base_url;
    EXPECT_NE(s.base_url.back(), '/');
    EXPECT_EQ(s.connect_timeout_ms, 30000);
    EXPECT_EQ(s.low_speed_bytes, 1024);
    EXPECT_EQ(s.low_speed_seconds, 60);
}

}  // namespace
}  // namespace kesu
