#pragma once
// The filter every transcribed text passes before it reaches the transcript:
// drops known hallucinations and near-empty noise, collapses repetition loops.
#include "platform/utf8.h"  // trim_unicode_space

#include <string>
#include <string_view>

namespace kesu {

// Returns the cleaned text: empty when the input is dropped, the input itself
// when it has fewer than 3 words, otherwise its words (collapsed) joined by
// single spaces. Callers trim the input first (trim_unicode_space); empty
// means "no segment".
std::string clean_segment_text(std::string_view text);

}  // namespace kesu
