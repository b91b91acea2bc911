// Joining: the lines and replies of one transcript into plain text, and the
// texts of a dictation's chunks into one text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fenro::postprocessing {

// Lines with their words joined by single blanks; dialogue dashes at line
// starts and between sentences removed; one pair of quotes wrapping the whole
// text removed.
std::string join_dialogue(std::string_view text);

// The texts joined with single blanks, an ellipsis between them resolved: a
// full stop before an upper-case letter, nothing before anything else, and
// "..." kept at the very end only for the final text (for_context false).
// An ellipsis with no blank after it still leaves the words apart.
std::string join_chunk_texts(const std::vector<std::string>& texts, bool for_context);

}  // namespace fenro::postprocessing
