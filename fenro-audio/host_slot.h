// The one process-wide audio host, made on first use and shared behind one
// lock (the host lock), and the reset flag that asks for a new host after a
// stream error, a failed listing, an open that found no device, or a sound
// server that did not answer in time.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "fenro-audio/host.h"

namespace fenro::audio {

using HostFactory = std::function<std::unique_ptr<Host>()>;

// The longest any one wait on the sound server may take: an answer to a
// request, a stream becoming ready, and the host lock (held by a listing that
// itself waits on the server). A stalled server then costs a caller this
// much, never the library's own half a minute per request.
inline constexpr std::chrono::milliseconds kSoundServerDeadline{2000};

// The text of every failure that a server which did not answer in time causes.
inline constexpr const char* kServerDidNotAnswer = "the sound server did not answer";

// The default: the PulseAudio-protocol host, else the ALSA host (the Pulse
// failure is dropped without a log line). When the server accepted the
// connection but did not answer in time, the ALSA host only stands in: the
// server is waited for in the background and replaces it once it answers.
std::unique_ptr<Host> make_default_host();

// Replaces how hosts are made (tests). Empties the slot, so the next use makes
// a host with the new factory; none restores the default.
void set_host_factory(HostFactory factory);

// Asks that the host be dropped at the end of the next listing or lookup.
void request_host_reset();

// Drops the host (waiting for the host lock at most kSoundServerDeadline;
// when it is held longer, the holder drops the host as it lets go); the next
// use makes a new one, trying the PulseAudio-protocol host first again.
void drop_host();

// Holds the host lock for one enumeration or device lookup; makes the host if
// the slot is empty, and puts a stand-in's successor in its place when it
// has one (Host::take_successor), clearing the reset flag. The lock is waited for at most `wait`: a lease that did
// not get it in time holds nothing (held() false) and must not be used. On
// destruction of a held lease, still under the lock, takes the reset flag and
// drops the host when it was set.
class HostLease {
 public:
  explicit HostLease(std::chrono::milliseconds wait = kSoundServerDeadline);
  ~HostLease();
  HostLease(const HostLease&) = delete;
  HostLease& operator=(const HostLease&) = delete;
  bool held() const { return host_ != nullptr; }
  Host& host() { return *host_; }

 private:
  Host* host_ = nullptr;
};

}  // namespace fenro::audio
