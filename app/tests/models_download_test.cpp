// The model catalogue, the check and marker files, and the download against a
// loopback HTTPS server that plays the own model server and the hub.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/models/models.h"
#include "app/tests/models_test_rig.h"

using namespace models_test;
using fenro::models::DownloadError;
using fenro::models::ModelEntry;
using json = nlohmann::json;
namespace m = fenro::models;

namespace {

constexpr std::size_t kSize = 300000;

json serve() { return {{"mode", "serve"}}; }
json ignore_range() { return {{"mode", "serve"}, {"honor_range", false}}; }
json status(int code) { return {{"mode", "status"}, {"code", code}}; }
json overlong() { return {{"mode", "serve"}, {"extra", 10}}; }
json close_after(int n) { return {{"mode", "serve"}, {"close_after", n}}; }
json redirect(const std::string& to) { return {{"mode", "redirect"}, {"location", to}}; }
json resume_at(int start) { return {{"mode", "serve"}, {"range_start", start}}; }
json capitalised_unit() { return {{"mode", "serve"}, {"range_unit", "Bytes"}}; }

std::string hub_path(const ModelEntry& e) { return "/" + e.repository + "/resolve/" + e.revision + "/" + e.file; }

std::vector<std::string> request_summary(const std::vector<Request>& reqs) {
  std::vector<std::string> out;
  for (auto& r : reqs) out.push_back(r.host + (r.range.empty() ? "" : " " + r.range));
  return out;
}

m::CancelFlag no_cancel() { return std::make_shared<std::atomic<bool>>(false); }

using fenro::Expected;

// Files of this process cannot grow past `bytes` while it lives; a write
// beyond fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
};

class ModelsDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_log();
    Server::get().take_requests();
    take_log();
  }
  ScratchDir scratch;
  fs::path models = scratch.path / "Fenro" / "Models" / "whispercpp";
};

// ------------------------------------------------------------ the table

enum class ModelBefore { None, Verified, NoMarker, OtherMarker, Damaged };
enum class PartBefore { None, Prefix, Garbage, Oversize, Whole, WholeGarbage };
enum class Expect { Ok, Failed, Checksum };

struct Row {
  std::string name;
  ModelBefore model = ModelBefore::None;
  PartBefore part = PartBefore::None;
  std::size_t part_len = 0;
  json own, hub;
  Expect expect = Expect::Ok;
  std::string error_has;                // in the final error's text
  std::optional<std::size_t> part_after;  // length of the partial download left
  std::vector<std::string> requests;
  std::string warn_has;                 // in a WARN line
  bool mirrored = true;
  bool own_server = true;
};

