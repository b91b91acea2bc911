#include "fenro-whisper/backend.h"

#include <mutex>
#include <tuple>

#include "fenro-core/log.h"
#include "fenro-whisper/logging.h"
#include "fenro-whisper/text.h"

namespace fenro::whisper {

namespace {
constexpr std::string_view kTarget = "fenro_whisper::backend";
}

std::string_view device_type_name(DeviceType type) {
  switch (type) {
    case DeviceType::Cpu: return "Cpu";
    case DeviceType::Gpu: return "Gpu";
    case DeviceType::IntegratedGpu: return "IntegratedGpu";
    case DeviceType::Accelerator: return "Accelerator";
  }
  return "Cpu";
}

std::vector<Device> list_devices(const EngineLibrary& lib) {
  std::vector<Device> devices;
  const int count = lib.device_count();
  for (int i = 0; i < count; ++i) {
    const int type = lib.device_type(i);
    if (type < 0 || type > 3) continue;
    Device d;
    d.index = i;
    d.device_type = static_cast<DeviceType>(type);
    std::uint64_t free_bytes = 0, total_bytes = 0;
    lib.device_memory(i, &free_bytes, &total_bytes);
    d.memory_free = free_bytes;
    d.memory_total = total_bytes;
    d.backend = lossy_utf8(lib.device_backend(i));
    d.name = lossy_utf8(lib.device_name(i));
    d.description = std::string(trim(lossy_utf8(lib.device_description(i))));
    devices.push_back(std::move(d));
  }
  return devices;
}

const EngineSetup& engine_setup(const EngineLibrary& lib) {
  static std::once_flag once;
  static EngineSetup* result = nullptr;  // never freed: read for the life of the process
  std::call_once(once, [&lib] {
    auto* setup = new EngineSetup();
    lib.log_set(engine_log, nullptr);
    lib.set_abort_hook(engine_abort);
    if (std::optional<std::filesystem::path> dir = backend_dir()) {
      load_backends(lib, *dir);
    } else {
      log::error(kTarget, "cannot locate the program folder; no speech backends loaded");
    }
    setup->devices = list_devices(lib);
    const char* features = lib.cpu_features();
    setup->cpu_level = cpu_feature_levels(features ? std::string_view(features) : std::string_view());
    if (log::log_enabled(log::Level::Info, kTarget)) {
      const std::string version = lossy_utf8(lib.version());
      for (const Device& d : setup->devices) {
        log::info(kTarget, "whisper.cpp {}: device {} ({}, {}): {}, {} MiB", version, d.name, d.backend,
                  device_type_name(d.device_type), d.description, d.memory_total / 1048576);
      }
    }
    result = setup;
  });
  return *result;
}

std::optional<Device> choose_graphics_device(const std::vector<Device>& devices) {
  const Device* best = nullptr;
  auto rank = [](const Device& d) {
    return std::make_tuple(d.device_type == DeviceType::Gpu ? 1 : 0, d.memory_total);
  };
  for (const Device& d : devices) {
    if (d.device_type != DeviceType::Gpu && d.device_type != DeviceType::IntegratedGpu) continue;
    if (!best || rank(d) > rank(*best)) best = &d;  // strict: ties keep the earlier
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<std::filesystem::path> backend_dir_for(const std::filesystem::path& executable) {
  if (executable.empty() || !executable.has_parent_path()) return std::nullopt;
  const std::filesystem::path folder = executable.parent_path();
  const std::filesystem::path candidate = folder / "../lib/Fenro";
  std::error_code ec;
  if (std::filesystem::is_directory(candidate, ec) && !ec) return candidate;
  return folder;
}

std::optional<std::filesystem::path> backend_dir() { return backend_dir_for(executable_path()); }

void load_backends(const EngineLibrary& lib, const std::filesystem::path& folder) {
  const std::string& text = folder.native();
  if (text.find('\0') != std::string::npos) {
    log::error(kTarget, "the program folder path cannot be passed to ggml: {}", lossy_utf8(std::string_view(text)));
    return;
  }
  if (!lib.load_backends(text.c_str())) {
    log::error(kTarget, "no ggml backend could be loaded from {} {}", lossy_utf8(std::string_view(text)),
               last_error(lib));
  }
}

std::optional<std::string> cpu_feature_levels(std::string_view features) {
  static constexpr std::pair<std::string_view, std::string_view> kLevels[] = {
      {"AVX512", "AVX-512"}, {"AVX2", "AVX2"}, {"AVX", "AVX"}, {"SSE42", "SSE4.2"}, {"NEON", "NEON"},
  };
  std::vector<std::string_view> elements;
  std::size_t start = 0;
  while (true) {
    const std::size_t semi = features.find(';', start);
    elements.push_back(features.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  for (const auto& [token, level] : kLevels) {
    const std::string want = std::string(token) + "=1";
    for (std::string_view e : elements) {
      if (e == want) return std::string(level);
    }
  }
  return std::nullopt;
}

std::string cpu_label(const std::optional<std::string>& level) {
  return level ? "CPU (" + *level + ")" : std::string("CPU");
}

std::string device_label(const Device& device) { return device.backend + ": " + device.description; }

}  // namespace fenro::whisper
