#include "fenro-audio/host_slot.h"

#include <condition_variable>
#include <mutex>

namespace fenro::audio {
namespace {

// The host lock is a flag (`busy`) under a short mutex, not a timed mutex:
// whoever holds it works with the host without the mutex, so a caller waits
// for the lock within its deadline even while the holder makes a host or waits
// on the sound server.
struct Slot {
  std::mutex mu;
  std::condition_variable released;
  bool busy = false;
  std::unique_ptr<Host> host;
  HostFactory factory;
};

// Never destroyed: streams and detached threads may still reach it at exit.
Slot& slot() {
  static Slot* s = new Slot;
  return *s;
}

std::atomic<bool> g_host_reset{false};

// A PulseAudio-protocol server answered in this process: one that fails now is
// away, and the ALSA host serving meanwhile is no picture of the microphones.
std::atomic<bool> g_server_answered{false};

// The ALSA host standing in for a PulseAudio-protocol server that did not
// answer in time, while the server is still waited for in the background.
class StandInHost final : public Host {
 public:
  StandInHost(std::unique_ptr<Host> alsa, std::unique_ptr<PulseWatch> watch)
      : alsa_(std::move(alsa)), watch_(std::move(watch)) {}
  Expected<std::vector<std::unique_ptr<Device>>> input_devices() override { return alsa_->input_devices(); }
  std::unique_ptr<Device> default_input_device() override { return alsa_->default_input_device(); }
  std::unique_ptr<Host> take_successor() override {
    auto host = watch_->take_host();
    if (host) g_server_answered.store(true);
    return host;
  }
  bool server_away() override { return true; }

 private:
  std::unique_ptr<Host> alsa_;
  std::unique_ptr<PulseWatch> watch_;
};

// The ALSA host serving while a server that answered earlier in this process
// refuses the connection (it stopped, or is being restarted). A new host is
// asked for whenever it finds no device, so the server is tried again then.
class ServerAwayHost final : public Host {
 public:
  explicit ServerAwayHost(std::unique_ptr<Host> alsa) : alsa_(std::move(alsa)) {}
  Expected<std::vector<std::unique_ptr<Device>>> input_devices() override { return alsa_->input_devices(); }
  std::unique_ptr<Device> default_input_device() override { return alsa_->default_input_device(); }
  bool server_away() override { return true; }

 private:
  std::unique_ptr<Host> alsa_;
};

}  // namespace

std::unique_ptr<Host> make_default_host() {
  std::unique_ptr<PulseWatch> watch;
  auto pulse = make_pulse_host(&watch);
  if (pulse) {
    g_server_answered.store(true);
    return std::move(pulse.value());
  }
  // A silent server is not waited for again on every use (each wait would
  // cost a dictation the whole connection deadline): ALSA serves meanwhile,
  // and the server takes over at the first use after it has answered.
  if (watch) return std::make_unique<StandInHost>(make_alsa_host(), std::move(watch));
  if (g_server_answered.load()) return std::make_unique<ServerAwayHost>(make_alsa_host());
  return make_alsa_host();
}

void set_host_factory(HostFactory factory) {
  std::unique_ptr<Host> old;
  {
    std::unique_lock lock(slot().mu);
    slot().released.wait(lock, [] { return !slot().busy; });
    slot().factory = std::move(factory);
    old = std::move(slot().host);
    g_host_reset.store(false);
  }
}

void request_host_reset() { g_host_reset.store(true); }

void drop_host() {
  std::unique_ptr<Host> old;
  {
    std::unique_lock lock(slot().mu);
    if (!slot().released.wait_for(lock, kSoundServerDeadline, [] { return !slot().busy; })) {
      // A use that stalls holds the lock: it drops the host as it lets go.
      g_host_reset.store(true);
      return;
    }
    old = std::move(slot().host);
    g_host_reset.store(false);
  }
}

HostLease::HostLease(std::chrono::milliseconds wait) {
  Slot& s = slot();
  HostFactory factory;
  {
    std::unique_lock lock(s.mu);
    if (!s.released.wait_for(lock, wait, [&] { return !s.busy; })) return;
    s.busy = true;
    if (s.host) host_ = s.host.get();
    factory = s.factory;
  }
  if (host_) {
    // A stand-in whose sound server has answered since gives way to it here,
    // before this use: the chosen microphone is then found again.
    std::unique_ptr<Host> successor = host_->take_successor();
    if (!successor) return;
    std::unique_ptr<Host> stand_in;
    {
      std::lock_guard lock(s.mu);
      stand_in = std::move(s.host);
      s.host = std::move(successor);
      host_ = s.host.get();
    }
    // A reset asked of the stand-in (a failed ALSA stream) is done.
    g_host_reset.store(false);
    return;  // `stand_in` goes here, under the host lock but outside the mutex
  }
  // Made without the mutex: a PulseAudio server that does not answer takes a
  // while to give up on, and others must be able to stop waiting meanwhile.
  std::unique_ptr<Host> made = factory ? factory() : make_default_host();
  if (!made) made = make_alsa_host();
  g_host_reset.store(false);
  std::lock_guard lock(s.mu);
  s.host = std::move(made);
  host_ = s.host.get();
}

HostLease::~HostLease() {
  if (!held()) return;
  Slot& s = slot();
  std::unique_ptr<Host> old;
  {
    std::lock_guard lock(s.mu);
    if (g_host_reset.exchange(false)) old = std::move(s.host);
    s.busy = false;
  }
  s.released.notify_all();
  // `old` goes here, after the lock is free; nothing else reaches it.
}

}  // namespace fenro::audio