TEST_F(ModelsDownload, SourcesResumeAndChecksTable) {
  Server& srv = Server::get();
  const std::string bytes = payload(kSize, 7);
  const ModelEntry entry = test_entry("table-model.bin", bytes, true, scratch.path);
  const ModelEntry hub_only = test_entry("table-detector.bin", bytes, false, scratch.path);
  const std::string hub_file = srv.hub_url() + hub_path(entry);
  const std::string own_file = srv.own_url() + "/" + entry.file;
  const std::string checksum_text = DownloadError::checksum().text();

  std::vector<Row> rows = {
      {.name = "fresh download from the own server", .own = serve(), .hub = serve(), .requests = {"own"}},
      {.name = "verified file: no network", .model = ModelBefore::Verified, .own = serve(), .hub = serve()},
      {.name = "file without marker: hashed, marked", .model = ModelBefore::NoMarker, .own = serve(), .hub = serve()},
      {.name = "marker of another digest: rewritten", .model = ModelBefore::OtherMarker, .own = serve(),
       .hub = serve()},
      {.name = "damaged file: replaced", .model = ModelBefore::Damaged, .own = serve(), .hub = serve(),
       .requests = {"own"}},
      {.name = "partial 100 bytes, 206 appends", .part = PartBefore::Prefix, .part_len = 100, .own = serve(),
       .hub = serve(), .requests = {"own bytes=100-"}},
      {.name = "partial 100 bytes, 200 restarts", .part = PartBefore::Prefix, .part_len = 100,
       .own = ignore_range(), .hub = serve(), .requests = {"own bytes=100-"}},
      {.name = "partial of wrong content: checksum, no further source", .part = PartBefore::Garbage,
       .part_len = 100, .own = serve(), .hub = serve(), .expect = Expect::Checksum, .error_has = checksum_text,
       .requests = {"own bytes=100-"}},
      {.name = "partial larger than the model: deleted first", .part = PartBefore::Oversize,
       .part_len = kSize + 5, .own = serve(), .hub = serve(), .requests = {"own"}},
      {.name = "partial of exactly the size: no request", .part = PartBefore::Whole, .part_len = kSize,
       .own = serve(), .hub = serve()},
      {.name = "whole partial of wrong content: checksum", .part = PartBefore::WholeGarbage, .part_len = kSize,
       .own = serve(), .hub = serve(), .expect = Expect::Checksum, .error_has = checksum_text},
      {.name = "416 restarts from 0 at the hub", .part = PartBefore::Prefix, .part_len = 100, .own = status(416),
       .hub = serve(), .requests = {"own bytes=100-", "hub"},
       .warn_has = "the partial download no longer matches; restarting"},
      {.name = "416 without a partial download is an error status like any other", .own = status(416),
       .hub = serve(), .requests = {"own", "hub"}, .warn_has = own_file + ": status code 416"},
      {.name = "206 naming its unit \"Bytes\" appends", .part = PartBefore::Prefix, .part_len = 100,
       .own = capitalised_unit(), .hub = serve(), .requests = {"own bytes=100-"}},
      {.name = "overlong body: deleted, next source from 0", .part = PartBefore::Prefix, .part_len = 100,
       .own = overlong(), .hub = serve(), .requests = {"own bytes=100-", "hub"},
       .warn_has = "model source failed: " + own_file + ": " + checksum_text},
      {.name = "404 at the own server, hub answers", .own = status(404), .hub = serve(),
       .requests = {"own", "hub"}, .warn_has = own_file + ": status code 404"},
      {.name = "both sources fail: the hub's error", .own = status(404), .hub = status(404),
       .expect = Expect::Failed, .error_has = "the model could not be downloaded: " + hub_file + ": status code 404",
       .requests = {"own", "hub"}},
      {.name = "connection drops at both: partial kept", .own = close_after(5000), .hub = close_after(7000),
       .expect = Expect::Failed,
       .error_has = fmt::format("the model could not be downloaded: the connection ended at 12000 of {} bytes", kSize),
       .part_after = 12000, .requests = {"own", "hub bytes=5000-"}},
      {.name = "redirect to the hub is followed", .own = redirect(hub_file), .hub = serve(),
       .requests = {"own", "hub"}},
      {.name = "redirect to plain http is refused", .own = redirect("http://127.0.0.1:" +
                                                                    std::to_string(srv.hub_port()) + hub_path(entry)),
       .hub = serve(), .requests = {"own", "hub"}},
      {.name = "redirect to a missing file names both addresses", .own = redirect(hub_file + ".gone"),
       .hub = status(404), .expect = Expect::Failed,
       .requests = {"own", "hub", "hub"},
       .warn_has = hub_file + ".gone: status code 404 (redirected from " + own_file + ")"},
      {.name = "redirect loop: more than 5 redirects", .own = redirect(own_file), .hub = serve(),
       .requests = {"own", "own", "own", "own", "own", "own", "hub"}},
      {.name = "206 from the wrong offset: not appended, next source from 0", .part = PartBefore::Prefix,
       .part_len = 100, .own = resume_at(0), .hub = serve(), .requests = {"own bytes=100-", "hub"},
       .warn_has = "the server resumed at byte 0 instead of 100"},
      {.name = "206 from the wrong offset at the only source: the next start begins at 0",
       .part = PartBefore::Prefix, .part_len = 100, .own = serve(), .hub = resume_at(0), .expect = Expect::Failed,
       .error_has = "the server resumed at byte 0 instead of 100", .requests = {"hub bytes=100-"},
       .mirrored = false},
      {.name = "not mirrored: hub only", .own = serve(), .hub = serve(), .requests = {"hub"}, .mirrored = false},
      {.name = "no own server configured: hub only", .own = serve(), .hub = serve(), .requests = {"hub"},
       .own_server = false},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDir dir;
    fs::path folder = dir.path / "models";
    fs::create_directories(folder);
    const ModelEntry& e = row.mirrored ? entry : hub_only;
    fs::path model = folder / e.file, part = folder / (e.file + ".part"), marker = folder / (e.file + ".verified");
    switch (row.model) {
      case ModelBefore::None: break;
      case ModelBefore::Verified: write_file(model, bytes); write_file(marker, e.sha256); break;
      case ModelBefore::NoMarker: write_file(model, bytes); break;
      case ModelBefore::OtherMarker: write_file(model, bytes); write_file(marker, std::string(64, 'a')); break;
      case ModelBefore::Damaged: write_file(model, payload(kSize, 99)); break;
    }
    switch (row.part) {
      case PartBefore::None: break;
      case PartBefore::Prefix:
      case PartBefore::Whole: write_file(part, bytes.substr(0, row.part_len)); break;
      case PartBefore::Garbage:
      case PartBefore::WholeGarbage:
      case PartBefore::Oversize: write_file(part, payload(row.part_len, 3)); break;
    }
    srv.script(row.own, row.hub);
    auto config = srv.config(folder);
    if (!row.own_server) config.server.reset();

    auto result = m::download_model(e, no_cancel(), {}, config);

    std::vector<Request> reqs = srv.take_requests();
    EXPECT_EQ(request_summary(reqs), row.requests);
    for (const Request& r : reqs) {
      EXPECT_EQ(r.ua, "Fenro/1.0.3 (Windows)");
      if (r.host == "own") {
        EXPECT_EQ(r.path, "/" + e.file);
      } else if (!row.name.starts_with("redirect to a missing")) {
        EXPECT_EQ(r.path, hub_path(e));
      }
    }
    auto log = take_log();
    if (!row.warn_has.empty()) {
      bool found = false;
      for (auto& l : log) found |= l.starts_with("WARN fenro::models: model source failed: ") &&
                                   l.find(row.warn_has) != std::string::npos;
      EXPECT_TRUE(found) << "no WARN with: " << row.warn_has << "\n" << ::testing::PrintToString(log);
    }

    if (row.expect == Expect::Ok) {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      EXPECT_EQ(result.value(), model);
      EXPECT_EQ(read_file(model), bytes);
      EXPECT_EQ(read_file(marker), e.sha256);
      EXPECT_TRUE(m::model_path(folder, e));
      EXPECT_FALSE(fs::exists(part));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind,
                row.expect == Expect::Checksum ? DownloadError::Kind::Checksum : DownloadError::Kind::Failed);
      EXPECT_NE(result.error().text().find(row.error_has), std::string::npos) << result.error().text();
      EXPECT_FALSE(fs::exists(model));
      EXPECT_FALSE(fs::exists(marker));
      if (row.part_after) {
        EXPECT_EQ(read_file(part), bytes.substr(0, *row.part_after));
      } else {
        EXPECT_FALSE(fs::exists(part));
      }
    }
  }
}

