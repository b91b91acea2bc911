#include "app/window/commands.h"

#include <condition_variable>
#include <exception>
#include <future>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/linux/insertion/clipboard.h"
#include "app/store/json_util.h"
#include "app/window/mic_test.h"
#include "app/store/paths.h"
#include "fenro-core/log.h"
#include "fenro-core/thread_name.h"

namespace fenro {

namespace {

using Json = nlohmann::json;

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key(std::string_view key, std::string_view command) {
  return invalid_args(key, command, fmt::format("command {} missing required key {}", command, key));
}

// The page's argument object; none when the text is not a JSON value.
std::optional<Json> parse_args(const std::string& text) {
  auto parsed = json::parse_strict(text);
  return parsed.value;
}

// A required bool under `key`: the value, or the rejection text.
struct BoolArg {
  std::optional<bool> value;
  std::string error;
};
BoolArg read_bool(const std::optional<Json>& args, std::string_view key, std::string_view command) {
  if (!args || !args->is_object() || !args->contains(key)) return {std::nullopt, missing_key(key, command)};
  const Json& v = args->at(std::string(key));
  if (!v.is_boolean())
    return {std::nullopt,
            invalid_args(key, command, fmt::format("invalid type: {}, expected a boolean", json::type_name(v)))};
  return {v.get<bool>(), {}};
}

// An optional text under `key`: none when the key is missing or null or the
// arguments are no object.
struct TextArg {
  std::optional<std::string> value;
  std::string error;
};
TextArg read_optional_text(const std::optional<Json>& args, std::string_view key, std::string_view command) {
  if (!args || !args->is_object() || !args->contains(key)) return {};
  const Json& v = args->at(std::string(key));
  if (v.is_null()) return {};
  if (!v.is_string())
    return {std::nullopt,
            invalid_args(key, command, fmt::format("invalid type: {}, expected a string", json::type_name(v)))};
  return {v.get<std::string>(), {}};
}

void answer(const CommandReply& reply, const std::optional<std::string>& error) {
  if (error) {
    if (reply.reject) reply.reject(*error);
  } else if (reply.resolve) {
    reply.resolve("null");
  }
}

void allow_typing_task(std::shared_ptr<UiContext> ctx, CommandReply reply) {
  bool outcome = false;
  // The portal request may wait for the user's answer in a dialog: it runs on
  // a thread of its own, and its abnormal end counts as a refusal.
  try {
    auto ensure = ctx->desktop.ensure_remote_desktop;
    auto blocking = std::async(std::launch::async, [ensure] { return ensure ? ensure() : true; });
    outcome = blocking.get();
  } catch (...) {
    outcome = false;
  }
  emit_state(*ctx);
  if (reply.resolve) reply.resolve(outcome ? "true" : "false");
}

}  // namespace

void quit_app(UiContext& ctx) {
  ctx.state->send_to_controller(ControllerMsg::Quit{});
  if (ctx.shell) ctx.shell->exit(0);
}

std::optional<std::string> copy_last_dictation(UiContext& ctx, bool from_window) {
  std::optional<std::string> text = ctx.state->last_text.get();
  if (!text) return std::string("Nothing dictated yet");
  if (!ctx.desktop.set_clipboard_text) return std::string("the clipboard could not be written: no clipboard");
  std::optional<std::string> error = ctx.desktop.set_clipboard_text(*text);
  // No X display at all and no data control (Wayland without Xwayland): no
  // clipboard of the program's can exist, but the window's own clipboard is
  // taken while it has the focus.
  if (error && *error == linux::kClipboardNotSupported && from_window && ctx.desktop.set_window_clipboard_text)
    error = ctx.desktop.set_window_clipboard_text(*text);
  if (error) return fmt::format("the clipboard could not be written: {}", *error);
  return std::nullopt;
}

std::optional<std::string> apply_settings(UiContext& ctx, const Settings& settings) {
  const Settings old = ctx.state->settings.get();
  // Commands run on the main thread one at a time: nothing else clears this.
  const bool stand_in = ctx.state->settings_stand_in.get();
  std::optional<std::string> error;
  if (stand_in) {
    SettingsWrite written = write_settings_keeping_unreadable(settings);
    error = std::move(written.error);
    if (written.kept_as) {
      log::warn("fenro::settings", "the settings file that could not be read was kept as {}", *written.kept_as);
      ctx.state->notice.set(fmt::format(
          "Your settings file could not be read; it was kept as {}; the defaults are in use", *written.kept_as));
    }
    // Once it is kept (or gone), nothing the user wrote stands at the path.
    if (written.kept_as || !error) ctx.state->settings_stand_in.set(false);
    if (error && written.kept_as) emit_state(ctx);
  } else {
    error = write_settings(settings);
  }
  if (error) {
    log::warn("fenro::settings", "settings could not be saved: {}", *error);
    return fmt::format("Settings could not be saved: {}", *error);
  }
  const DesktopHooks& d = ctx.desktop;
  if (settings.hotkey != old.hotkey && d.set_hotkey) d.set_hotkey(settings.hotkey);
  if (d.set_activation) d.set_activation(settings.activation);
  // The first save over defaults that stood in for an unreadable file makes
  // them the user's: the entry follows the saved record from then on.
  if ((stand_in || settings.launch_at_login != old.launch_at_login) && d.sync_autostart_entry)
    d.sync_autostart_entry(settings.launch_at_login);
  ctx.state->settings.set(settings);
  ctx.state->send_to_controller(ControllerMsg::SettingsChanged{settings});
  // The loader reads use_gpu from the state, which holds the new record now.
  if (settings.use_gpu != old.use_gpu && d.start_model_loading) d.start_model_loading();
  emit_state(ctx);
  return std::nullopt;
}

MicrophoneList list_microphones(UiContext& ctx) {
  MicrophoneList list;
  // One listing per call: the choice is made over the same list, so a slow
  // sound server is asked once, and the choice always names a listed device.
  if (ctx.desktop.list_input_devices) list.devices = ctx.desktop.list_input_devices();
  audio::AutomaticChoice choice = audio::choose_from(list.devices);
  list.automatic = std::move(choice.device);
  list.no_microphone = choice.no_microphone;
  return list;
}

struct MicrophoneJob {
  std::mutex mu;
  std::condition_variable done;
  std::optional<MicrophoneList> list;  // set once, when the listing ends
};

void list_microphones_command(const std::shared_ptr<UiContext>& ctx, CommandReply reply) {
  std::shared_ptr<MicrophoneJob> job;
  bool start = false;
  {
    std::lock_guard lock(ctx->microphones_mu);
    if (!ctx->microphones_job) {
      ctx->microphones_job = std::make_shared<MicrophoneJob>();
      start = true;
    }
    job = ctx->microphones_job;
  }
  try {
    // One listing at a time: a stalled server holds one thread, however
    // often the page asks.
    if (start) {
      std::thread([ctx, job] {
        set_current_thread_name("fenro-microphones");
        MicrophoneList list = list_microphones(*ctx);
        {
          std::lock_guard lock(ctx->microphones_mu);
          if (ctx->microphones_job == job) ctx->microphones_job.reset();
        }
        {
          std::lock_guard lock(job->mu);
          job->list = std::move(list);
        }
        job->done.notify_all();
      }).detach();
    }
    const auto limit = ctx->microphones_deadline;
    std::thread([job, reply, limit] {
      set_current_thread_name("fenro-microphones-answer");
      std::unique_lock lock(job->mu);
      if (job->done.wait_for(lock, limit, [&] { return job->list.has_value(); })) {
        std::string json = microphone_list_to_json(*job->list);
        lock.unlock();
        if (reply.resolve) reply.resolve(std::move(json));
        return;
      }
      lock.unlock();
      log::warn("fenro_audio", "input devices could not be listed: the sound server did not answer within {} ms",
                limit.count());
      if (reply.reject) reply.reject("input devices could not be listed: the sound server did not answer");
    }).detach();
  } catch (const std::system_error& ex) {
    if (start) {
      std::lock_guard lock(ctx->microphones_mu);
      if (ctx->microphones_job == job) ctx->microphones_job.reset();
    }
    if (reply.reject) reply.reject(fmt::format("input devices could not be listed: {}", ex.what()));
  }
}

bool dispatch_command(const std::shared_ptr<UiContext>& ctx, const CommandCall& call, CommandReply reply) {
  const std::string& name = call.command;
  UiContext& c = *ctx;

  if (name == "quit") {
    quit_app(c);
    answer(reply, std::nullopt);
  } else if (name == "get_state") {
    if (reply.resolve) reply.resolve(snapshot_to_json(build_snapshot(c)));
  } else if (name == "copy_last") {
    answer(reply, copy_last_dictation(c, true));
  } else if (name == "open_logs") {
    if (c.desktop.open_with_default_app) c.desktop.open_with_default_app(logs_dir());
    answer(reply, std::nullopt);
  } else if (name == "start_setup") {
    if (c.shell) c.shell->size_settings_window(true);
    answer(reply, std::nullopt);
  } else if (name == "finish_setup") {
    Settings settings = c.state->settings.get();
    settings.setup_done = true;
    if (c.shell) c.shell->size_settings_window(false);
    answer(reply, apply_settings(c, settings));
  } else if (name == "allow_typing") {
    try {
      std::thread(allow_typing_task, ctx, reply).detach();
    } catch (const std::system_error& ex) {
      if (reply.reject) reply.reject(fmt::format("the typing permission could not be asked: {}", ex.what()));
    }
  } else if (name == "save_settings") {
    const auto args = parse_args(call.args_json);
    const SettingsParse parsed = settings_from_args(args ? *args : Json());
    if (!parsed.settings) {
      if (reply.reject) reply.reject(parsed.error);
    } else {
      answer(reply, apply_settings(c, *parsed.settings));
    }
  } else if (name == "try_dictation") {
    const BoolArg start = read_bool(parse_args(call.args_json), "start", name);
    if (!start.value) {
      if (reply.reject) reply.reject(start.error);
    } else {
      c.state->send_to_controller(ControllerMsg::Try{*start.value});
      answer(reply, std::nullopt);
    }
  } else if (name == "repaint_window") {
    answer(reply, std::nullopt);
  } else if (name == "test_microphone") {
    TextArg device = read_optional_text(parse_args(call.args_json), "name", name);
    if (!device.error.empty()) {
      if (reply.reject) reply.reject(device.error);
    } else if (!start_microphone_test(ctx, std::move(device.value))) {
      if (reply.reject) reply.reject("the microphone test could not be started");
    } else {
      answer(reply, std::nullopt);
    }
  } else if (name == "list_microphones") {
    list_microphones_command(ctx, std::move(reply));
  } else {
    return false;
  }
  return true;
}

void invoke_handler(const shell::App& app, shell::Invocation call, shell::Responder reply) {
  std::shared_ptr<UiContext> ctx = app.state<UiContext>();
  CommandReply answer{[reply](std::string json) { reply.resolve_json(std::move(json)); },
                      [reply](std::string error) { reply.reject(std::move(error)); }};
  CommandCall command{std::move(call.command), std::move(call.args_json)};
  if (!ctx || !dispatch_command(ctx, command, answer))
    reply.reject(fmt::format("Command {} not found", command.command));
}

}  // namespace fenro
