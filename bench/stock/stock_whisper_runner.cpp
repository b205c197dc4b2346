// Times windows on stock whisper.cpp for bench_stt_bench, which starts it as
// a child process:
//
//   stock_whisper_runner <model> <threads>
//
// It loads the model once and says "ready". Each line it then reads names a
// file of 32-bit float samples at 16 kHz and a time cap in seconds; it decodes
// that window with the program's fixed decoding settings and answers
// "<milliseconds> <segments> <capped 0|1>" (or "failed <code>").
#include <whisper.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "stt/params.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Cap {
    Clock::time_point at;
    bool hit = false;
    bool passed() {
        if (!hit && Clock::now() >= at) hit = true;
        return hit;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <model> <threads>\n", argv[0]);
        return 2;
    }
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    const int threads = std::atoi(argv[2]);
    whisper_context_params cp = whisper_context_default_params();
    cp.use_gpu = false;
    cp.flash_attn = false;  // as the program's engine
    whisper_context* ctx = whisper_init_from_file_with_params_no_state(argv[1], cp);
    whisper_state* state = ctx ? whisper_init_state(ctx) : nullptr;
    if (!state) {
        std::cout << "failed load" << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;

    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream in(line);
        std::string path;
        double cap_s = 0;
        in >> path >> cap_s;
        std::ifstream file(path, std::ios::binary | std::ios::ate);
        std::vector<float> audio(static_cast<std::size_t>(file.tellg()) / sizeof(float));
        file.seekg(0);
        file.read(reinterpret_cast<char*>(audio.data()), static_cast<std::streamsize>(audio.size() * sizeof(float)));

        whisper_full_params p = kesu::fixed_decoding_params(threads);
        Cap cap{Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(cap_s))};
        p.encoder_begin_callback = [](whisper_context*, whisper_state*, void* c) { return !static_cast<Cap*>(c)->passed(); };
        p.encoder_begin_callback_user_data = &cap;
        p.abort_callback = [](void* c) { return static_cast<Cap*>(c)->passed(); };
        p.abort_callback_user_data = &cap;

        const auto start = Clock::now();
        const int rc = whisper_full_with_state(ctx, state, p, audio.data(), static_cast<int>(audio.size()));
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (rc != 0 && !cap.hit) {
            std::cout << "failed " << rc << std::endl;
            continue;
        }
        std::cout << ms << " " << whisper_full_n_segments_from_state(state) << " " << (cap.hit ? 1 : 0) << std::endl;
    }
    whisper_free_state(state);
    whisper_free(ctx);
    return 0;
}
