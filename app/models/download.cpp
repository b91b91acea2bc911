// The model download: one transfer per source over HTTPS (libcurl), resumed
// from a partial file, then checked and marked; one download per file at once.
#include "app/models/models.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "app/models/model_files.h"
#include "app/store/own_file.h"
#include "app/store/paths.h"
#include "fenro-core/log.h"

namespace fenro::models {

namespace fs = std::filesystem;

using namespace detail;

namespace {

fs::path part_path(const fs::path& dir, const ModelEntry& e) { return dir / (e.file + ".part"); }
fs::path lock_path(const fs::path& dir, const ModelEntry& e) { return dir / (e.file + ".lock"); }

// ---------------------------------------------------------------- one writer per file across processes

// A second program (an instance whose instance lock lives elsewhere, a copy
// started by hand) may want the same file in the same folder. An advisory
// lock on a file beside the partial download, held from the first look at
// the folder to the end, keeps it out until this download is over; the lock
// file itself stays (removing it would let a third process lock a new one).
// It waits, honouring its cancel flag (Cancelled when it is set meanwhile),
// and shows the other download's progress as its own: the length of the
// partial download that one writes. A wait without progress for the
// configured limit ends with Failed: the other program hangs.
Expected<UniqueFd, DownloadError> lock_download(const fs::path& dir, const ModelEntry& entry, const CancelFlag& cancel,
                                                const Progress& progress, const DownloadConfig& config) {
  const std::string path = lock_path(dir, entry).string();
  // A lock needs no write access: a lock file left by another user (one this
  // process may read, not write) still locks against that user's download.
  // One that cannot even be read is replaced.
  auto opened = open_own_file(path, Links::Refuse);
  if (!opened) opened = open_own_file_for_writing(path, OwnWrite::Resume);
  if (!opened) return unexpected(DownloadError::disk(opened.error().text()));
  UniqueFd fd = std::move(*opened);
  bool told = false;
  std::optional<std::uint64_t> seen;
  auto moved = std::chrono::steady_clock::now();
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno == EINTR) continue;
    // A file system without locks: nothing to coordinate with.
    if (errno != EWOULDBLOCK) return fd;
    if (!told) {
      log::info(kTarget, "another download of {} is running; waiting for it to end", entry.file);
      told = true;
    }
    if (cancel && cancel->load()) return unexpected(DownloadError::cancelled());
    const std::uint64_t length = file_length(part_path(dir, entry)).value_or(0);
    const auto now = std::chrono::steady_clock::now();
    if (length != seen) {
      seen = length;
      moved = now;
      if (progress) {
        try {
          progress(std::min(length, entry.size), entry.size);
        } catch (...) {
          // A failing progress display must not end the wait.
        }
      }
    } else if (now - moved > config.wait_limit) {
      return unexpected(DownloadError::failed(
          fmt::format("another download of {} has made no progress for {:g} s", entry.file,
                      std::chrono::duration<double>(config.wait_limit).count())));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The first byte of a Content-Range value ("bytes 1000-1999/2000"); the
// unit's name is case-insensitive.
std::optional<unsigned long long> range_start(const char* value) {
  const char* p = value;
  while (*p == ' ' || *p == '\t') ++p;
  if (::strncasecmp(p, "bytes", 5) != 0) return std::nullopt;
  p += 5;
  if (*p != ' ' && *p != '\t') return std::nullopt;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p < '0' || *p > '9') return std::nullopt;
  unsigned long long first = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (first > (~0ull - 9) / 10) return std::nullopt;
    first = first * 10 + static_cast<unsigned long long>(*p - '0');
  }
  if (*p != '-') return std::nullopt;
  return first;
}

// ---------------------------------------------------------------- one download per file

// Files being downloaded in this process. Two loads may want the same file at
// once (the graphics-card setting changed during a download); they must never
// write the same partial download together, so the second one waits here.
class BusyFiles {
 public:
  // False when the cancel flag was set while waiting.
  bool acquire(const std::string& key, const CancelFlag& cancel) {
    std::unique_lock lock(m_);
    while (busy_.count(key)) {
      if (cancel && cancel->load()) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    busy_.insert(key);
    return true;
  }
  void release(const std::string& key) {
    {
      std::lock_guard lock(m_);
      busy_.erase(key);
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::set<std::string> busy_;
};

// Never destroyed: download threads may still run while the process exits.
BusyFiles& busy_files() {
  static BusyFiles* files = new BusyFiles;
  return *files;
}

class BusyGuard {
 public:
  BusyGuard(std::string key) : key_(std::move(key)) {}
  ~BusyGuard() { busy_files().release(key_); }

 private:
  std::string key_;
};

// ---------------------------------------------------------------- HTTP transfer

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// How one source ended.
struct SourceOutcome {
  enum class Kind {
    Complete,   // the partial download holds `size` bytes, synced and closed
    SourceFailed,  // try the next source
    Fatal,      // end the whole download with `error`
  };
  Kind kind;
  DownloadError error;
};

class Transfer {
 public:
  // `file` is the partial download, open for appending; `existing` its length.
  Transfer(const ModelEntry& entry, const DownloadConfig& config, const CancelFlag& cancel,
           const Progress& progress, fs::path part, UniqueFd file, std::uint64_t existing)
      : entry_(entry), config_(config), cancel_(cancel), progress_(progress),
        part_(std::move(part)), existing_(existing), file_(file.release()) {}

  SourceOutcome run(const std::string& url);

 private:
  enum class Stop { None, Cancelled, Disk, Overlong, BadStatus, BadRange, Stalled };

  // Callbacks run inside libcurl: nothing may be thrown through it.
  static size_t on_write(char* data, size_t, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    try {
      return t->write(data, n);
    } catch (const std::exception& e) {
      t->stop_ = Stop::Disk;
      t->stop_reason_ = e.what();
      return 0;
    }
  }
  static int on_progress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(self);
    if (t->cancelled()) {
      t->stop_ = Stop::Cancelled;
      return 1;
    }
    // The read limit: no new data for that long ends this source.
    auto now = std::chrono::steady_clock::now();
    if (dlnow != t->last_dlnow_) {
      t->last_dlnow_ = dlnow;
      t->last_data_ = now;
    } else if (now - t->last_data_ > t->config_.read_timeout) {
      t->stop_ = Stop::Stalled;
      return 1;
    }
    return 0;
  }

  bool cancelled() const { return cancel_ && cancel_->load(); }
  size_t write(const char* data, size_t n);
  bool begin_body();
  bool flush();
  void report(bool force);
  std::string status_text(long status) const;

  const ModelEntry& entry_;
  const DownloadConfig& config_;
  const CancelFlag& cancel_;
  const Progress& progress_;
  fs::path part_;
  std::uint64_t existing_;

  Fd file_;
  CURL* curl_ = nullptr;
  std::string url_;
  bool started_ = false;
  std::uint64_t done_ = 0;
  std::vector<char> pending_;
  std::chrono::steady_clock::time_point last_report_;
  Stop stop_ = Stop::None;
  std::string stop_reason_;
  long status_ = 0;
  curl_off_t last_dlnow_ = 0;
  std::chrono::steady_clock::time_point last_data_;
};

std::string Transfer::status_text(long status) const {
  char* effective = nullptr;
  curl_easy_getinfo(curl_, CURLINFO_EFFECTIVE_URL, &effective);
  long redirects = 0;
  curl_easy_getinfo(curl_, CURLINFO_REDIRECT_COUNT, &redirects);
  std::string address = effective ? effective : url_;
  std::string text = fmt::format("{}: status code {}", address, status);
  if (redirects > 0) text += fmt::format(" (redirected from {})", url_);
  return text;
}

void Transfer::report(bool force) {
  auto now = std::chrono::steady_clock::now();
  if (!force && now - last_report_ <= config_.progress_interval) return;
  last_report_ = now;
  if (!progress_) return;
  try {
    progress_(done_, entry_.size);
  } catch (...) {
    // A failing progress display must not end the download.
  }
}

// The first body bytes (or the end of an empty body) of the final answer:
// decides between continuing and restarting the partial download.
bool Transfer::begin_body() {
  started_ = true;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status_);
  if (status_ != 200 && status_ != 206) {
    stop_ = Stop::BadStatus;
    return false;
  }
  bool append = status_ == 206;
  if (append) {
    // Append only when the server continues exactly where the partial
    // download ends; anything else would splice unrelated bytes together.
    curl_header* h = nullptr;
    std::optional<unsigned long long> first;
    if (curl_easy_header(curl_, "Content-Range", 0, CURLH_HEADER, -1, &h) == CURLHE_OK) first = range_start(h->value);
    if (!first) {
      stop_ = Stop::BadRange;
      stop_reason_ = "the server's partial answer names no byte range";
      return false;
    }
    if (*first != existing_) {
      stop_ = Stop::BadRange;
      stop_reason_ = fmt::format("the server resumed at byte {} instead of {}", *first, existing_);
      return false;
    }
  } else if (existing_ > 0) {
    // The whole file: the partial download starts again (the appending
    // writes follow the new end).
    if (::ftruncate(file_.fd, 0) != 0) {
      stop_ = Stop::Disk;
      stop_reason_ = sys_error(errno);
      return false;
    }
    existing_ = 0;
  }
  done_ = existing_;
  report(true);
  return true;
}

bool Transfer::flush() {
  if (pending_.empty() || file_.fd < 0) return true;
  int err = write_all(file_.fd, pending_.data(), pending_.size());
  pending_.clear();
  if (err != 0) {
    stop_ = Stop::Disk;
    stop_reason_ = sys_error(err);
    return false;
  }
  return true;
}

size_t Transfer::write(const char* data, size_t n) {
  if (cancelled()) {
    stop_ = Stop::Cancelled;
    return 0;
  }
  if (!started_ && !begin_body()) return 0;
  done_ += n;
  if (done_ > entry_.size) {
    stop_ = Stop::Overlong;
    return 0;
  }
  pending_.insert(pending_.end(), data, data + n);
  if (pending_.size() >= kBlock && !flush()) return 0;
  report(false);
  return n;
}

SourceOutcome Transfer::run(const std::string& url) {
  using K = SourceOutcome::Kind;
  url_ = url;
  curl_init_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return {K::SourceFailed, DownloadError::failed("the HTTP client could not be set up")};
  curl_ = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  if (existing_ > 0) {
    std::string range = fmt::format("Range: bytes={}-", existing_);
    headers.reset(curl_slist_append(nullptr, range.c_str()));
  }
  std::string agent(kUserAgent);

  CURL* c = curl_;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // HTTPS only, redirects included.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, config_.max_redirects);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!config_.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, config_.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.connect_timeout.count()));
  // No limit on the whole transfer; a stall longer than the read limit ends
  // it (checked in the progress function, which curl calls at least every
  // second, and more often while data flows).
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(512 * 1024));
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);

