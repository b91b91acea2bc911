// The catalogue, the models folder, and the check and marker that vouch for
// a complete model file.
#include "app/models/models.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "app/models/model_files.h"
#include "app/store/own_file.h"
#include "app/store/paths.h"
#include "fenro-core/log.h"

namespace fenro::models {

namespace fs = std::filesystem;

using namespace detail;

namespace {

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

// ---------------------------------------------------------------- catalogue

const ModelEntry& compact_model() {
  static const ModelEntry* e = new ModelEntry{
      "ggml-large-v3-turbo-q5_0.bin", "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2",
      std::string(kSpeechRepository), "5359861c739e955e79d9a303bcbc70fb988958b1", 574041195, true};
  return *e;
}

const ModelEntry& full_model() {
  static const ModelEntry* e = new ModelEntry{
      "ggml-large-v3-turbo.bin", "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69",
      std::string(kSpeechRepository), "5359861c739e955e79d9a303bcbc70fb988958b1", 1624555275, true};
  return *e;
}

const ModelEntry& voice_detector_model() {
  static const ModelEntry* e = new ModelEntry{
      "ggml-silero-v5.1.2.bin", "29940d98d42b91fbd05ce489f3ecf7c72f0a42f027e4875919a28fb4c04ea2cf",
      "ggml-org/whisper-vad", "9ffd54a1e1ee413ddf265af9913beaf518d1639b", 885098, false};
  return *e;
}

std::string DownloadError::text() const {
  switch (kind) {
    case Kind::Failed: return fmt::format("the model could not be downloaded: {}", reason);
    case Kind::Checksum:
      return "the downloaded model is damaged (checksum mismatch); it was deleted and will be downloaded again";
    case Kind::Disk: return fmt::format("not enough disk space or the models folder is not writable: {}", reason);
    case Kind::Cancelled: return "cancelled";
    case Kind::NoFolder:
      return "no private folder could be made in the temporary folder, so the speech model cannot be stored";
  }
  return "cancelled";
}

// ---------------------------------------------------------------- configuration

DownloadConfig download_config() {
  DownloadConfig c;
  c.dir = models_dir();
  c.hub = std::string(kHubAddress);
  // This program runs no model server of its own: mirrored entries go to the
  // hub unless a test points them elsewhere.
  if (std::string s = env_text("FENRO_MODEL_SERVER"); !s.empty()) c.server = s;
  if (std::string s = env_text("FENRO_MODEL_HUB"); !s.empty()) c.hub = s;
  c.ca_file = env_text("FENRO_MODEL_CA_FILE");
  return c;
}

fs::path models_dir() {
  return fs::path(data_base_dir()) / "Fenro" / "Models" / "whispercpp";
}

fs::path model_file_path(const fs::path& dir, const ModelEntry& entry) { return dir / entry.file; }
fs::path model_file_path(const ModelEntry& entry) { return model_file_path(models_dir(), entry); }

fs::path verified_marker_path(const fs::path& dir, const ModelEntry& entry) { return dir / (entry.file + ".verified"); }
fs::path verified_marker_path(const ModelEntry& entry) { return verified_marker_path(models_dir(), entry); }

bool model_path(const fs::path& dir, const ModelEntry& entry) {
  auto len = file_length(model_file_path(dir, entry));
  if (!len || *len != entry.size) return false;
  // Anything larger than this is not a marker.
  auto content = read_own_file(verified_marker_path(dir, entry).string(), 4096);
  return content && trim(*content) == entry.sha256;
}
bool model_path(const ModelEntry& entry) { return model_path(models_dir(), entry); }

void forget_verified_marker(const fs::path& dir, const ModelEntry& entry) {
  remove_quietly(verified_marker_path(dir, entry));
  sync_dir(dir);
}
void forget_verified_marker(const ModelEntry& entry) { forget_verified_marker(models_dir(), entry); }

Expected<Ok, DownloadError> write_verified_marker(const fs::path& dir, const ModelEntry& entry) {
  fs::path path = verified_marker_path(dir, entry);
  // Whatever stands at the marker's path (a pipe that would hold this thread
  // for ever, a folder, a link) is replaced, never written through.
  auto opened = open_own_file_for_writing(path.string(), OwnWrite::Fresh);
  if (!opened) return unexpected(DownloadError::disk(opened.error().text()));
  Fd fd(opened->release());
  if (int err = write_all(fd.fd, entry.sha256.data(), entry.sha256.size()); err != 0)
    return unexpected(DownloadError::disk(sys_error(err)));
  if (::fsync(fd.fd) != 0) return unexpected(DownloadError::disk(sys_error(errno)));
  if (int err = fd.close_checked(); err != 0) return unexpected(DownloadError::disk(sys_error(err)));
  sync_dir(dir);
  return Ok{};
}
Expected<Ok, DownloadError> write_verified_marker(const ModelEntry& entry) { return write_verified_marker(models_dir(), entry); }

std::string digest_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

Expected<bool, DownloadError> verify_model(const fs::path& path, const ModelEntry& entry) {
  auto opened = open_own_file(path.string());
  if (!opened) {
    // A pipe, a folder or a device is not the model: it goes like a damaged file.
    if (opened.error().kind == OwnFileError::Kind::NotAFile) return false;
    return unexpected(DownloadError::disk(opened.error().text()));
  }
  Fd fd(opened->release());
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) return unexpected(DownloadError::disk(sys_error(errno)));
  if (static_cast<std::uint64_t>(st.st_size) != entry.size) return false;

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return unexpected(DownloadError::disk("SHA-256 is not available"));
  std::vector<char> buf(kBlock);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(DownloadError::disk(sys_error(errno)));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > entry.size) return false;  // grew while it was read: not the model
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return digest_hex(std::string_view(reinterpret_cast<const char*>(md), len)) == entry.sha256;
}

}  // namespace fenro::models
