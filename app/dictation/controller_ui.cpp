#include "app/dictation/controller_ui.h"

#include "app/store/json_util.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace fenro {

namespace {

// A JSON string literal; invalid UTF-8 (a device or error text from outside)
// is replaced rather than allowed to throw.
void append_string(std::string& out, std::string_view text) {
  out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_key(std::string& out, std::string_view key) {
  if (out.back() != '{') out += ',';
  append_string(out, key);
  out += ':';
}

void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void append_optional_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_string(out, *text);
  } else {
    out += "null";
  }
}

}  // namespace

std::string_view notice_kind_id(NoticeKind kind) {
  switch (kind) {
    case NoticeKind::Cancelled: return "cancelled";
    case NoticeKind::NoSpeech: return "no-speech";
    case NoticeKind::Copied: return "copied";
    case NoticeKind::Download: return "download";
    case NoticeKind::Warning: return "warning";
  }
  return "warning";
}

std::string float_to_json(float value) {
  if (!std::isfinite(value)) return "null";
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return "null";
  return std::string(buf, end);
}

std::string overlay_state_to_json(const OverlayState& state) {
  std::string out = "{";
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        append_key(out, "mode");
        if constexpr (std::is_same_v<T, OverlayState::Hidden>) {
          append_string(out, "hidden");
        } else if constexpr (std::is_same_v<T, OverlayState::Recording>) {
          append_string(out, "recording");
          append_key(out, "steps");
          out += '[';
          for (std::size_t i = 0; i < v.steps.size(); ++i) {
            if (i) out += ',';
            out += float_to_json(v.steps[i]);
          }
          out += ']';
          append_key(out, "key");
          append_string(out, v.key);
          append_key(out, "key_name");
          append_string(out, v.key_name);
          append_key(out, "key_verb");
          append_string(out, v.key_verb);
          append_key(out, "latched");
          append_bool(out, v.latched);
          append_key(out, "note");
          append_optional_string(out, v.note);
          append_key(out, "escape");
          append_bool(out, v.escape);
        } else if constexpr (std::is_same_v<T, OverlayState::Finishing>) {
          append_string(out, "finishing");
          append_key(out, "progress");
          out += float_to_json(v.progress);
        } else {
          append_string(out, "message");
          append_key(out, "text");
          append_string(out, v.text);
          append_key(out, "icon");
          if (v.icon) {
            append_string(out, notice_kind_id(*v.icon));
          } else {
            out += "null";
          }
          append_key(out, "problem");
          append_bool(out, v.problem);
        }
      },
      state.value);
  out += '}';
  return out;
}

// The one JSON form of the model status, as the snapshot and the "state"
// event carry it: "progress" is always present, null when unknown.
std::string model_status_to_json(const ModelStatus& status) {
  if (std::holds_alternative<ModelStatus::Ready>(status.value)) return R"({"kind":"ready"})";
  if (const auto* e = std::get_if<ModelStatus::Error>(&status.value)) {
    return R"({"kind":"error","message":)" + json::quote(e->message) + "}";
  }
  const auto& p = std::get<ModelStatus::Preparing>(status.value);
  return R"({"kind":"preparing","what":)" + json::quote(p.what) +
         R"(,"progress":)" + (p.progress ? json::number(*p.progress) : std::string("null")) + "}";
}

std::string model_info_to_json(const ModelInfo& info) {
  std::string out = "{";
  append_key(out, "name");
  append_string(out, info.name);
  append_key(out, "size");
  append_string(out, info.size);
  append_key(out, "gpu");
  append_optional_string(out, info.gpu);
  append_key(out, "fallback");
  append_optional_string(out, info.fallback);
  out += '}';
  return out;
}

std::string graphics_card_to_json(const GraphicsCard& card) {
  std::string out = "{";
  append_key(out, "name");
  append_string(out, card.name);
  append_key(out, "integrated");
  append_bool(out, card.integrated);
  out += '}';
  return out;
}

}  // namespace fenro
