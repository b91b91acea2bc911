// The session's handle on its "fenro-phrases" thread (private to the session).
#pragma once

#include <thread>

#include "fenro-core/channel.h"
#include "fenro-core/session.h"

namespace fenro {

struct RecognitionSession::Worker {
  Sender<ChunkJob> jobs;
  std::thread thread;
  // Closes when the worker thread's body has returned.
  Receiver<char> ended;
};

}  // namespace fenro
