#pragma once
#include <string_view>

namespace fenro {
// Names the calling thread. Linux keeps 15 bytes of a thread name, so the
// kernel gets the longest prefix that fits; logs keep the full name.
void set_current_thread_name(std::string_view name);
}  // namespace fenro
