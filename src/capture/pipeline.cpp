/*
 * Runs one consumer loop: received chunks go into the mixer, complete windows are mixed, brought
 * to the speech rate and fed to the segmenter in fixed chunks, and finished segments go out
 * attributed to a side. The loop owns its state, so only the live window and the lost ranges,
 * which it shares with the session, are locked here. Flushing belongs after the last chunk, since
 * it pads what is left and closes the open speech.
 */
#include "capture/pipeline.h"

#include <cmath>
#include <limits>

#include "capture/dsp.h"
#include "platform/log.h"

namespace kesu {

namespace {

spdlog::logger& pipeline_log() { return log_target("kesu_ovel_lib::capture::pipeline"); }

std::uint64_t to_ms(double v) {
    if (!(v > 0.0)) return 0;  // negative or NaN
    // Casting a double beyond the integer's range is undefined, so large values saturate. As a
    // double the maximum rounds up to 2^64, so >= catches the first value that does not fit.
    if (v >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}


void mix_one_window(CapturePipeline& st) {
    MixedWindow w = st.mixer.mix_window();

    auto mix16 = st.mixer.input_rate() == kSpeechSampleRate ? w.mix : resample_linear(w.mix, st.mixer.input_rate(), kSpeechSampleRate);
    st.vad_input.insert(st.vad_input.end(), mix16.begin(), mix16.end());

    std::vector<VadSegment> segments;
    bool failed = false;
    std::size_t consumed = 0;
    // A 600 ms window comes to 9600 samples at 16000 Hz, or 20 chunks of 480; any remainder waits
    // in vad_input for the next window.
    while (st.vad_input.size() - consumed >= st.chunk_samples) {
        std::span<const float> chunk(st.vad_input.data() + consumed, st.chunk_samples);
        // Counted before the call, so a chunk that fails is erased below and not fed again, while
        // the chunks after it stay for the next window.
        consumed += st.chunk_samples;
        auto r = segment_speech(st.segmenter, chunk);
        if (!r) {
            // The segments cut earlier in this window go with it: remember
            // their stretch so the transcript is not reported complete.
            for (const auto& s : segments) st.lost->record({to_ms(s.start_ms), to_ms(s.end_ms)});
            segments.clear();
            pipeline_log().warn("VAD error on mixed window: {}", r.error().display());
            failed = true;
            break;
        }
        auto ready = take_ready_segments(st.segmenter);
        for (auto& s : ready) segments.push_back(std::move(s));
    }
    st.vad_input.erase(st.vad_input.begin(), st.vad_input.begin() + static_cast<std::ptrdiff_t>(consumed));
    // mix_window has already recorded this window's energies, so segments ending inside it can be
    // attributed.
    if (!failed) dispatch_vad_segments(st.mixer.energies(), st.speech_tx, std::move(segments));

    // Declared outside the locked scope so that evicted sample buffers are freed after the mutex
    // is released.
    std::vector<LiveWindowEntry> evicted;
    {
        std::lock_guard lk(st.live_window->mutex);
        evicted = push_live_window(st.live_window->record,
                                   {std::move(w.mix), w.sequence, w.energy.start_ms,
                                    w.energy.other_energy > w.energy.self_energy});
    }
}

}  // namespace

void LostAudio::record(LostRange r) {
    std::lock_guard lk(mu_);
    ranges_.push_back(r);
}

std::vector<LostRange> LostAudio::snapshot() const {
    std::lock_guard lk(mu_);
    return ranges_;
}

bool LostAudio::empty() const {
    std::lock_guard lk(mu_);
    return ranges_.empty();
}

void dispatch_vad_segments(const std::deque<WindowEnergy>& energies, const Sender<SpeechWindow>& tx,
                           std::vector<VadSegment> segments) {
    for (auto& s : segments) {
        if (s.samples.size() < kMinDispatchSamples) {
            pipeline_log().debug("dropping short VAD segment ({} samples < {})", s.samples.size(), kMinDispatchSamples);
            continue;
        }
        SpeechWindow w;
        w.start_ms = to_ms(s.start_ms);
        w.end_ms = to_ms(s.end_ms);
        w.remote = attribute_remote(energies, w.start_ms, w.end_ms);
        w.samples = std::move(s.samples);
        if (!tx.send(std::move(w))) pipeline_log().debug("segment receiver closed; dropping segment");
    }
}

void pipeline_accept_chunk(CapturePipeline& st, SourceChunk chunk) {
    st.mixer.push(chunk.source, chunk.samples);
    while (st.mixer.window_ready()) mix_one_window(st);
}

void pipeline_flush(CapturePipeline& st) {
    // The last partial window is captured audio too (up to 600 ms, often the
    // end of the last sentence before the stop): mix it, zero-padded.
    if (st.mixer.buffered(CaptureSource::SelfMic) > 0 || st.mixer.buffered(CaptureSource::System) > 0) {
        // pipeline_accept_chunk leaves both buffers shorter than a window, so one mix empties
        // them.
        mix_one_window(st);
    }
    if (!st.vad_input.empty()) {
        std::vector<float> tail = std::move(st.vad_input);
        st.vad_input.clear();
        // Measured before the padding below, so added silence does not lengthen a lost range: 320
        // samples at 16 per ms give 20 ms.
        const std::uint64_t tail_ms = tail.size() / 16;
        if (tail.size() < st.chunk_samples) tail.resize(st.chunk_samples, 0.0f);
        auto r = segment_speech(st.segmenter, tail);
        if (!r) {
            // The open speech and the unanalysed tail are abandoned.
            const std::uint64_t now = fed_ms(st.segmenter);
            // Open speech before last_cut_ms has already left as segments, so the loss starts
            // there; with no open speech only the tail is lost.
            const std::uint64_t from = st.segmenter.speech_open ? st.segmenter.last_cut_ms : now;
            st.lost->record({from, now + tail_ms});
            pipeline_log().warn("VAD flush failed: {}", r.error().display());
            return;
        }
    }
    // Has to come before the ready segments are taken, or the speech still open at the stop would
    // stay behind.
    finish_open_speech(st.segmenter);
    dispatch_vad_segments(st.mixer.energies(), st.speech_tx, take_ready_segments(st.segmenter));
}

void run_capture_pipeline(CapturePipeline state, Receiver<SourceChunk> chunks) {
    while (auto chunk = chunks.recv()) pipeline_accept_chunk(state, std::move(*chunk));
    pipeline_flush(state);
    // Release the model and buffers first, then close the output: whoever
    // waits for the end of the windows finds the pipeline's work all done.
    Sender<SpeechWindow> tx = std::move(state.speech_tx);
    { CapturePipeline released = std::move(state); }
    tx.reset();  // transcription sees the end of its input
    pipeline_log().debug("capture pipeline drained and flushed");
}

}  // namespace kesu
