// Two loads that want the same model file at once (the graphics-card setting
// changed during a download) must never write its partial download together.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/models/models.h"
#include "app/tests/models_test_rig.h"

using namespace models_test;
namespace m = fenro::models;
using json = nlohmann::json;

namespace {

json trickle() { return {{"mode", "serve"}, {"chunk", 8192}, {"delay_ms", 10}}; }

m::CancelFlag flag() { return std::make_shared<std::atomic<bool>>(false); }

TEST(ModelsConcurrency, SecondDownloadOfTheSameFileWaitsForTheFirst) {
  capture_log();
  Server& srv = Server::get();
  ScratchDir scratch;
  const std::string bytes = payload(200000, 21);
  m::ModelEntry e = test_entry("same.bin", bytes, true, scratch.path);
  srv.script(trickle(), trickle());
  srv.take_requests();
  auto config = srv.config(scratch.path / "models");

  std::atomic<bool> first_started{false};
  std::optional<fenro::Expected<fs::path, m::DownloadError>> first, second;
  std::thread a([&] {
    first = m::download_model(e, flag(), [&](std::uint64_t, std::uint64_t) { first_started = true; }, config);
  });
  while (!first_started) std::this_thread::yield();
  std::thread b([&] { second = m::download_model(e, flag(), {}, config); });
  a.join();
  b.join();

  ASSERT_TRUE(first->has_value()) << first->error().text();
  ASSERT_TRUE(second->has_value()) << second->error().text();
  EXPECT_EQ(first->value(), second->value());
  EXPECT_EQ(read_file(first->value()), bytes);
  // One transfer only: the second load found the file ready.
  EXPECT_EQ(srv.take_requests().size(), 1u);
  EXPECT_TRUE(take_log().empty());
}

TEST(ModelsConcurrency, WaitingDownloadCanBeCancelledAndOthersFilesRunBeside) {
  capture_log();
  Server& srv = Server::get();
  ScratchDir scratch;
  const std::string bytes = payload(300000, 22);
  m::ModelEntry e = test_entry("slow.bin", bytes, true, scratch.path);
  m::ModelEntry other = test_entry("other.bin", payload(5000, 23), true, scratch.path);
  // About 1.5 s for the slow file.
  srv.script({{"mode", "serve"}, {"chunk", 4096}, {"delay_ms", 20}}, trickle());
  srv.take_requests();
  auto config = srv.config(scratch.path / "models");

  std::atomic<bool> first_started{false};
  std::optional<fenro::Expected<fs::path, m::DownloadError>> first;
  std::thread a([&] {
    first = m::download_model(e, flag(), [&](std::uint64_t, std::uint64_t) { first_started = true; }, config);
  });
  while (!first_started) std::this_thread::yield();

  // Another file is not held up by this one.
  auto r = m::download_model(other, flag(), {}, config);
  EXPECT_TRUE(r.has_value());

  auto cancel = flag();
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel->store(true);
  });
  auto waited = m::download_model(e, cancel, {}, config);
  canceller.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().kind, m::DownloadError::Kind::Cancelled);

  a.join();
  ASSERT_TRUE(first->has_value()) << first->error().text();
  EXPECT_EQ(read_file(first->value()), bytes);
}

}  // namespace
