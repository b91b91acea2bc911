// Test rig of the model download: a scratch folder, certificates made with the
// openssl tool, the loopback HTTPS server (models_server.py) playing the own
// model server and the hub, payloads with their digests, and a log capture.
#pragma once

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/models/models.h"

namespace models_test {

namespace fs = std::filesystem;

// A fresh folder, removed at destruction.
struct ScratchDir {
  ScratchDir();
  ~ScratchDir();
  fs::path path;
};

struct Request {
  std::string host;  // "own" or "hub"
  std::string path;
  std::string range;
  std::string ua;
};

// One server process for a test program, started once.
class Server {
 public:
  static Server& get();

  // Sets what each host does from now on; `files` maps names to payloads.
  void script(const nlohmann::json& own, const nlohmann::json& hub);
  void add_file(const std::string& name, const fs::path& payload);

  std::vector<Request> take_requests();

  std::string own_url() const;
  std::string hub_url() const;
  // Answers as the own server does, with a certificate for another host
  // name ("models.example.org") that all_anchors() trusts.
  std::string stranger_url() const;
  int hub_port() const { return hub_port_; }

  // Trust anchors: both hosts' certificates, or only the hub's.
  fs::path both_anchors() const { return dir_.path / "both.pem"; }
  fs::path hub_anchor_only() const { return dir_.path / "hub.pem"; }
  fs::path all_anchors() const { return dir_.path / "all.pem"; }

  // A download configuration aimed at this server.
  fenro::models::DownloadConfig config(const fs::path& models) const;

 private:
  Server();
  void write_script();

  ScratchDir dir_;
  pid_t pid_ = -1;
  int own_port_ = 0, hub_port_ = 0, stranger_port_ = 0;
  nlohmann::json files_ = nlohmann::json::object();
  nlohmann::json own_, hub_;
};

// Deterministic bytes.
std::string payload(std::size_t n, unsigned seed);
std::string sha256_hex(const std::string& bytes);
void write_file(const fs::path& p, const std::string& bytes);
std::string read_file(const fs::path& p);

// A catalogue row for a payload written under `dir` and registered with the
// server under `name`.
fenro::models::ModelEntry test_entry(const std::string& name, const std::string& bytes, bool mirrored,
                                     const fs::path& dir);

// Log lines captured from fenro::log, as "LEVEL target: message".
void capture_log();
std::vector<std::string> take_log();

}  // namespace models_test
