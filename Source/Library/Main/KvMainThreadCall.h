// Hands a call from a loader thread to the main thread: the request's argument words and the main thread's result.
// Used by the wrappers that let loader threads reach the Direct3D device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "Library/Main/KvASyncLoad.h"

namespace mainthreadcall {

// Posts `function` with `args` from a loader thread and returns the main thread's result.
template <typename... Args>
int Post(int (*function)(MainThreadRequest*), Args... args) {
  MainThreadRequest request{};
  request.Function = function;
  const std::uintptr_t words[] = {static_cast<std::uintptr_t>(args)...};
  static_assert(sizeof...(Args) <= kMainThreadRequestWords, "too many arguments for a request");
  for (std::size_t i = 0; i < sizeof...(Args); ++i) request.Arguments[i] = words[i];
  return PostMainThreadRequest(&request);
}

template <typename T>
std::uintptr_t Word(T* p) {
  return reinterpret_cast<std::uintptr_t>(p);
}
template <typename T>
T* Pointer(std::uintptr_t w) {
  return reinterpret_cast<T*>(w);
}

// A wrapper's flag counts only off the main thread: on the main thread posting would wait for itself.
inline bool MustPost(int fromLoaderThread) { return fromLoaderThread != 0 && IsMainThread() == 0; }

// Runs `f` (no arguments, an integer result) on the main thread: at once there or without the flag, posted from a
// loader thread that sets it. The loader thread waits for the result, so `f` may hold references to its stack.
template <typename F>
int Run(int fromLoaderThread, F&& f) {
  using Body = std::remove_reference_t<F>;
  if (!MustPost(fromLoaderThread)) return static_cast<int>(f());
  MainThreadRequest request{};
  request.Function = [](MainThreadRequest* r) { return static_cast<int>((*reinterpret_cast<Body*>(r->Arguments[0]))()); };
  request.Arguments[0] = reinterpret_cast<std::uintptr_t>(&f);
  return PostMainThreadRequest(&request);
}

}  // namespace mainthreadcall
