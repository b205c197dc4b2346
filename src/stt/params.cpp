// Kept apart from the engine so that the benchmark's stock whisper.cpp build
// decodes with exactly these settings.
#include "stt/params.h"

namespace kesu {

whisper_full_params fixed_decoding_params(int n_threads) {
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.greedy.best_of = 1;
    p.n_threads = n_threads;
    p.language = nullptr;
    p.translate = false;
    p.no_context = true;
    p.no_timestamps = true;
    p.single_segment = false;
    p.print_special = false;
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    p.token_timestamps = true;
    p.max_len = 200;
    p.suppress_blank = true;
    p.suppress_nst = true;
    p.temperature = 0.0f;
    p.max_initial_ts = 1.0f;
    p.temperature_inc = 0.0f;
    p.entropy_thold = 2.4f;
    p.logprob_thold = -1.0f;
    p.no_speech_thold = 0.55f;
    return p;
}

}  // namespace kesu