// ------------------------------------------------------------ trust, limits, cancel, progress

TEST_F(ModelsDownload, UntrustedCertificateFailsThatSourceOnly) {
  Server& srv = Server::get();
  const std::string bytes = payload(50000, 11);
  ModelEntry e = test_entry("trust.bin", bytes, true, scratch.path);
  srv.script(serve(), serve());
  auto config = srv.config(models);
  config.ca_file = srv.hub_anchor_only().string();

  auto result = m::download_model(e, no_cancel(), {}, config);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  // The own server's handshake was refused before any request reached it.
  EXPECT_EQ(request_summary(srv.take_requests()), std::vector<std::string>{"hub"});
  auto log = take_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("WARN fenro::models: model source failed: " + srv.own_url() + "/trust.bin: "
                                 "the model could not be downloaded: "))
      << log[0];
  EXPECT_NE(log[0].find("certificate"), std::string::npos) << log[0];
}

// A trusted certificate made for another host name: the host-name check,
// not the trust anchors, must refuse it.
TEST_F(ModelsDownload, TrustedCertificateForAnotherHostFails) {
  Server& srv = Server::get();
  ModelEntry e = test_entry("stranger.bin", payload(1000, 5), true, scratch.path);
  srv.script(serve(), serve());
  auto config = srv.config(models);
  config.server = srv.stranger_url();
  config.hub = srv.stranger_url();
  config.ca_file = srv.all_anchors().string();

  auto result = m::download_model(e, no_cancel(), {}, config);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text().rfind("the model could not be downloaded: ", 0), 0u) << result.error().text();
  EXPECT_NE(result.error().text().find("127.0.0.1"), std::string::npos) << result.error().text();
  EXPECT_TRUE(srv.take_requests().empty());
  EXPECT_FALSE(fs::exists(m::model_file_path(models, e)));
}

TEST_F(ModelsDownload, NoTrustedSourceEndsWithTheLastError) {
  Server& srv = Server::get();
  ModelEntry e = test_entry("untrusted.bin", payload(1000, 1), true, scratch.path);
  srv.script(serve(), serve());
  auto config = srv.config(models);
  config.ca_file = (scratch.path / "nothing.pem").string();
  write_file(config.ca_file, "");

  auto result = m::download_model(e, no_cancel(), {}, config);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, DownloadError::Kind::Failed);
  EXPECT_TRUE(srv.take_requests().empty());
  EXPECT_EQ(take_log().size(), 2u);
}

