// The one process-wide audio host, made on first use and shared behind one
// lock (the host lock), and the reset flag that asks for a new host after a
// stream error, a failed listing or an open that found no device.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "fenro-audio/host.h"

namespace fenro::audio {

using HostFactory = std::function<std::unique_ptr<Host>()>;

// The default: the PulseAudio-protocol host, else the ALSA host (the Pulse
// failure is dropped without a log line).
std::unique_ptr<Host> make_default_host();

// Replaces how hosts are made (tests). Empties the slot, so the next use makes
// a host with the new factory; none restores the default.
void set_host_factory(HostFactory factory);

// Asks that the host be dropped at the end of the next listing or lookup.
void request_host_reset();

// Drops the host at once (waiting for the host lock); the next use makes a
// new one, trying the PulseAudio-protocol host first again.
void drop_host();

// Holds the host lock for one enumeration or device lookup; makes the host if
// the slot is empty. On destruction, still under the lock, takes the reset flag
// and drops the host when it was set.
class HostLease {
 public:
  HostLease();
  ~HostLease();
  HostLease(const HostLease&) = delete;
  HostLease& operator=(const HostLease&) = delete;
  Host& host() { return *host_; }

 private:
  std::unique_lock<std::mutex> lock_;
  Host* host_;
};

}  // namespace fenro::audio
