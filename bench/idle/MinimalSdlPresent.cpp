// The smallest SDL program that does what an idle game must: a 640x480 32-bit frame that changes every frame (a
// moving band), uploaded to a streaming texture and rendered by the default renderer (or the one SDL_RENDER_DRIVER
// names), 60 frames a second paced by the clock. As the game does, its window covers the screen and the renderer
// scales the frame to it with the aspect kept; "window" as the second argument shows it in a 640x480 window
// instead, unscaled. Runs for the seconds given (default 30), or until the window is closed. The idle script
// measures its processor time beside the game's.
#include <SDL.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  constexpr int kW = 640, kH = 480;
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return 1;
  const bool windowed = argc > 2 && std::strcmp(argv[2], "window") == 0;
  SDL_Window* window = SDL_CreateWindow("minimal", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, kW, kH,
                                        windowed ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
  SDL_Renderer* renderer = window != nullptr ? SDL_CreateRenderer(window, -1, 0) : nullptr;
  if (renderer != nullptr) SDL_RenderSetLogicalSize(renderer, kW, kH);
  SDL_Texture* texture = renderer != nullptr ? SDL_CreateTexture(renderer, SDL_PIXELFORMAT_RGB888,
                                                                 SDL_TEXTUREACCESS_STREAMING, kW, kH)
                                             : nullptr;
  if (texture == nullptr) return 1;
  std::vector<std::uint32_t> frame(kW * kH);
  const Uint64 frequency = SDL_GetPerformanceFrequency(), start = SDL_GetPerformanceCounter();
  for (Uint64 n = 0; n < static_cast<Uint64>(seconds) * 60; ++n) {
    SDL_Event e;
    while (SDL_PollEvent(&e))
      if (e.type == SDL_QUIT) n = static_cast<Uint64>(seconds) * 60;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        frame[y * kW + x] = static_cast<std::uint32_t>((x + n) & 0xFF) << 16 | static_cast<std::uint32_t>(y & 0xFF);
    SDL_UpdateTexture(texture, nullptr, frame.data(), kW * 4);
    SDL_RenderClear(renderer);
    SDL_RenderCopy(renderer, texture, nullptr, nullptr);
    SDL_RenderPresent(renderer);
    // The next frame's moment on the 60 Hz clock.
    const Uint64 due = start + (n + 1) * frequency / 60, now = SDL_GetPerformanceCounter();
    if (due > now) SDL_Delay(static_cast<Uint32>((due - now) * 1000 / frequency));
  }
  SDL_DestroyTexture(texture);
  SDL_DestroyRenderer(renderer);
  SDL_DestroyWindow(window);
  SDL_Quit();
  return 0;
}