TEST_F(ModelsDownload, StalledAnswerHitsTheReadLimitAndTheNextSourceResumes) {
  Server& srv = Server::get();
  const std::string bytes = payload(80000, 5);
  ModelEntry e = test_entry("stall.bin", bytes, true, scratch.path);
  srv.script({{"mode", "serve"}, {"stall_after", 20000}, {"stall_seconds", 30}, {"chunk", 4096}}, serve());
  auto config = srv.config(models);
  config.read_timeout = std::chrono::milliseconds(500);

  auto t0 = std::chrono::steady_clock::now();
  auto result = m::download_model(e, no_cancel(), {}, config);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_LT(took, std::chrono::seconds(15));  // far below the server's 30 s stall
  EXPECT_EQ(request_summary(srv.take_requests()), (std::vector<std::string>{"own", "hub bytes=20000-"}));
  auto log = take_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("/stall.bin: the model could not be downloaded: no data received for 0.5 s"), std::string::npos)
      << log[0];
  EXPECT_EQ(read_file(result.value()), bytes);
}

TEST_F(ModelsDownload, CancelKeepsThePartialDownload) {
  Server& srv = Server::get();
  const std::string bytes = payload(400000, 6);
  ModelEntry e = test_entry("cancel.bin", bytes, true, scratch.path);
  // 4 KB every 20 ms: the whole file would take 2 s.
  srv.script({{"mode", "serve"}, {"chunk", 4096}, {"delay_ms", 20}}, serve());
  auto cancel = no_cancel();
  std::uint64_t last_done = 0;
  auto progress = [&](std::uint64_t done, std::uint64_t) {
    last_done = done;
    if (done > 0) cancel->store(true);
  };

  auto result = m::download_model(e, cancel, progress, srv.config(models));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, DownloadError::Kind::Cancelled);
  EXPECT_EQ(result.error().text(), "cancelled");
  // The bytes that arrived stay for the next attempt, which resumes them.
  fs::path part = models / "cancel.bin.part";
  auto kept = fs::file_size(part);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, bytes.size());
  EXPECT_EQ(read_file(part), bytes.substr(0, kept));
  EXPECT_EQ(request_summary(srv.take_requests()), std::vector<std::string>{"own"});
  EXPECT_TRUE(take_log().empty());

  srv.script(serve(), serve());
  auto again = m::download_model(e, no_cancel(), {}, srv.config(models));
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(request_summary(srv.take_requests()), std::vector<std::string>{fmt::format("own bytes={}-", kept)});
  EXPECT_EQ(read_file(again.value()), bytes);
}

TEST_F(ModelsDownload, CancelledBeforeStartMakesNoRequest) {
  Server& srv = Server::get();
  ModelEntry e = test_entry("precancel.bin", payload(1000, 2), true, scratch.path);
  srv.script(serve(), serve());
  auto cancel = no_cancel();
  cancel->store(true);
  auto result = m::download_model(e, cancel, {}, srv.config(models));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, DownloadError::Kind::Cancelled);
  EXPECT_TRUE(srv.take_requests().empty());
}

TEST_F(ModelsDownload, ProgressIsSpacedAndEndsAtTheSize) {
  Server& srv = Server::get();
  const std::string bytes = payload(200000, 8);
  ModelEntry e = test_entry("progress.bin", bytes, true, scratch.path);
  fs::create_directories(models);
  write_file(models / "progress.bin.part", bytes.substr(0, 1000));
  // About one second: 5 KB every 25 ms.
  srv.script({{"mode", "serve"}, {"chunk", 5000}, {"delay_ms", 25}}, serve());
  std::vector<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> reports;
  auto progress = [&](std::uint64_t done, std::uint64_t total) {
    EXPECT_EQ(total, bytes.size());
    reports.emplace_back(done, std::chrono::steady_clock::now());
  };
  auto t0 = std::chrono::steady_clock::now();
  auto result = m::download_model(e, no_cancel(), progress, srv.config(models));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(result.has_value()) << result.error().text();

  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front().first, 1000u);  // at once, from the partial download's length
  EXPECT_EQ(reports.back().first, bytes.size());
  for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].first, reports[i - 1].first);
  // Between the first and the last report, at least 250 ms apart.
  for (std::size_t i = 2; i + 1 < reports.size(); ++i)
    EXPECT_GT(reports[i].second - reports[i - 1].second, std::chrono::milliseconds(249));
  EXPECT_LE(reports.size(), 2u + static_cast<std::size_t>(took / std::chrono::milliseconds(250)) + 1);
}

