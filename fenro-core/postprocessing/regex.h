// A compiled PCRE2 pattern in UTF + UCP mode (invalid UTF-8 in a subject is
// tolerated: it simply never matches a character class).
//
// Thread contract: a Regex is immutable after construction and may be used
// from any number of threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace fenro::text {

class Regex {
 public:
  // Compiles a pattern. A pattern that does not compile gives a Regex whose
  // ok() is false and which never matches.
  explicit Regex(std::string_view pattern);

  // The text itself, no character special, matched with Unicode simple case
  // folding. Fails (ok() false) for text that is not valid UTF-8.
  static Regex literal_caseless(std::string_view text);

  bool ok() const { return code_ != nullptr; }

  // The leftmost match starting at or after byte offset `start` (a character
  // boundary): its [begin, end) byte offsets.
  std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view subject, std::size_t start = 0) const;

  // Replaces every match by `replacement`, in which $1, $2... stand for the
  // groups. Returns the number of replacements.
  std::size_t replace_all(std::string& subject, std::string_view replacement) const;

 private:
  struct Code;
  Regex() = default;
  std::shared_ptr<const Code> code_;
};

}  // namespace fenro::text
