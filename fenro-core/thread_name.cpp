#include "fenro-core/thread_name.h"

#include <pthread.h>

#include <string>

namespace fenro {
void set_current_thread_name(std::string_view name) {
  std::string kernel_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), kernel_name.c_str());
}
}  // namespace fenro