// ------------------------------------------------------------ disk failures

TEST_F(ModelsDownload, DiskFailuresEndTheDownloadAtOnce) {
  Server& srv = Server::get();
  const std::string bytes = payload(30000, 4);
  ModelEntry e = test_entry("disk.bin", bytes, true, scratch.path);
  srv.script(serve(), serve());
  const std::string lead = "not enough disk space or the models folder is not writable: ";

  {
    SCOPED_TRACE("a file where a folder belongs");
    write_file(scratch.path / "Fenro", "not a folder");
    auto r = m::download_model(e, no_cancel(), {}, srv.config(models));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, DownloadError::Kind::Disk);
    EXPECT_EQ(r.error().text(), lead + "Not a directory (os error 20)");
    EXPECT_TRUE(srv.take_requests().empty());
    fs::remove(scratch.path / "Fenro");
  }
  fs::create_directories(models);
  {
    // A file-size limit stands in for the full disk: writes past it fail
    // (EFBIG) as they would on a full one (ENOSPC).
    SCOPED_TRACE("a partial download on a full disk");
    std::optional<Expected<fs::path, DownloadError>> r;
    {
      FileSizeLimit full(10000);
      r = m::download_model(e, no_cancel(), {}, srv.config(models));
    }
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().text(), lead + "File too large (os error 27)");
    // Disk failures do not move on to the next source.
    EXPECT_EQ(request_summary(srv.take_requests()), std::vector<std::string>{"own"});
    fs::remove(models / "disk.bin.part");
  }
  {
    // The whole file is there, unmarked; the disk is full for the marker.
    SCOPED_TRACE("the marker cannot be written");
    write_file(models / "disk.bin", bytes);
    std::optional<Expected<fs::path, DownloadError>> r;
    {
      FileSizeLimit full(32);
      r = m::download_model(e, no_cancel(), {}, srv.config(models));
    }
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().kind, DownloadError::Kind::Disk);
    EXPECT_EQ(read_file(models / "disk.bin"), bytes);
    EXPECT_FALSE(m::model_path(models, e));
    // The next attempt hashes the file it has and marks it, without a request.
    srv.take_requests();
    auto again = m::download_model(e, no_cancel(), {}, srv.config(models));
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_TRUE(srv.take_requests().empty());
    EXPECT_TRUE(m::model_path(models, e));
    fs::remove(models / "disk.bin");
    fs::remove(models / "disk.bin.verified");
  }
  {
    SCOPED_TRACE("the rename fails");
    fs::create_directories(models / "disk.bin" / "occupied");
    auto r = m::download_model(e, no_cancel(), {}, srv.config(models));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, DownloadError::Kind::Disk);
    EXPECT_FALSE(fs::exists(models / "disk.bin.verified"));
  }
  {
    // The stand-in when no private folder could be made at all: no disk or
    // folder of the user's is at fault, and no retry can help.
    SCOPED_TRACE("no private folder");
    srv.take_requests();
    auto r = m::download_model(e, no_cancel(), {}, srv.config("/dev/null/Fenro/Models/whispercpp"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, DownloadError::Kind::NoFolder);
    EXPECT_EQ(r.error().text(),
              "no private folder could be made in the temporary folder, so the speech model cannot be stored");
    EXPECT_TRUE(srv.take_requests().empty());
  }
}

// ------------------------------------------------------------ the partial download is ours