  last_data_ = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(c);

  // An empty body never reached the write function.
  if (stop_ == Stop::None && (rc == CURLE_OK || rc == CURLE_PARTIAL_FILE) && !started_) begin_body();
  // Keep every byte that arrived for the next attempt, whatever ended this one.
  if (stop_ != Stop::Overlong && stop_ != Stop::Disk) {
    bool was_cancelled = stop_ == Stop::Cancelled;
    if (!flush() && was_cancelled) stop_ = Stop::Cancelled;
  }

  switch (stop_) {
    case Stop::Cancelled:
      return {K::Fatal, DownloadError::cancelled()};
    case Stop::Disk:
      return {K::Fatal, DownloadError::disk(stop_reason_)};
    case Stop::Overlong:
      file_.reset();
      remove_quietly(part_);
      return {K::SourceFailed, DownloadError::checksum()};
    case Stop::BadStatus:
      return {K::SourceFailed, DownloadError::failed(status_text(status_))};
    case Stop::BadRange:
      // This server cannot continue the partial download, and would answer the
      // same way every time: the next try starts the file over from byte 0.
      remove_quietly(part_);
      return {K::SourceFailed, DownloadError::failed(stop_reason_)};
    case Stop::Stalled:
      return {K::SourceFailed,
              DownloadError::failed(fmt::format("no data received for {:g} s", config_.read_timeout.count() / 1000.0))};
    case Stop::None:
      break;
  }

