/*
 * Writes small whisper model files of several shapes, loads each one and prints how long loading
 * and transcribing take. The test saves each shape to the same path and passes it to run, which
 * loads the file and transcribes synthetic audio. Nothing is asserted, so the result is the
 * printed text. A load error is printed and the next shape still gets its turn.
 */
#include <gtest/gtest.h>
#include "models/manager.h"
#include "stt/engine.h"
#include "support/whisper_model.h"
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <vector>
using namespace kesu;
// Sums a 180 Hz tone and its next three harmonics, weighted 1/h, at 16000 samples a second. A 3 Hz
// envelope between 0 and 1 makes it swell and fade. The sum stays below 2.09, so samples stay
// below 0.42.
std::vector<float> speechlike(std::size_t n) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        double t = i / 16000.0, env = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3.0 * t), v = 0;
        for (int h = 1; h <= 4; ++h) v += std::sin(2 * std::numbers::pi * 180 * h * t) / h;
        s[i] = float(0.2 * env * v);
    }
    return s;
}
void run(const char* label, std::filesystem::path p) {
    auto st = weights_status(p.parent_path(), "tiny");
    std::printf("%s: size %ju status %s\n", label, (uintmax_t)std::filesystem::file_size(p), st ? std::string(st->list_text()).c_str() : "err");
    SttEngineConfig cfg; cfg.n_threads = 4;
    auto t0 = std::chrono::steady_clock::now();
    auto e = load_stt_engine(p.string(), cfg);
    auto t1 = std::chrono::steady_clock::now();
    if (!e) { std::printf("  load failed: %s\n", e.error().display().c_str()); return; }
    std::printf("  load %.0f ms\n", std::chrono::duration<double, std::milli>(t1 - t0).count());
    // Two passes over equal input let the first call be compared with a repeat.
    for (int k = 0; k < 2; ++k) {
        auto a = speechlike(16000 * 3);
        t0 = std::chrono::steady_clock::now();
        auto r = transcribe_window(**e, a);
        t1 = std::chrono::steady_clock::now();
        std::printf("  transcribe 3s: %.0f ms, %zu segs", std::chrono::duration<double, std::milli>(t1 - t0).count(), r ? r->size() : 0);
        if (r) for (auto& s : *r) std::printf(" [%s]", s.text.c_str());
        std::printf("\n");
    }
}
TEST(Exp, Model) {
    namespace fs = std::filesystem;
    fs::path d = "/tmp/sexp/m"; fs::create_directories(d);
    auto p = d / "ggml-tiny.bin";
    auto thr = weights_threshold_bytes(74);
    test::WhisperModelShape s = test::WhisperModelShape::minimal();
    test::write_whisper_model(p, s, 7); run("minimal", p);
    for (int ctx : {128, 64, 32}) { for (int st : {512}) {
    s = test::WhisperModelShape::minimal(); s.n_text_ctx = ctx;
    s.n_audio_state = s.n_text_state = st; s.n_audio_head = s.n_text_head = 2;
    test::write_whisper_model(p, s, 7);
    std::printf("ctx %d state %d\n", ctx, st); run("v", p); } }
}
