// The reference side of the windowed ride benchmark, in a process of its own: SDL2's renderer (SDL_RENDER_DRIVER,
// opengl unless the caller names another: Mesa's llvmpipe under Xvfb) drawing the ride frame of SdlRideFrame.h into a
// 640x480 window of its own, vertical sync off. The benchmark drives it over a pipe so that the two sides still
// alternate: it reads a frame count and a RideFrameState from standard input, draws and presents that many frames of
// the state, and writes back the wall time they took in seconds (a double); a count of 0 or the pipe's end stops it.
// On start it writes one line: the renderer's name, or "failed".
// Usage: ride_gl_reference <the run folder's "file" folder>
#include <SDL.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../BenchTurns.h"
#include "SdlRideFrame.h"

namespace {

bool ReadAll(void* data, std::size_t size) {
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(STDIN_FILENO, at, size);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAll(const void* data, std::size_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(STDOUT_FILENO, at, size);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  setenv("SDL_RENDER_DRIVER", "opengl", 0);
  SDL_SetHint(SDL_HINT_RENDER_VSYNC, "0");
  std::string name = "failed";
  SDL_Window* window = nullptr;
  if (SDL_Init(SDL_INIT_VIDEO) == 0)
    window = SDL_CreateWindow("ride reference", 0, 0, sdl_ride::kW, sdl_ride::kH, SDL_WINDOW_SHOWN);
  int status = 1;
  if (window != nullptr) {
    sdl_ride::SdlRideFrame frame(argv[1], window);
    SDL_RendererInfo info{};
    if (frame.ok && SDL_GetRendererInfo(frame.renderer, &info) == 0) name = info.name;
    const std::string line = name + "\n";
    if (WriteAll(line.data(), line.size()) && frame.ok) {
      status = 0;
      std::uint32_t count = 0;
      sdl_ride::RideFrameState state;
      while (ReadAll(&count, sizeof count) && count > 0 && ReadAll(&state, sizeof state)) {
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
        }
        const double t0 = benchturns::Seconds();
        for (std::uint32_t i = 0; i < count; ++i) frame.Frame(state);
        const double seconds = benchturns::Seconds() - t0;
        if (!WriteAll(&seconds, sizeof seconds)) break;
      }
    }
  } else {
    const std::string line = name + "\n";
    WriteAll(line.data(), line.size());
  }
  if (window != nullptr) SDL_DestroyWindow(window);
  SDL_Quit();
  return status;
}
