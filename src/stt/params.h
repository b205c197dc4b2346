#pragma once
// The fixed decoding parameters of every window: greedy, no carried context,
// token timestamps, temperature 0 without fallback.
#include <whisper.h>

namespace kesu {

whisper_full_params fixed_decoding_params(int n_threads);

}  // namespace kesu