  if (rc == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Only a request that asked for a range can be told that it no longer fits.
    if (status == 416 && existing_ > 0) {
      remove_quietly(part_);
      return {K::SourceFailed, DownloadError::failed("the partial download no longer matches; restarting")};
    }
    return {K::SourceFailed, DownloadError::failed(status_text(status))};
  }
  // A connection closed before the announced length is a short body, handled
  // below like any other.
  if (rc != CURLE_OK && rc != CURLE_PARTIAL_FILE) {
    std::string reason = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return {K::SourceFailed, DownloadError::failed(std::string(trim(reason)))};
  }

  report(true);
  if (done_ != entry_.size) {
    return {K::SourceFailed,
            DownloadError::failed(fmt::format("the connection ended at {} of {} bytes", done_, entry_.size))};
  }
  // The bytes must be on the disk before the file can be renamed and marked.
  if (::fsync(file_.fd) != 0) return {K::Fatal, DownloadError::disk(sys_error(errno))};
  if (int err = file_.close_checked(); err != 0) return {K::Fatal, DownloadError::disk(sys_error(err))};
  return {K::Complete, {}};
}

// The final check of a complete partial download.
Expected<fs::path, DownloadError> finish(const fs::path& dir, const ModelEntry& entry) {
  fs::path part = part_path(dir, entry);
  fs::path model = model_file_path(dir, entry);
  auto verified = verify_model(part, entry);
  if (!verified) return unexpected(verified.error());
  if (!verified.value()) {
    remove_quietly(part);
    return unexpected(DownloadError::checksum());
  }
  if (::rename(part.c_str(), model.c_str()) != 0) return unexpected(DownloadError::disk(sys_error(errno)));
  // The rename must be durable before a marker can vouch for the file.
  sync_dir(dir);
  auto marked = write_verified_marker(dir, entry);
  if (!marked) return unexpected(marked.error());
  return model;
}

