#include "app/tests/models_test_rig.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "app/linux/tests/process_test_support.h"
#include "fenro-core/log.h"

namespace models_test {

ScratchDir::ScratchDir() {
  std::string tmpl = (fs::temp_directory_path() / "fenro-models-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::remove_all(path, ec);
}

namespace {

void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

void make_cert(const fs::path& dir, const std::string& name, const std::string& cn = "127.0.0.1",
               const std::string& alt = "IP:127.0.0.1,DNS:localhost") {
  run(fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN={2} "
      "-addext subjectAltName={3} -keyout '{0}/{1}.key' -out '{0}/{1}.pem' "
      ">/dev/null 2>&1",
      dir.string(), name, cn, alt));
}

}  // namespace

Server& Server::get() {
  static Server* server = new Server;  // lives as long as the test program
  return *server;
}

Server::Server() {
  make_cert(dir_.path, "own");
  make_cert(dir_.path, "hub");
  make_cert(dir_.path, "stranger", "models.example.org", "DNS:models.example.org");
  write_file(dir_.path / "both.pem", read_file(dir_.path / "own.pem") + read_file(dir_.path / "hub.pem"));
  write_file(dir_.path / "all.pem", read_file(dir_.path / "both.pem") + read_file(dir_.path / "stranger.pem"));
  own_ = {{"mode", "status"}, {"code", 404}};
  hub_ = own_;
  write_script();
  write_file(dir_.path / "requests.log", "");
  fs::path ports = dir_.path / "ports.json";
  std::vector<std::string> args = {"python3", "-I", "-S",
                                   MODELS_TEST_SERVER,
                                   "--ports-file", ports.string(),
                                   "--script", (dir_.path / "script.json").string(),
                                   "--log", (dir_.path / "requests.log").string(),
                                   "--own-cert", (dir_.path / "own.pem").string(),
                                   "--own-key", (dir_.path / "own.key").string(),
                                   "--hub-cert", (dir_.path / "hub.pem").string(),
                                   "--hub-key", (dir_.path / "hub.key").string(),
                                   "--stranger-cert", (dir_.path / "stranger.pem").string(),
                                   "--stranger-key", (dir_.path / "stranger.key").string()};
  pid_ = fork();
  if (pid_ == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("python3", argv.data());
    _exit(127);
  }
  // Generous: a loaded CI machine can take seconds to start Python.
  for (int i = 0; i < 1200 && !fs::exists(ports); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (!fs::exists(ports)) throw std::runtime_error("the test server did not start");
  auto j = nlohmann::json::parse(read_file(ports));
  own_port_ = j["own"];
  hub_port_ = j["hub"];
  stranger_port_ = j["stranger"];
  // The server also ends by itself when this process is gone. The server
  // object is never destroyed, so its folder (keys and certificates) goes
  // here too, after the server that reads it.
  std::atexit([] {
    Server& s = get();
    fenro::testing::stop_process(s.pid_);
    std::error_code ec;
    fs::remove_all(s.dir_.path, ec);
  });
}

std::string Server::own_url() const { return fmt::format("https://127.0.0.1:{}", own_port_); }
std::string Server::hub_url() const { return fmt::format("https://127.0.0.1:{}", hub_port_); }
std::string Server::stranger_url() const { return fmt::format("https://127.0.0.1:{}", stranger_port_); }

void Server::write_script() {
  nlohmann::json j = {{"files", files_}, {"own", own_}, {"hub", hub_}};
  fs::path tmp = dir_.path / "script.json.tmp";
  write_file(tmp, j.dump());
  fs::rename(tmp, dir_.path / "script.json");
}

void Server::script(const nlohmann::json& own, const nlohmann::json& hub) {
  own_ = own;
  hub_ = hub;
  write_script();
}

void Server::add_file(const std::string& name, const fs::path& payload) {
  files_[name] = payload.string();
  write_script();
}

std::vector<Request> Server::take_requests() {
  fs::path log = dir_.path / "requests.log";
  std::string text = read_file(log);
  write_file(log, "");
  std::vector<Request> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line);
    out.push_back({j["host"], j["path"], j["range"], j["ua"]});
  }
  return out;
}

fenro::models::DownloadConfig Server::config(const fs::path& models) const {
  fenro::models::DownloadConfig c;
  c.dir = models;
  c.server = own_url();
  c.hub = hub_url();
  c.ca_file = both_anchors().string();
  c.connect_timeout = std::chrono::milliseconds(3000);
  c.read_timeout = std::chrono::seconds(5);
  return c;
}

std::string payload(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

fenro::models::ModelEntry test_entry(const std::string& name, const std::string& bytes, bool mirrored,
                                     const fs::path& dir) {
  fs::path p = dir / ("payload-" + name);
  write_file(p, bytes);
  Server::get().add_file(name, p);
  return {name, sha256_hex(bytes), "acct/models", "0123456789abcdef0123456789abcdef01234567", bytes.size(), mirrored};
}

namespace {
std::mutex g_log_mutex;
std::vector<std::string>* g_log = new std::vector<std::string>;

void sink(fenro::log::Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(g_log_mutex);
  g_log->push_back(fmt::format("{} {}: {}", fenro::log::level_name(level), target, message));
}
}  // namespace

void capture_log() { fenro::log::set_sink(&sink); }

std::vector<std::string> take_log() {
  std::lock_guard lock(g_log_mutex);
  std::vector<std::string> out;
  out.swap(*g_log);
  return out;
}

}  // namespace models_test
