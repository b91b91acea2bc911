#include <gtest/gtest.h>

#include <thread>

#include "app/app_state.h"

namespace fenro {
namespace {

TEST(AppState, StartsPreparingAndReachesTheControllerOnlyOnceItsHandleIsSet) {
  Settings s;
  s.languages = {"de"};
  AppState state(s, Speed{1.5, std::nullopt});
  EXPECT_EQ(state.model_status->get(), ModelStatus(ModelStatus::Preparing{"Starting", std::nullopt}));
  EXPECT_EQ(state.settings.get(), s);
  EXPECT_EQ(state.speed.get().gpu, 1.5);
  EXPECT_EQ(state.backend.get(), "");
  EXPECT_FALSE(state.last_text.get());
  EXPECT_FALSE(state.graphics_card.get());

  state.send_to_controller(ControllerMsg(ControllerMsg::Quit{}));  // no handle yet: nothing happens

  auto [tx, rx] = make_channel<ControllerMsg>();
  state.controller.set(ControllerHandle(tx));
  state.send_to_controller(ControllerMsg(ControllerMsg::Try{true}));
  std::optional<ControllerMsg> got;
  ASSERT_EQ(rx.try_recv(got), RecvStatus::Value);
  EXPECT_TRUE(std::holds_alternative<ControllerMsg::Try>(got->value));
  rx.close();
  state.send_to_controller(ControllerMsg(ControllerMsg::Quit{}));  // controller gone: ignored
}

TEST(AppState, FieldsAreIndependentlyLockedAcrossThreads) {
  AppState state(Settings{}, Speed{});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        state.speed.with([&](Speed& sp) { fold_speed(sp.cpu, 1.0); });
        state.backend.set(t % 2 ? "Vulkan0" : "CPU");
        state.last_text.set("text " + std::to_string(i));
        state.load_generation.fetch_add(1);
        (void)state.settings.get();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(state.load_generation.load(), 2000u);
  EXPECT_DOUBLE_EQ(*state.speed.get().cpu, 1.0);
}

}  // namespace
}  // namespace fenro
