#define PCRE2_CODE_UNIT_WIDTH 8
#include "fenro-core/postprocessing/regex.h"

#include <pcre2.h>

namespace fenro::text {

struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

namespace {

struct MatchData {
  pcre2_match_data* md;
  MatchData() : md(pcre2_match_data_create(16, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(md); }
};

// One ovector per thread, large enough for every pattern of the program.
pcre2_match_data* thread_match_data() {
  thread_local MatchData data;
  return data.md;
}

}  // namespace

Regex::Regex(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
  if (code == nullptr) return;
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // interpreted when JIT is unavailable
  auto c = std::make_shared<Code>();
  c->code = code;
  code_ = std::move(c);
}

Regex Regex::literal_caseless(std::string_view text) {
  Regex r;
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                   PCRE2_LITERAL | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_CASELESS, &err, &offset, nullptr);
  if (code == nullptr) return r;
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  auto c = std::make_shared<Code>();
  c->code = code;
  r.code_ = std::move(c);
  return r;
}

std::optional<std::pair<std::size_t, std::size_t>> Regex::find(std::string_view subject, std::size_t start) const {
  if (!code_ || start > subject.size()) return std::nullopt;
  pcre2_match_data* md = thread_match_data();
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0, md,
                       nullptr);
  if (rc < 0) return std::nullopt;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  return std::make_pair(static_cast<std::size_t>(ov[0]), static_cast<std::size_t>(ov[1]));
}

std::size_t Regex::replace_all(std::string& subject, std::string_view replacement) const {
  if (!code_ || subject.empty()) return 0;
  // Cheap test first: most texts hold no match at all.
  if (!find(subject)) return 0;
  std::string out(subject.size() + replacement.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE out_len = out.size();
    int rc = pcre2_substitute(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, thread_match_data(), nullptr,
                              reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_len);
    if (rc == PCRE2_ERROR_NOMEMORY) {
      out.resize(out_len + 1);
      continue;
    }
    if (rc <= 0) return 0;
    out.resize(out_len);
    subject = std::move(out);
    return static_cast<std::size_t>(rc);
  }
  return 0;
}

}  // namespace fenro::text
