// The speech engine's one-time set-up: log relay, fatal-error hook, compute
// backends, the device list and the processor level.
//
// Thread contract: every function here may be called from any thread.
// engine_setup runs its work once per process; concurrent first callers wait
// for it and all see the same result, which lives (unchanged) for the life of
// the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenro-whisper/library.h"

namespace fenro::whisper {

// The kind of a compute device, numbered as the engine library numbers it.
enum class DeviceType : int { Cpu = 0, Gpu = 1, IntegratedGpu = 2, Accelerator = 3 };

// "Cpu", "Gpu", "IntegratedGpu", "Accelerator".
std::string_view device_type_name(DeviceType type);

struct Device {
  int index = 0;            // the library's own device index
  std::string backend;      // the backend's name
  std::string name;
  std::string description;  // trimmed at both ends
  std::uint64_t memory_total = 0;  // bytes
  std::uint64_t memory_free = 0;   // bytes
  DeviceType device_type = DeviceType::Cpu;
};

struct EngineSetup {
  std::vector<Device> devices;           // library index order, unknown types left out
  std::optional<std::string> cpu_level;  // "AVX-512", "AVX2", "AVX", "SSE4.2", "NEON"
};

// Runs the set-up on the first call (with that call's library) and gives the
// stored result on every call. The library of later calls is not looked at.
const EngineSetup& engine_setup(const EngineLibrary& lib);

// The graphics device to try first: a Gpu before an IntegratedGpu, then the
// larger total memory, then the earlier in the list. None without one.
std::optional<Device> choose_graphics_device(const std::vector<Device>& devices);

// Where the compute backends are: <exe dir>/../lib/Fenro when that is a
// folder, else the executable's own folder; none when the executable's path
// is unknown or has no parent.
std::optional<std::filesystem::path> backend_dir();
std::optional<std::filesystem::path> backend_dir_for(const std::filesystem::path& executable);

// Has the library load the backends from folder; failures are only logged.
void load_backends(const EngineLibrary& lib, const std::filesystem::path& folder);

// The best processor level named in a ";"-separated feature text.
std::optional<std::string> cpu_feature_levels(std::string_view features);

// Reads the device list from the library (no set-up, no logging).
std::vector<Device> list_devices(const EngineLibrary& lib);

// "CPU ({level})" or "CPU"; for a graphics device "{backend}: {description}".
std::string cpu_label(const std::optional<std::string>& level);
std::string device_label(const Device& device);

}  // namespace fenro::whisper