// Whatever stands at the partial download's path that is no file of ours is
// removed, never written through: the download starts from 0 and succeeds,
// and a file of the user's that a link or a second name led to stays as it
// was.
TEST_F(ModelsDownload, WhatStandsAtThePartialPathGoesAndTheDownloadSucceeds) {
  Server& srv = Server::get();
  const std::string bytes = payload(40000, 5);
  ModelEntry e = test_entry("planted.bin", bytes, true, scratch.path);
  const fs::path part = models / "planted.bin.part";
  const fs::path users = scratch.path / "notes.txt";
  const std::string users_text(1000, 'n');
  struct Case {
    const char* what;
    void (*plant)(const fs::path& part, const fs::path& users);
  };
  const Case cases[] = {
      {"a link to a file of the user's", [](const fs::path& p, const fs::path& u) { fs::create_symlink(u, p); }},
      {"a second name of a file of the user's", [](const fs::path& p, const fs::path& u) { fs::create_hard_link(u, p); }},
      {"a named pipe", [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a folder", [](const fs::path& p, const fs::path&) { fs::create_directories(p / "inside"); }},
  };
  srv.script(serve(), serve());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(models);
    write_file(users, users_text);
    c.plant(part, users);
    srv.take_requests();
    auto r = m::download_model(e, no_cancel(), {}, srv.config(models));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(read_file(models / "planted.bin"), bytes);
    EXPECT_EQ(read_file(users), users_text);
    EXPECT_EQ(fs::symlink_status(users).type(), fs::file_type::regular);
    EXPECT_EQ(request_summary(srv.take_requests()), std::vector<std::string>{"own"}) << "resumed from the planted thing";
    fs::remove_all(models);
  }
}

// Leftovers in the models folder that this process may not write: files of
// another user (a run under another account left them, read-only to this
// one) and a folder where the marker goes. Each is replaced (the lock file
// of another user still serves to lock when it can be read) and the
// download succeeds. Tests run as root here, to whom every file is
// writable: the download runs in a child process without the right to
// override file permissions, for which the planted files are read-only
// files of its own.
TEST_F(ModelsDownload, LeftoversThisProcessCannotWriteAreReplaced) {
  Server& srv = Server::get();
  const std::string bytes = payload(40000, 8);
  ModelEntry e = test_entry("leftover.bin", bytes, true, scratch.path);
  const struct {
    const char* what;
    const char* suffix;
    int mode;  // -1: a folder
  } cases[] = {
      {"a folder at the marker", ".verified", -1},
      {"a read-only lock file", ".lock", 0444},
      {"a lock file that cannot be read", ".lock", 0},
      {"a read-only partial download", ".part", 0444},
  };
  srv.script(serve(), serve());
  const auto config = srv.config(models);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(models);
    fs::create_directories(models);
    const fs::path planted = models / (e.file + c.suffix);
    if (c.mode < 0) {
      fs::create_directories(planted / "inside");
    } else {
      write_file(planted, bytes.substr(0, 1000));
      ASSERT_EQ(::chmod(planted.c_str(), static_cast<mode_t>(c.mode)), 0);
    }
    srv.take_requests();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::geteuid() == 0) {
        // Root without the override of file permissions (and of their
        // reading): its read-only files are read-only to it.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) != 0) ::_exit(3);
        const unsigned drop = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
        data[0].effective &= ~drop;
        data[0].permitted &= ~drop;
        data[0].inheritable &= ~drop;
        if (::syscall(SYS_capset, &header, data) != 0) ::_exit(3);
        if (c.mode >= 0 && ::access(planted.c_str(), W_OK) == 0) ::_exit(4);  // the planted file is still writable
      }
      auto r = m::download_model(e, no_cancel(), {}, config);
      if (!r) std::fprintf(stderr, "%s\n", r.error().text().c_str());
      const bool ok = r && read_file(r.value()) == bytes && m::model_path(models, e) &&
                      fs::is_regular_file(fs::symlink_status(m::verified_marker_path(models, e)));
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the download failed (its error is above)";
  }
}

// Another process holds the download's lock and writes the partial download.
// The waiting one shows that download's progress as its own, and gives up
// once it shows none for the wait's limit, instead of waiting for ever.
TEST_F(ModelsDownload, AWaitFollowsTheOtherDownloadAndHasABound) {
  Server& srv = Server::get();
  const std::string bytes = payload(40000, 9);
  ModelEntry e = test_entry("waited.bin", bytes, true, scratch.path);
  fs::create_directories(models);
  const fs::path part = models / (e.file + ".part");
  const fs::path lock = models / (e.file + ".lock");
  // A lock of another open file counts like another process's.
  const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  std::mutex mu;
  std::condition_variable reported;
  std::vector<std::uint64_t> seen;
  auto wait_with = [&](std::chrono::milliseconds limit, const m::CancelFlag& cancel) {
    auto config = srv.config(models);
    config.wait_limit = limit;
    return std::async(std::launch::async, [&, config, cancel] {
      return m::download_model(e, cancel, [&](std::uint64_t done, std::uint64_t total) {
        EXPECT_EQ(total, bytes.size());
        std::lock_guard l(mu);
        seen.push_back(done);
        reported.notify_all();
      }, config);
    });
  };

  {
    SCOPED_TRACE("the other download makes progress");
    auto cancel = no_cancel();
    auto waiting = wait_with(std::chrono::minutes(10), cancel);
    // The other download grows its partial file each time the waiting one
    // has shown the length before.
    bool followed = true;
    for (std::uint64_t length : {0ull, 1000ull, 25000ull}) {
      if (length > 0) write_file(part, bytes.substr(0, length));
      std::unique_lock l(mu);
      followed = followed && reported.wait_for(l, std::chrono::seconds(30), [&] {
        return std::find(seen.begin(), seen.end(), length) != seen.end();
      });
    }
    EXPECT_TRUE(followed) << "the waiting download did not show the other one's progress";
    cancel->store(true);
    auto r = waiting.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, DownloadError::Kind::Cancelled);
  }
  {
    SCOPED_TRACE("the other download hangs");
    auto cancel = no_cancel();
    auto waiting = wait_with(std::chrono::seconds(1), cancel);
    const bool ended = waiting.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the wait had no bound";
    if (!ended) cancel->store(true);
    auto r = waiting.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(),
              DownloadError::failed("another download of waited.bin has made no progress for 1 s").text());
  }
  EXPECT_TRUE(srv.take_requests().empty());
  ::close(held);
}