Expected<fs::path, DownloadError> download_locked(const ModelEntry& entry, const CancelFlag& cancel, const Progress& progress,
                                 const DownloadConfig& config) {
  const fs::path& dir = config.dir;
  fs::path model = model_file_path(dir, entry);
  if (model_path(dir, entry)) return model;

  if (below_no_folder(dir.string())) return unexpected(DownloadError::no_folder());
  if (auto failed = create_dir_all(dir.string())) return unexpected(DownloadError::disk(*failed));

  // From here on this process is the folder's only writer of this file.
  auto lock = lock_download(dir, entry, cancel, progress, config);
  if (!lock) return unexpected(lock.error());
  // Another process may have finished it while this one waited.
  if (model_path(dir, entry)) return model;

  std::error_code ec;
  if (fs::exists(model, ec)) {
    auto verified = verify_model(model, entry);
    if (!verified) return unexpected(verified.error());
    if (verified.value()) {
      auto marked = write_verified_marker(dir, entry);
      if (!marked) return unexpected(marked.error());
      return model;
    }
    remove_quietly(model);
  }

  std::vector<std::string> sources;
  if (entry.mirrored && config.server && !config.server->empty()) {
    sources.push_back(fmt::format("{}/{}", *config.server, entry.file));
  }
  sources.push_back(fmt::format("{}/{}/resolve/{}/{}", config.hub, entry.repository, entry.revision, entry.file));

  fs::path part = part_path(dir, entry);
  DownloadError last = DownloadError::failed("no source answered");
  for (const std::string& url : sources) {
    if (cancel && cancel->load()) return unexpected(DownloadError::cancelled());
    // Whatever stands at the partial download's path that is no file of
    // ours goes; the length to resume from is that of the file written to.
    auto opened = open_own_file_for_writing(part.string(), OwnWrite::Resume);
    if (!opened) return unexpected(DownloadError::disk(opened.error().text()));
    struct stat st;
    if (::fstat(opened->get(), &st) != 0) return unexpected(DownloadError::disk(sys_error(errno)));
    std::uint64_t existing = static_cast<std::uint64_t>(st.st_size);
    if (existing > entry.size) {
      if (::ftruncate(opened->get(), 0) != 0) return unexpected(DownloadError::disk(sys_error(errno)));
      existing = 0;
    }
    if (existing == entry.size) {
      opened->reset();
      return finish(dir, entry);
    }

    Transfer transfer(entry, config, cancel, progress, part, std::move(*opened), existing);
    SourceOutcome outcome = transfer.run(url);
    // A source that sent nothing leaves no empty partial download behind.
    if (outcome.kind != SourceOutcome::Kind::Complete && file_length(part) == std::optional<std::uint64_t>(0))
      remove_quietly(part);
    switch (outcome.kind) {
      case SourceOutcome::Kind::Complete:
        return finish(dir, entry);
      case SourceOutcome::Kind::Fatal:
        return unexpected(outcome.error);
      case SourceOutcome::Kind::SourceFailed:
        log::warn(kTarget, "model source failed: {}: {}", url, outcome.error.text());
        last = outcome.error;
        break;
    }
  }
  return unexpected(last);
}

}  // namespace

Expected<fs::path, DownloadError> download_model(const ModelEntry& entry, const CancelFlag& cancel, const Progress& progress) {
  return download_model(entry, cancel, progress, download_config());
}

Expected<fs::path, DownloadError> download_model(const ModelEntry& entry, const CancelFlag& cancel, const Progress& progress,
                                const DownloadConfig& config) {
  // Fast path without waiting: a verified file needs no lock.
  if (model_path(config.dir, entry)) return model_file_path(config.dir, entry);
  std::error_code ec;
  fs::path full = fs::absolute(model_file_path(config.dir, entry), ec);
  std::string key = (ec ? model_file_path(config.dir, entry) : full).lexically_normal().string();
  if (!busy_files().acquire(key, cancel)) return unexpected(DownloadError::cancelled());
  BusyGuard guard(key);
  return download_locked(entry, cancel, progress, config);
}

}  // namespace fenro::models
