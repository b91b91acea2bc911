// app/models: the speech models, from catalogue and download to a loaded
// engine. Runs on "fenro-model"; the main thread only starts or supersedes
// a load, and the controller receives the engine as EngineReady.
//
// The speech models: their catalogue, the folder they live in, the check that
// a file is complete and unchanged (length and SHA-256), the marker that
// records a passed check, and the download with resume over HTTPS.
//
// Files in the models folder, for an entry `file`:
//   file           the verified model;
//   file.part      a partial download; it survives a failed, cancelled or
//                  interrupted attempt and is resumed from its length;
//   file.verified  the entry's digest (64 hex digits, no line break); beside a
//                  file of the exact size it spares hashing at every start.
//   file.lock      empty; a download holds an advisory lock on it from start
//                  to end, so that a second process never writes file.part
//                  beside it (it waits, following the length of file.part
//                  as its own progress, then finds the file ready; a wait
//                  without progress for DownloadConfig::wait_limit fails).
//
// Threads: every function may be called from any thread. `download_model`
// blocks its caller until the end; the cancel flag may be set from any thread;
// the progress function runs on the downloading thread. Only one download of a
// given file runs at a time in the process, and in the folder across
// processes: a second caller for the same file waits (still honouring its
// cancel flag) and then finds the file ready, or resumes what the first one
// left.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fenro-core/expected.h"

namespace fenro::models {

// One catalogue row.
struct ModelEntry {
  std::string file;        // file name in the models folder
  std::string sha256;      // digest of the complete file, 64 lower-case hex digits
  std::string repository;  // repository path on the public model hub
  std::string revision;    // hub revision (commit id)
  std::uint64_t size = 0;  // exact size in bytes
  bool mirrored = false;   // the program's own model server serves it too
};

// The catalogue: the compact and the full speech model, the voice detector.
const ModelEntry& compact_model();
const ModelEntry& full_model();
const ModelEntry& voice_detector_model();

struct DownloadError {
  // NoFolder: the program has no private folder at all (the user's data
  // folder is unknown and none could be made in the temporary folder), so
  // no later start can store a model either.
  enum class Kind { Failed, Checksum, Disk, Cancelled, NoFolder };
  Kind kind = Kind::Failed;
  std::string reason;  // Failed and Disk only

  static DownloadError failed(std::string reason) { return {Kind::Failed, std::move(reason)}; }
  static DownloadError disk(std::string reason) { return {Kind::Disk, std::move(reason)}; }
  static DownloadError checksum() { return {Kind::Checksum, {}}; }
  static DownloadError cancelled() { return {Kind::Cancelled, {}}; }
  static DownloadError no_folder() { return {Kind::NoFolder, {}}; }

  // The text shown to the user and logged.
  std::string text() const;
};


// Where and how models are fetched. `download_config()` is the one place that
// holds the program's addresses; tests redirect them through the environment:
//   FENRO_MODEL_SERVER   base address of the own model server (unset: none)
//   FENRO_MODEL_HUB      base address of the public model hub
//   FENRO_MODEL_CA_FILE  trust anchors (PEM) used instead of the system's
struct DownloadConfig {
  std::filesystem::path dir;          // the models folder
  std::optional<std::string> server;  // own model server; none: hub only
  std::string hub;                    // public model hub
  std::string ca_file;                // empty: the system's trust store
  std::chrono::milliseconds connect_timeout{15000};
  // Longest wait for the next data of an answer (checked at least once a second).
  std::chrono::milliseconds read_timeout{60000};
  long max_redirects = 5;
  std::chrono::milliseconds progress_interval{250};
  // Longest wait for another process's download of the same file to show
  // progress (its partial download changes length) before giving up on it:
  // well above its own limits for a stalled source (a connection and a read
  // limit for each of two sources) and its hashing of a complete file.
  std::chrono::milliseconds wait_limit{std::chrono::minutes(5)};
};

// The public hub and its speech-model repository (the catalogue's rows use it).
inline constexpr std::string_view kHubAddress = "https://huggingface.co";
inline constexpr std::string_view kSpeechRepository = "ggerganov/whisper.cpp";
inline constexpr std::string_view kUserAgent = "Fenro/1.0.3 (Windows)";

DownloadConfig download_config();

// The user data folder + Fenro/Models/whispercpp.
std::filesystem::path models_dir();

std::filesystem::path model_file_path(const ModelEntry& entry);
std::filesystem::path model_file_path(const std::filesystem::path& dir, const ModelEntry& entry);
std::filesystem::path verified_marker_path(const ModelEntry& entry);
std::filesystem::path verified_marker_path(const std::filesystem::path& dir, const ModelEntry& entry);

// True when the model file is present and verified: it has the entry's exact
// length and its marker holds the entry's digest. No hashing.
bool model_path(const ModelEntry& entry);
bool model_path(const std::filesystem::path& dir, const ModelEntry& entry);

// Removes the marker: the next look at the file hashes it again (and a file
// that differs from the catalogue is then downloaded anew). For a file that
// was marked but no longer loads.
void forget_verified_marker(const ModelEntry& entry);
void forget_verified_marker(const std::filesystem::path& dir, const ModelEntry& entry);

// Writes the entry's digest into the marker (created or truncated, synced).
Expected<Ok, DownloadError> write_verified_marker(const ModelEntry& entry);
Expected<Ok, DownloadError> write_verified_marker(const std::filesystem::path& dir, const ModelEntry& entry);

// True when the file at `path` has the entry's length and SHA-256 digest.
// Deletes nothing. Disk on an open or read failure.
Expected<bool, DownloadError> verify_model(const std::filesystem::path& path, const ModelEntry& entry);

// Each byte as two lower-case hex digits.
std::string digest_hex(std::string_view bytes);

using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Makes sure the entry's model file is present and verified, downloading it
// when needed: the own server first (mirrored entries), then the hub. Answers
// the model file's path.
Expected<std::filesystem::path, DownloadError> download_model(const ModelEntry& entry, const CancelFlag& cancel,
                                             const Progress& progress);
Expected<std::filesystem::path, DownloadError> download_model(const ModelEntry& entry, const CancelFlag& cancel,
                                             const Progress& progress, const DownloadConfig& config);

}  // namespace fenro::models