// A second program downloading the same file into the same folder (a second
// instance whose instance lock lives elsewhere) waits for the first one and
// then finds the file ready, instead of appending to the same partial file.
TEST_F(ModelsDownload, ASecondProcessWaitsForTheDownloadOfTheSameFile) {
  Server& srv = Server::get();
  const std::string bytes = payload(300000, 6);
  ModelEntry e = test_entry("shared.bin", bytes, true, scratch.path);
  // About 1.5 s.
  srv.script({{"mode", "serve"}, {"chunk", 4096}, {"delay_ms", 20}}, serve());
  srv.take_requests();
  const auto config = srv.config(models);

  // The second process is made before any download thread runs; it starts
  // its download once the first one is under way.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    char c;
    if (::read(go[0], &c, 1) != 1) ::_exit(3);
    auto r = m::download_model(e, no_cancel(), {}, config);
    ::_exit(r.has_value() && read_file(r.value()) == bytes ? 0 : 1);
  }
  ::close(go[0]);
  std::atomic<bool> told{false};
  auto first = m::download_model(e, no_cancel(), [&](std::uint64_t done, std::uint64_t) {
    if (done > 0 && !told.exchange(true)) {
      EXPECT_EQ(::write(go[1], "g", 1), 1);
    }
  }, config);
  if (!told) {
    EXPECT_EQ(::write(go[1], "g", 1), 1);
  }
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(read_file(first.value()), bytes);
  ASSERT_TRUE(WIFEXITED(status)) << "the second process died";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the second process's download failed";
  EXPECT_EQ(request_summary(srv.take_requests()), std::vector<std::string>{"own"})
      << "the second process transferred too";
}

// ------------------------------------------------------------ files, digest, marker

TEST(ModelsFiles, VerifyAndMarker) {
  ScratchDir dir;
  const std::string bytes = payload(3 * 1024 * 1024 + 17, 9);  // more than one 1 MiB read
  ModelEntry e{"m.bin", sha256_hex(bytes), "a/b", "r", bytes.size(), false};
  fs::path p = dir.path / "m.bin";

  auto missing = m::verify_model(p, e);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "not enough disk space or the models folder is not writable: "
                                    "No such file or directory (os error 2)");

  write_file(p, bytes);
  ASSERT_TRUE(m::verify_model(p, e).has_value());
  EXPECT_TRUE(m::verify_model(p, e).value());
  ModelEntry longer = e;
  longer.size += 1;
  EXPECT_FALSE(m::verify_model(p, longer).value());
  std::string flipped = bytes;
  flipped[2 * 1024 * 1024] ^= 1;
  write_file(p, flipped);
  EXPECT_FALSE(m::verify_model(p, e).value());
  EXPECT_TRUE(fs::exists(p));  // deletes nothing

  // The marker stands for the check only beside a file of the exact size.
  write_file(p, bytes);
  EXPECT_FALSE(m::model_path(dir.path, e));
  ASSERT_TRUE(m::write_verified_marker(dir.path, e).has_value());
  EXPECT_EQ(read_file(dir.path / "m.bin.verified"), e.sha256);
  EXPECT_TRUE(m::model_path(dir.path, e));
  write_file(dir.path / "m.bin.verified", "  " + e.sha256 + "\n");
  EXPECT_TRUE(m::model_path(dir.path, e));
  write_file(dir.path / "m.bin.verified", e.sha256.substr(1));
  EXPECT_FALSE(m::model_path(dir.path, e));
  write_file(dir.path / "m.bin.verified", e.sha256);
  write_file(p, bytes.substr(1));
  EXPECT_FALSE(m::model_path(dir.path, e));
}

