// app/window: what the settings page, the tray and the overlay ask of the
// program (commands, snapshot, ShellUi, microphone test, setup hook). Runs on
// the GTK main thread, except ShellUi and the microphone test's own thread.
//
// The twelve commands of the settings page, and the bodies they share with
// the tray (quit_app, copy_last_dictation) and with each other
// (apply_settings).
//
// Thread contract: the shell calls invoke_handler on its main thread; every
// command but allow_typing and list_microphones answers before returning.
// allow_typing answers from a thread of its own; list_microphones lists on a
// thread of its own (a sound server that does not answer must never hold the
// main thread) and answers from another within UiContext's deadline;
// test_microphone starts one thread per call. No command holds two AppState
// locks at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/shell.h"
#include "app/window/snapshot.h"

namespace fenro {

// One call as the dispatcher sees it.
struct CommandCall {
  std::string command;    // compared exactly with the twelve names
  std::string args_json;  // the page's argument object
};

// The answer, once: resolve with a complete JSON text, or reject with the
// error text (sent to the page as a JSON string). Any thread.
struct CommandReply {
  std::function<void(std::string json)> resolve;
  std::function<void(std::string error)> reject;
};

// Runs the named command; false (and no answer) for any other name.
bool dispatch_command(const std::shared_ptr<UiContext>& ctx, const CommandCall& call, CommandReply reply);

// The shell's command handler: finds the UiContext in the shell's managed
// state; a name that is not a command is rejected with "Command {} not found".
void invoke_handler(const shell::App& app, shell::Invocation call, shell::Responder reply);

// Sends Quit to the controller (when there is one), then asks the shell to
// exit with code 0.
void quit_app(UiContext& ctx);

// Puts the last dictated text on the clipboard; "Nothing dictated yet" or
// "the clipboard could not be written: {}" on failure. `from_window`: the
// settings window asked (on the main thread, the window focused); where no X
// display serves the clipboard, the toolkit's own clipboard takes the text.
// The tray's copy has no focused window, so it has no such way out.
std::optional<std::string> copy_last_dictation(UiContext& ctx, bool from_window = false);

// Saves the record and makes it take effect: settings.json first, then the
// key, the activation, the autostart entry, the stored copy, the controller,
// the tray, the model and the page. "Settings could not be saved: {}" when
// the file cannot be written (and nothing is applied). The first save over
// defaults that stood in for an unreadable settings.json keeps that file
// under its own name first (AppState::settings_stand_in), leaves the window
// a notice that says where, and brings the autostart entry in line with the
// saved record.
std::optional<std::string> apply_settings(UiContext& ctx, const Settings& settings);

// The answer of list_microphones, listed on the calling thread (it waits for
// the sound server).
MicrophoneList list_microphones(UiContext& ctx);

// The command list_microphones: joins the listing in flight or starts one on
// a thread of its own, and answers with its list once it is done; when it is
// not done within ctx's microphones_deadline, logs WARN (target fenro_audio)
// and rejects with "input devices could not be listed: the sound server did
// not answer", the page's could-not-be-listed case. A listing that ends
// later is dropped; the next call lists anew. Returns at once.
void list_microphones_command(const std::shared_ptr<UiContext>& ctx, CommandReply reply);

}  // namespace fenro
