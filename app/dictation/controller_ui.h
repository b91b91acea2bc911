// app/dictation: one dictation from key action to inserted text. Used by
// "fenro-controller", "fenro-finisher" and its ticker, the hotkey bridge and
// the overlay timers; other threads only send it ControllerMsg values.
//
// What the controller and the model loader show the user: the overlay's
// states, the model's status, and the interface through which they reach the
// user interface (implemented by the window shell).
//
// JSON written here follows the program's conventions: snake_case keys,
// kebab-case enumeration values, a tagged union's tag under "mode" or "kind",
// 32-bit floats written in their shortest round-trip form, a float that is not
// finite written as null. An optional value that is none is written as null,
// except ModelStatus's `progress`, which is left out while a model loads.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace fenro {

enum class NoticeKind : std::uint8_t { Cancelled, NoSpeech, Copied, Download, Warning };

// "cancelled", "no-speech", "copied", "download", "warning".
std::string_view notice_kind_id(NoticeKind kind);

// The overlay window's state, sent to the page as the event "overlay".
struct OverlayState {
  struct Hidden {
    bool operator==(const Hidden&) const = default;
  };
  struct Recording {
    std::vector<float> steps;  // levels 0..1 gathered since the last update
    std::string key;
    std::string key_name;
    std::string key_verb;
    bool latched = false;
    std::optional<std::string> note;
    bool escape = false;
    bool operator==(const Recording&) const = default;
  };
  struct Finishing {
    float progress = 0.0f;
    bool operator==(const Finishing&) const = default;
  };
  struct Message {
    std::string text;
    std::optional<NoticeKind> icon;
    bool problem = false;
    bool operator==(const Message&) const = default;
  };

  std::variant<Hidden, Recording, Finishing, Message> value;

  OverlayState() = default;
  OverlayState(Hidden v) : value(std::move(v)) {}
  OverlayState(Recording v) : value(std::move(v)) {}
  OverlayState(Finishing v) : value(std::move(v)) {}
  OverlayState(Message v) : value(std::move(v)) {}
  bool operator==(const OverlayState&) const = default;
};

// The speech model's state, shown by the tray and the settings page.
struct ModelStatus {
  struct Ready {
    bool operator==(const Ready&) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  struct Preparing {
    std::string what;
    std::optional<float> progress;  // 0..1; none while a model loads
    bool operator==(const Preparing&) const = default;
  };

  std::variant<Ready, Error, Preparing> value;

  ModelStatus() = default;
  ModelStatus(Ready v) : value(std::move(v)) {}
  ModelStatus(Error v) : value(std::move(v)) {}
  ModelStatus(Preparing v) : value(std::move(v)) {}
  bool operator==(const ModelStatus&) const = default;
};

// The ModelStatus shared between the application state and the controller.
// Thread contract: any thread; the lock is held only to copy the value.
class SharedModelStatus {
 public:
  SharedModelStatus() = default;
  explicit SharedModelStatus(ModelStatus initial) : value_(std::move(initial)) {}
  ModelStatus get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(ModelStatus status) {
    std::lock_guard lock(mu_);
    value_ = std::move(status);
  }

 private:
  mutable std::mutex mu_;
  ModelStatus value_;
};

struct ModelInfo {
  std::string name;
  std::string size;
  // The graphics card the model runs on, or is being made ready for; none
  // once a load failed or the processor took over.
  std::optional<std::string> gpu;
  // Why the processor's model runs in place of the graphics-card model that
  // could not be had: the sentence the page shows; none otherwise.
  std::optional<std::string> fallback;
  bool operator==(const ModelInfo&) const = default;
};

struct GraphicsCard {
  std::string name;
  bool integrated = false;
  bool operator==(const GraphicsCard&) const = default;
};

// JSON text of each record (compact).
std::string overlay_state_to_json(const OverlayState& state);
// {"kind":"preparing","what":…,"progress":number|null}, {"kind":"ready"},
// {"kind":"error","message":…}: the form the snapshot and "state" carry.
std::string model_status_to_json(const ModelStatus& status);
std::string model_info_to_json(const ModelInfo& info);
std::string graphics_card_to_json(const GraphicsCard& card);

// A 32-bit float as JSON: its shortest round-trip text, or null.
std::string float_to_json(float value);

// How the controller, the finisher and the model loader reach the user
// interface. Thread contract: every operation may be called from any thread,
// concurrently, and returns without waiting for the user interface.
class ControllerUi {
 public:
  virtual ~ControllerUi() = default;
  // Stores the status for the tray and the settings page and shows it at once.
  virtual void set_status(const ModelStatus& status) = 0;
  // Sends the state to the overlay; "hidden" hides it a little later unless
  // it is shown again meanwhile.
  virtual void show_overlay(const OverlayState& state) = 0;
  // Remembers the dictated text for "Copy last dictation".
  virtual void set_last_text(const std::string& text) = 0;
  // Folds a recognition time (seconds) into the speed record.
  virtual void record_speed(double seconds) = 0;
  // Whether the desktop shows the tray icon, whose menu copies the last
  // dictation: a notice points there only then. Answers at once, from what
  // was last read of the desktop.
  virtual bool tray_shown() const { return true; }
};

}  // namespace fenro
