#include "app/store/speed.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/store/json_util.h"
#include "app/store/own_file.h"
#include "app/store/paths.h"

namespace fenro {

namespace {

std::optional<double> read_value(const nlohmann::json& v, std::string_view field, std::string& error) {
  if (v.is_null()) return std::nullopt;
  if (v.is_number()) return v.get<double>();
  error = fmt::format("invalid type for `{}`: {}, expected a number or null", field, json::type_name(v));
  return std::nullopt;
}

}  // namespace

SpeedParse load_speed(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed.value) return {std::nullopt, parsed.error};
  const auto& v = *parsed.value;
  Speed s;
  std::string error;
  if (v.is_object()) {
    if (auto it = v.find("gpu"); it != v.end()) s.gpu = read_value(*it, "gpu", error);
    if (auto it = v.find("cpu"); it != v.end() && error.empty()) s.cpu = read_value(*it, "cpu", error);
  } else if (v.is_array()) {
    if (v.size() != 2) return {std::nullopt, fmt::format("invalid length {}, expected 2 elements", v.size())};
    s.gpu = read_value(v[0], "gpu", error);
    if (error.empty()) s.cpu = read_value(v[1], "cpu", error);
  } else {
    return {std::nullopt, fmt::format("invalid type: {}, expected the speed record", json::type_name(v))};
  }
  if (!error.empty()) return {std::nullopt, error};
  return {s, {}};
}

std::string speed_path() { return fenro_config_dir() + "/speed.json"; }

Speed read_speed_file() {
  auto text = read_own_file(speed_path(), kSmallFileLimit);
  if (!text) return {};
  auto parsed = load_speed(*text);
  return parsed.speed.value_or(Speed{});
}

std::string speed_to_json(const Speed& s) {
  auto num = [](const std::optional<double>& v) { return v ? json::number(*v) : std::string("null"); };
  return fmt::format("{{\"gpu\":{},\"cpu\":{}}}", num(s.gpu), num(s.cpu));
}

void fold_speed(std::optional<double>& slot, double seconds) {
  slot = slot ? (seconds + *slot) / 2.0 : seconds;
}

void write_speed_file(const Speed& speed) {
  // Written whole, like settings.json: a crash or a full disk in the middle
  // of a write leaves the old record, and nothing planted at the path is
  // written through. No folder is made for it; every error is ignored.
  (void)replace_own_file(speed_path(), speed_to_json(speed));
}

}  // namespace fenro
