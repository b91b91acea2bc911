#include "app/shell/assets.h"

#include <brotli/decode.h>

#include <array>
#include <utility>
#include <vector>

namespace fenro::shell {

const Asset* find_asset(const AssetTable& table, std::string_view path) {
  for (const Asset& a : table.assets)
    if (a.path == path) return &a;
  return nullptr;
}

std::optional<std::string> load_asset(const AssetTable& table, std::string_view path) {
  const Asset* a = find_asset(table, path);
  if (!a) return std::nullopt;
  std::string out(a->original_size, '\0');
  size_t decoded = out.size();
  // One extra byte of room would be needed to notice a stream that is longer
  // than recorded; BrotliDecoderDecompress reports that as an error anyway.
  BrotliDecoderResult r = BrotliDecoderDecompress(
      a->size, a->data, &decoded, reinterpret_cast<uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != a->original_size) return std::nullopt;
  return out;
}

std::string_view media_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = path.substr(dot);
    for (const auto& [e, type] : kTypes)
      if (e == ext) return type;
  }
  return "application/octet-stream";
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool directive_is(std::string_view directive, std::string_view name) {
  return directive.size() >= name.size() && directive.substr(0, name.size()) == name &&
         (directive.size() == name.size() || directive[name.size()] == ' ');
}

}  // namespace

std::string policy_with_digests(std::string_view policy,
                                std::span<const std::string_view> digests) {
  if (digests.empty()) return std::string(policy);
  std::string added;
  for (std::string_view d : digests) {
    added += ' ';
    added += d;
  }
  std::vector<std::string> directives;
  bool found = false;
  size_t default_at = std::string::npos;
  std::string_view rest = policy;
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view part = trim(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    if (part.empty()) continue;
    std::string d(part);
    if (!found && directive_is(part, "script-src")) {
      d += added;
      found = true;
    }
    if (directive_is(part, "default-src")) default_at = directives.size();
    directives.push_back(std::move(d));
  }
  if (!found) {
    // Without a script-src the digests would widen nothing; give scripts the
    // page's own origin plus the digests, as default-src would have.
    auto at = default_at == std::string::npos ? directives.begin()
                                              : directives.begin() + default_at + 1;
    directives.insert(at, "script-src 'self'" + added);
  }
  std::string out;
  for (const std::string& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

}  // namespace fenro::shell
