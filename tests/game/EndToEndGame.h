// Running the built game unattended for the end-to-end tests: in the test's folder with the run folder's assets
// linked beside it, under a key script and with screenshots of chosen frames, in a real window (SDL backend, sound
// on SDL's dummy driver). The screenshots are 8-bit RGB PNG files, read back here.
#pragma once

#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace endtoend {

inline const std::string kRunFolder = PINDRO_RUN_DIR;
inline const std::string kGame = PINDRO_EXE;

struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // 3 bytes a pixel, top-down
  const std::uint8_t* At(int x, int y) const { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
};

// Reads any PNG as 8-bit RGB (alpha composed on black, which the checks never look at).
inline bool ReadPicture(const std::string& path, Picture* picture) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return false;
  image.format = PNG_FORMAT_RGB;
  picture->rgb.resize(PNG_IMAGE_SIZE(image));
  png_color black{0, 0, 0};
  if (png_image_finish_read(&image, &black, picture->rgb.data(), 0, nullptr) == 0) return false;
  picture->width = static_cast<int>(image.width);
  picture->height = static_cast<int>(image.height);
  return true;
}

// Starts the game with a key script and screenshots ("<frame>:<file>;..."): its process, -1 when it could not start.
inline pid_t StartGameWith(const std::string& script, const std::string& shots) {
  std::ofstream("keys.txt") << script;
  auto link = [](const std::string& target, const char* name) {
    return symlink(target.c_str(), name) == 0 || errno == EEXIST;  // a second run finds the links there
  };
  if (!link(kRunFolder + "/file", "file") || !link(kRunFolder + "/SE", "SE")) {
    ADD_FAILURE() << "cannot link the assets: " << std::strerror(errno);
    return -1;
  }
  setenv("KELVO_KEY_SCRIPT", "keys.txt", 1);
  setenv("KELVO_SCREENSHOT", shots.c_str(), 1);
  setenv("KELVO_WINDOW_BACKEND", "sdl", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    execl(kGame.c_str(), kGame.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return child < 0 ? -1 : child;
}

// The exit status of a started game, -1 when it ended by a signal.
inline int WaitForGame(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) {
    ADD_FAILURE() << "the game ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return -1;
  }
  return WEXITSTATUS(status);
}

// Runs the game with a key script and screenshots ("<frame>:<file>;..."); the exit status, -1 when it could not
// run or ended by a signal.
inline int RunGameWith(const std::string& script, const std::string& shots) {
  const pid_t child = StartGameWith(script, shots);
  return child < 0 ? -1 : WaitForGame(child);
}

}  // namespace endtoend
