#include "fenro-audio/host_slot.h"

namespace fenro::audio {
namespace {

struct Slot {
  std::timed_mutex mu;
  std::unique_ptr<Host> host;
  HostFactory factory;
};

// Never destroyed: streams and detached threads may still reach it at exit.
Slot& slot() {
  static Slot* s = new Slot;
  return *s;
}

std::atomic<bool> g_host_reset{false};

}  // namespace

std::unique_ptr<Host> make_default_host() {
  auto pulse = make_pulse_host();
  if (pulse) return std::move(pulse.value());
  return make_alsa_host();
}

void set_host_factory(HostFactory factory) {
  std::unique_ptr<Host> old;
  {
    std::lock_guard lock(slot().mu);
    slot().factory = std::move(factory);
    old = std::move(slot().host);
    g_host_reset.store(false);
  }
}

void request_host_reset() { g_host_reset.store(true); }

void drop_host() {
  std::unique_ptr<Host> old;
  {
    std::unique_lock lock(slot().mu, std::defer_lock);
    if (!lock.try_lock_for(kSoundServerDeadline)) {
      // A use that stalls holds the lock: it drops the host as it lets go.
      g_host_reset.store(true);
      return;
    }
    old = std::move(slot().host);
    g_host_reset.store(false);
  }
}

HostLease::HostLease(std::chrono::milliseconds wait) : lock_(slot().mu, std::defer_lock) {
  if (!lock_.try_lock_for(wait)) return;
  Slot& s = slot();
  if (!s.host) {
    s.host = s.factory ? s.factory() : make_default_host();
    if (!s.host) s.host = make_alsa_host();
    g_host_reset.store(false);
  }
  host_ = s.host.get();
}

HostLease::~HostLease() {
  if (held() && g_host_reset.exchange(false)) slot().host.reset();
}

}  // namespace fenro::audio
