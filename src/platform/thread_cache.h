// A per-thread object made on first use, for caches too costly to set up per call (compressors,
// codec handles, scratch buffers).
#pragma once

#include <utility>

namespace ovelis::platform {

// Each call site (each `make`) has its own object. Linux destroys it when the thread ends. The
// Windows build leaves it to the end of the process: there (mingw's emulated thread-local storage)
// a thread_local's destructor could run after its storage was freed, which corrupted the heap
// whenever a thread that had used one ended.
template <class T, class Make>
T& ThreadCache(Make make) {
#ifdef _WIN32
  thread_local T* obj = nullptr;
  if (!obj) obj = new T(make());
  return *obj;
#else
  thread_local T obj(make());
  return obj;
#endif
}

}  // namespace ovelis::platform