TEST(ModelsFiles, DigestHex) {
  EXPECT_EQ(m::digest_hex(std::string("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
  EXPECT_EQ(m::digest_hex(""), "");
}

TEST(ModelsFiles, ErrorTexts) {
  EXPECT_EQ(DownloadError::failed("x").text(), "the model could not be downloaded: x");
  EXPECT_EQ(DownloadError::checksum().text(),
            "the downloaded model is damaged (checksum mismatch); it was deleted and will be downloaded again");
  EXPECT_EQ(DownloadError::disk("y").text(), "not enough disk space or the models folder is not writable: y");
  EXPECT_EQ(DownloadError::cancelled().text(), "cancelled");
}

TEST(ModelsFiles, CatalogueAndConfiguration) {
  EXPECT_EQ(m::compact_model().file, "ggml-large-v3-turbo-q5_0.bin");
  EXPECT_EQ(m::compact_model().size, 574041195u);
  EXPECT_TRUE(m::compact_model().mirrored);
  EXPECT_EQ(m::full_model().file, "ggml-large-v3-turbo.bin");
  EXPECT_EQ(m::full_model().size, 1624555275u);
  EXPECT_EQ(m::full_model().repository, "ggerganov/whisper.cpp");
  EXPECT_EQ(m::voice_detector_model().repository, "ggml-org/whisper-vad");
  EXPECT_FALSE(m::voice_detector_model().mirrored);
  for (const ModelEntry* e : {&m::compact_model(), &m::full_model(), &m::voice_detector_model()}) {
    EXPECT_EQ(e->sha256.size(), 64u);
    EXPECT_EQ(e->revision.size(), 40u);
  }

  setenv("XDG_DATA_HOME", "/data/x", 1);
  EXPECT_EQ(m::models_dir(), fs::path("/data/x/Fenro/Models/whispercpp"));
  setenv("XDG_DATA_HOME", "relative/x", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(m::models_dir(), fs::path("/home/u/.local/share/Fenro/Models/whispercpp"));
  EXPECT_EQ(m::verified_marker_path(m::compact_model()),
            fs::path("/home/u/.local/share/Fenro/Models/whispercpp/ggml-large-v3-turbo-q5_0.bin.verified"));

  unsetenv("FENRO_MODEL_SERVER");
  unsetenv("FENRO_MODEL_HUB");
  unsetenv("FENRO_MODEL_CA_FILE");
  auto c = m::download_config();
  EXPECT_FALSE(c.server.has_value());
  EXPECT_EQ(c.hub, "https://huggingface.co");
  EXPECT_TRUE(c.ca_file.empty());
  EXPECT_EQ(c.connect_timeout, std::chrono::seconds(15));
  EXPECT_EQ(c.read_timeout, std::chrono::seconds(60));
  EXPECT_EQ(c.max_redirects, 5);
  EXPECT_EQ(c.progress_interval, std::chrono::milliseconds(250));
  setenv("FENRO_MODEL_SERVER", "https://own.example", 1);
  setenv("FENRO_MODEL_HUB", "https://hub.example", 1);
  c = m::download_config();
  EXPECT_EQ(c.server, "https://own.example");
  EXPECT_EQ(c.hub, "https://hub.example");
}

// The program's defaults (environment only) reach the hub at the path the
// hub expects, with the models folder under the user data folder.
TEST_F(ModelsDownload, EnvironmentConfigurationDownloadsIntoTheDataFolder) {
  Server& srv = Server::get();
  const std::string bytes = payload(20000, 12);
  ModelEntry e = test_entry("env.bin", bytes, false, scratch.path);
  srv.script(serve(), serve());
  setenv("XDG_DATA_HOME", scratch.path.c_str(), 1);
  setenv("FENRO_MODEL_HUB", srv.hub_url().c_str(), 1);
  setenv("FENRO_MODEL_CA_FILE", srv.both_anchors().c_str(), 1);
  unsetenv("FENRO_MODEL_SERVER");
  auto r = m::download_model(e, no_cancel(), {});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r.value(), models / "env.bin");
  auto reqs = srv.take_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/acct/models/resolve/0123456789abcdef0123456789abcdef01234567/env.bin");
  EXPECT_TRUE(m::model_path(e));
}

}  // namespace
