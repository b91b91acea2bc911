// An xcb reply (or event) owned as xcb hands it over: freed with free().
#pragma once

#include <cstdlib>
#include <memory>

namespace fenro::linux {

template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

}  // namespace fenro::linux
