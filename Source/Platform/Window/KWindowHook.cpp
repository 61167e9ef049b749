// The window backends' key script and screenshot hooks (see KWindowHook.h for the formats and what a frame is).
//
// State: what the two variables asked for, read once by a backend's Start, the number of frames presented so
// far and the window that presented last. Backends call in from their Present and Pump, possibly on different
// threads, so the state has its own lock. A screenshot is a copy of the picture handed to a writer thread of its
// own: encoding a PNG takes milliseconds, which would otherwise be spent inside the present that is being
// photographed (a start-up measured through its screenshots would count them as its own steps). For the same reason
// the copy goes into memory made ready beforehand (see ShotWriter). The file's modification time is set to the
// moment the frame was presented, so that it dates the frame, not its writing.
//
// Dependencies: the window manager (window snapshots), the kernel's wall clock, libpng's simplified writer.
#include "Platform/Window/KWindowHook.h"

#include <fcntl.h>
#include <png.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <new>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "Platform/Kernel/KKernelInternal.h"

namespace {

constexpr const char* kKeyScriptVariable = "KELVO_KEY_SCRIPT";
constexpr const char* kScreenshotVariable = "KELVO_SCREENSHOT";

struct HookState {
  std::mutex lock;
  std::vector<KWindowHookKey> keys;  // in file order
  std::size_t nextKey = 0;           // keys before it have been delivered
  std::vector<KWindowHookShot> shots;
  std::vector<std::uint32_t> shotFrames;  // the frames of `shots`, ascending, each once
  std::uint32_t frames = 0;
  K_HWND lastWindow = nullptr;  // the window that presented last: scripted keys go there
};

HookState& State() {
  static HookState* state = new HookState;
  return *state;
}

// The frames asked for after `frame`. Called with the state's lock held.
std::size_t FramesAskedAfter(const HookState& s, std::uint32_t frame) {
  return static_cast<std::size_t>(s.shotFrames.end() -
                                  std::upper_bound(s.shotFrames.begin(), s.shotFrames.end(), frame));
}


struct NamedKey {
  const char* name;
  K_BYTE key;
};

constexpr NamedKey kNamedKeys[] = {
    {"RETURN", K_VK_RETURN},    {"SPACE", K_VK_SPACE},       {"ESCAPE", K_VK_ESCAPE},   {"TAB", K_VK_TAB},
    {"BACK", K_VK_BACK},        {"LEFT", K_VK_LEFT},         {"RIGHT", K_VK_RIGHT},     {"UP", K_VK_UP},
    {"DOWN", K_VK_DOWN},        {"INSERT", K_VK_INSERT},     {"DELETE", K_VK_DELETE},   {"HOME", K_VK_HOME},
    {"END", K_VK_END},          {"PRIOR", K_VK_PRIOR},       {"NEXT", K_VK_NEXT},       {"LSHIFT", K_VK_LSHIFT},
    {"RSHIFT", K_VK_RSHIFT},    {"LCONTROL", K_VK_LCONTROL}, {"RCONTROL", K_VK_RCONTROL}, {"LMENU", K_VK_LMENU},
    {"RMENU", K_VK_RMENU},      {"F1", K_VK_F1},             {"F2", K_VK_F1 + 1},       {"F3", K_VK_F1 + 2},
    {"F4", K_VK_F1 + 3},        {"F5", K_VK_F1 + 4},         {"F6", K_VK_F1 + 5},       {"F7", K_VK_F1 + 6},
    {"F8", K_VK_F1 + 7},        {"F9", K_VK_F1 + 8},         {"F10", K_VK_F1 + 9},      {"F11", K_VK_F1 + 10},
    {"F12", K_VK_F1 + 11},
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Shortens outside text for a message and keeps control bytes out of the terminal.
std::string Printable(const std::string& text) {
  constexpr std::size_t kShown = 40;
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < kShown; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  if (text.size() > kShown) out += "...";
  return out;
}

// A frame number: decimal digits only, 1 to kWindowHookMaxFrame. Digits are accumulated only while the value
// stays within the limit, so no length of input can overflow it.
bool ParseFrame(const std::string& word, std::uint32_t* frame) {
  if (word.empty()) return false;
  std::uint32_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    std::uint32_t digit = static_cast<std::uint32_t>(c - '0');
    if (value > (kWindowHookMaxFrame - digit) / 10) return false;
    value = value * 10 + digit;
  }
  if (value == 0) return false;
  *frame = value;
  return true;
}

std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

std::string LineMessage(std::size_t lineNumber, const std::string& reason) {
  return std::string(kKeyScriptVariable) + " line " + std::to_string(lineNumber) + ": " + reason + ", line ignored";
}

// Reads the whole script file, at most kWindowHookMaxScriptBytes; false with a message otherwise.
bool ReadScriptFile(const char* path, std::string* text, std::string* message) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    *message = std::string(kKeyScriptVariable) + ": cannot open \"" + Printable(path) + "\": " + std::strerror(errno);
    return false;
  }
  text->clear();
  char buffer[4096];
  std::size_t got;
  bool tooLong = false;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    if (got > kWindowHookMaxScriptBytes - text->size()) {
      tooLong = true;
      break;
    }
    text->append(buffer, got);
  }
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (tooLong) {
    *message = std::string(kKeyScriptVariable) + ": \"" + Printable(path) + "\" is longer than " +
               std::to_string(kWindowHookMaxScriptBytes) + " bytes, script ignored";
    return false;
  }
  if (failed) {
    *message = std::string(kKeyScriptVariable) + ": cannot read \"" + Printable(path) + "\"";
    return false;
  }
  return true;
}

void Report(const std::vector<std::string>& messages) {
  for (const std::string& m : messages) std::fprintf(stderr, "kelvo: %s\n", m.c_str());
}

}  // namespace

const std::vector<std::string>& KWindowHookKeyNames() {
  static const std::vector<std::string>* names = [] {
    auto* list = new std::vector<std::string>;
    for (const NamedKey& k : kNamedKeys) list->push_back(k.name);
    return list;
  }();
  return *names;
}

K_BYTE KWindowHookKeyFromName(const std::string& name) {
  std::string upper;
  for (char c : name) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (upper.size() == 1 && ((upper[0] >= 'A' && upper[0] <= 'Z') || (upper[0] >= '0' && upper[0] <= '9')))
    return static_cast<K_BYTE>(upper[0]);
  for (const NamedKey& k : kNamedKeys)
    if (upper == k.name) return k.key;
  return 0;
}

std::vector<KWindowHookKey> KWindowHookParseKeyScript(const std::string& text, std::vector<std::string>* messages) {
  std::vector<KWindowHookKey> keys;
  std::size_t lineNumber = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNumber;
    if (line.size() > kWindowHookMaxLineBytes) {
      messages->push_back(LineMessage(lineNumber, "longer than " + std::to_string(kWindowHookMaxLineBytes) + " bytes"));
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t comment = line.find('#');
    if (comment != std::string::npos) line.resize(comment);
    std::vector<std::string> words = SplitWords(line);
    if (words.empty()) continue;
    if (words.size() != 3) {
      messages->push_back(LineMessage(lineNumber, "expected \"<frame> <down|up> <key>\", got \"" + Printable(line) + "\""));
      continue;
    }
    KWindowHookKey key;
    if (!ParseFrame(words[0], &key.frame)) {
      messages->push_back(LineMessage(lineNumber, "frame \"" + Printable(words[0]) + "\" is not a number from 1 to " +
                                                      std::to_string(kWindowHookMaxFrame)));
      continue;
    }
    if (words[1] == "down" || words[1] == "up") {
      key.down = words[1] == "down";
    } else {
      messages->push_back(LineMessage(lineNumber, "\"" + Printable(words[1]) + "\" is neither down nor up"));
      continue;
    }
    key.virtualKey = KWindowHookKeyFromName(words[2]);
    if (key.virtualKey == 0) {
      messages->push_back(LineMessage(lineNumber, "unknown key \"" + Printable(words[2]) + "\""));
      continue;
    }
    keys.push_back(key);
  }
  return keys;
}

std::vector<KWindowHookShot> KWindowHookParseScreenshots(const std::string& value,
                                                         std::vector<std::string>* messages) {
  std::vector<KWindowHookShot> shots;
  std::size_t pos = 0;
  std::size_t entryNumber = 0;
  while (pos <= value.size()) {
    std::size_t end = value.find(';', pos);
    if (end == std::string::npos) end = value.size();
    std::string entry = value.substr(pos, end - pos);
    pos = end + 1;
    ++entryNumber;
    if (entry.empty()) continue;  // a trailing or doubled ';'
    std::size_t colon = entry.find(':');
    KWindowHookShot shot;
    auto refuse = [&](const std::string& reason) {
      messages->push_back(std::string(kScreenshotVariable) + " entry " + std::to_string(entryNumber) + " \"" +
                          Printable(entry) + "\": " + reason + ", entry ignored");
    };
    if (colon == std::string::npos) {
      refuse("expected \"<frame>:<path>\"");
      continue;
    }
    if (!ParseFrame(entry.substr(0, colon), &shot.frame)) {
      refuse("the frame is not a number from 1 to " + std::to_string(kWindowHookMaxFrame));
      continue;
    }
    shot.path = entry.substr(colon + 1);
    if (shot.path.empty()) {
      refuse("no path");
      continue;
    }
    shots.push_back(std::move(shot));
  }
  return shots;
}
namespace {

// One presented frame to write to the paths asked for it: what, and when it was presented (100 ns units since
// 1601, the wall clock's form).
struct ShotJob {
  std::vector<std::string> paths;  // in the variable's order
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;  // the frame's copy; empty when the present had no picture
  std::uint32_t frame = 0;
  K_ULONGLONG presentedAt = 0;
};

// The writer thread, started by the hook's start when screenshots are asked for (else by the first screenshot) and
// kept for the process (it sleeps while nothing is asked).
// It also keeps the memory the copies are made into. Memory allocated for a copy on the spot would be faulted in
// page by page by the presenting thread as it copies (300 pages for 640x480, most of a millisecond per frame), so a
// copy goes into a spare of the frame's size when there is one: the copy of a frame whose files are written, handed
// back, or one allocated and touched by this thread beside the presents. Spares have the size of the last frame
// copied (a frame of another size is copied into memory of its own) and their number follows the frames still asked
// for: never more than those, nor than kWindowHookMaxSpares; all are freed by a reset.
// Flush waits until every job handed over so far is written and the spares are settled; the process end flushes.
struct ShotWriter {
  std::mutex lock;
  std::condition_variable wake, idle;
  std::deque<ShotJob> jobs;
  bool busy = false;  // working outside the lock: writing a job, making or freeing spares
  bool started = false;
  std::vector<std::vector<std::uint32_t>> spares;  // ready for the next copies
  std::size_t spareSize = 0;                       // the pixels of the spares wanted: the last frame copied
  std::size_t sparesWanted = 0;
};

ShotWriter& Writer() {
  static ShotWriter* writer = new ShotWriter;
  return *writer;
}

// Spares of another size than the one wanted, or more than wanted, are to be freed.
bool HasUnwantedSpares(const ShotWriter& w) {
  return w.spares.size() > w.sparesWanted ||
         std::any_of(w.spares.begin(), w.spares.end(), [&](const auto& s) { return s.size() != w.spareSize; });
}

bool SparesSettled(const ShotWriter& w) { return w.spares.size() == w.sparesWanted && !HasUnwantedSpares(w); }

// Frees memory outside the writer's lock: handing back 1 MB and more to the system may take a while, and the
// presenting thread takes the lock.
template <typename T>
void FreeUnlocked(ShotWriter& w, std::unique_lock<std::mutex>& guard, T memory) {
  w.busy = true;
  guard.unlock();
  T().swap(memory);
  guard.lock();
  w.busy = false;
}

// A spare of `pixels` pixels with every page touched (zeroed), so that a copy into it faults nothing in; empty when
// the memory cannot be had.
std::vector<std::uint32_t> MakeSpare(std::size_t pixels) {
  try {
    return std::vector<std::uint32_t>(pixels);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

// The file's access and modification times become the frame's presentation time.
void DateFile(const std::string& path, K_ULONGLONG fileTime) {
  constexpr K_ULONGLONG kUnixEpoch = 116444736000000000ULL, kPerSecond = 10000000;
  if (fileTime < kUnixEpoch) return;
  const K_ULONGLONG since = fileTime - kUnixEpoch;
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(since / kPerSecond);
  times[0].tv_nsec = static_cast<long>(since % kPerSecond * 100);
  times[1] = times[0];
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

void WriteShot(const ShotJob& job) {
  const std::uint32_t* pixels = job.pixels.empty() ? nullptr : job.pixels.data();
  for (const std::string& path : job.paths) {
    std::string error;
    if (!KWindowHookWritePng(path, job.width, job.height, pixels, &error)) {
      std::fprintf(stderr, "kelvo: %s: frame %u not saved to \"%s\": %s\n", kScreenshotVariable, job.frame,
                   Printable(path).c_str(), error.c_str());
      continue;
    }
    DateFile(path, job.presentedAt);
  }
}

// Spares come first: the next present may want one soon, while the files have no deadline but the flush.
void RunShotWriter() {
  ShotWriter& w = Writer();
  std::unique_lock<std::mutex> guard(w.lock);
  for (;;) {
    w.wake.wait(guard, [&] { return !w.jobs.empty() || !SparesSettled(w); });
    if (HasUnwantedSpares(w)) {
      std::vector<std::vector<std::uint32_t>> kept, unwanted;
      for (auto& spare : w.spares)
        (spare.size() == w.spareSize && kept.size() < w.sparesWanted ? kept : unwanted).push_back(std::move(spare));
      w.spares = std::move(kept);
      FreeUnlocked(w, guard, std::move(unwanted));
    } else if (w.spares.size() < w.sparesWanted) {
      const std::size_t size = w.spareSize;
      w.busy = true;
      guard.unlock();
      std::vector<std::uint32_t> spare = MakeSpare(size);
      guard.lock();
      w.busy = false;
      if (spare.empty()) w.sparesWanted = w.spares.size();  // no memory to spare: the copies allocate their own
      else if (size == w.spareSize && w.spares.size() < w.sparesWanted) w.spares.push_back(std::move(spare));
      else FreeUnlocked(w, guard, std::move(spare));  // the frames moved on meanwhile
    } else {
      ShotJob job = std::move(w.jobs.front());
      w.jobs.pop_front();
      w.busy = true;
      guard.unlock();
      WriteShot(job);
      guard.lock();
      w.busy = false;
      // Only now, with every file of the frame written, may its copy take another frame.
      if (!job.pixels.empty() && job.pixels.size() == w.spareSize && w.spares.size() < w.sparesWanted)
        w.spares.push_back(std::move(job.pixels));
      else FreeUnlocked(w, guard, std::move(job.pixels));
    }
    if (w.jobs.empty() && !w.busy && SparesSettled(w)) w.idle.notify_all();
  }
}

// A copy into memory of its own (the first frame, or one of another size than the spares): its pages are asked of the
// system in one call where the system can, which costs less than faulting them in one by one as the copy runs.
std::vector<std::uint32_t> CopyIntoNewMemory(const std::uint32_t* pixels, std::size_t count) {
  std::vector<std::uint32_t> copy;
  copy.reserve(count);
#ifdef MADV_POPULATE_WRITE
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(copy.data()) + page - 1) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(copy.data() + count) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);  // a hint only
#endif
  copy.assign(pixels, pixels + count);
  return copy;
}

// Copies a frame of `pixels` pixels (none: no picture) into a spare of its size when one is ready, else into memory
// of its own, and tells the writer what to keep ready for the `framesLeft` frames still asked for after it.
std::vector<std::uint32_t> CopyFrame(const std::uint32_t* pixels, std::size_t count, std::size_t framesLeft) {
  ShotWriter& w = Writer();
  std::vector<std::uint32_t> copy;
  {
    std::lock_guard<std::mutex> guard(w.lock);
    if (count != 0) {
      w.spareSize = count;
      auto spare = std::find_if(w.spares.rbegin(), w.spares.rend(), [&](const auto& s) { return s.size() == count; });
      if (spare != w.spares.rend()) {
        copy = std::move(*spare);
        w.spares.erase(std::next(spare).base());
      }
    }
    w.sparesWanted = w.spareSize == 0 ? 0 : std::min(framesLeft, kWindowHookMaxSpares);
    if (w.started && !SparesSettled(w)) w.wake.notify_one();
  }
  if (count == 0) return copy;
  if (copy.empty()) return CopyIntoNewMemory(pixels, count);
  std::memcpy(copy.data(), pixels, count * sizeof(std::uint32_t));
  return copy;
}

void StartShotWriter(ShotWriter& w) {
  if (w.started) return;
  w.started = true;
  std::thread(RunShotWriter).detach();
  std::atexit(KWindowHookFlushScreenshots);
}

void QueueShot(ShotJob job) {
  ShotWriter& w = Writer();
  std::lock_guard<std::mutex> guard(w.lock);
  StartShotWriter(w);
  w.jobs.push_back(std::move(job));
  w.wake.notify_one();
}

// Forgets what the spares were for and frees them (a reset of the hook), outside the lock. With screenshots asked
// for, the writer is started now rather than by the first of them, whose present would wait for it.
void ResetShotWriter(bool shotsAsked) {
  ShotWriter& w = Writer();
  std::vector<std::vector<std::uint32_t>> spares;
  {
    std::lock_guard<std::mutex> guard(w.lock);
    if (shotsAsked) StartShotWriter(w);
    spares = std::move(w.spares);
    w.spares.clear();
    w.spareSize = 0;
    w.sparesWanted = 0;
  }
}

}  // namespace

bool KWindowHookWritePng(const std::string& path, int width, int height, const std::uint32_t* pixels,
                         std::string* error) {
  if (width <= 0 || height <= 0 || pixels == nullptr) {
    *error = "no picture";
    return false;
  }
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  for (std::size_t i = 0, n = static_cast<std::size_t>(width) * height; i < n; ++i) {
    rgb[3 * i] = static_cast<std::uint8_t>(pixels[i] >> 16);
    rgb[3 * i + 1] = static_cast<std::uint8_t>(pixels[i] >> 8);
    rgb[3 * i + 2] = static_cast<std::uint8_t>(pixels[i]);
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGB;
  if (png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), width * 3, nullptr) == 0) {
    *error = image.message[0] != '\0' ? image.message : "cannot be written";
    png_image_free(&image);
    return false;
  }
  return true;
}

void KWindowHookStart() {
  std::vector<std::string> messages;
  std::vector<KWindowHookKey> keys;
  std::vector<KWindowHookShot> shots;
  const char* scriptPath = std::getenv(kKeyScriptVariable);
  if (scriptPath != nullptr && scriptPath[0] != '\0') {
    std::string text, message;
    if (ReadScriptFile(scriptPath, &text, &message)) keys = KWindowHookParseKeyScript(text, &messages);
    else messages.push_back(message);
  }
  const char* shotValue = std::getenv(kScreenshotVariable);
  if (shotValue != nullptr) shots = KWindowHookParseScreenshots(shotValue, &messages);
  Report(messages);
  std::vector<std::uint32_t> shotFrames;
  for (const KWindowHookShot& shot : shots) shotFrames.push_back(shot.frame);
  std::sort(shotFrames.begin(), shotFrames.end());
  shotFrames.erase(std::unique(shotFrames.begin(), shotFrames.end()), shotFrames.end());
  ResetShotWriter(!shots.empty());
  HookState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.keys = std::move(keys);
  s.nextKey = 0;
  s.shots = std::move(shots);
  s.shotFrames = std::move(shotFrames);
  s.frames = 0;
  s.lastWindow = nullptr;
}

void KWindowHookStop() {
  KWindowHookFlushScreenshots();
  ResetShotWriter(false);
  HookState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.keys.clear();
  s.nextKey = 0;
  s.shots.clear();
  s.shotFrames.clear();
  s.frames = 0;
  s.lastWindow = nullptr;
}

void KWindowHookPresented(K_HWND window, int width, int height, const std::uint32_t* pixels) {
  KWindowInfo info;
  if (!KWindowQueryInfo(window, &info) || !info.visible || !info.topLevel) return;
  std::vector<std::string> paths;
  std::uint32_t frame;
  std::size_t framesLeft;
  {
    HookState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.frames == UINT32_MAX) return;  // past any frame a script can name
    frame = ++s.frames;
    s.lastWindow = window;
    for (const KWindowHookShot& shot : s.shots)
      if (shot.frame == frame) paths.push_back(shot.path);
    framesLeft = FramesAskedAfter(s, frame);
  }
  if (paths.empty()) return;
  const K_ULONGLONG presentedAt = KReadWallClockFileTime();
  const std::size_t count = width > 0 && height > 0 && pixels != nullptr
                                ? static_cast<std::size_t>(width) * static_cast<std::size_t>(height)
                                : 0;  // refused by the writer as "no picture"
  QueueShot(ShotJob{std::move(paths), width, height, CopyFrame(pixels, count, framesLeft), frame, presentedAt});
}

void KWindowHookExpectFrames(int width, int height) {
  if (width <= 0 || height <= 0) return;
  std::size_t framesLeft;
  {
    HookState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    framesLeft = FramesAskedAfter(s, s.frames);
  }
  ShotWriter& w = Writer();
  std::lock_guard<std::mutex> guard(w.lock);
  // Only before the first copy: from then on the frames themselves say what the spares are for.
  if (!w.started || w.spareSize != 0 || framesLeft == 0) return;
  w.spareSize = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  w.sparesWanted = std::min(framesLeft, kWindowHookMaxSpares);
  w.wake.notify_one();
}

void KWindowHookFlushScreenshots() {
  ShotWriter& w = Writer();
  std::unique_lock<std::mutex> guard(w.lock);
  w.idle.wait(guard, [&] { return w.jobs.empty() && !w.busy && SparesSettled(w); });
}

std::size_t KWindowHookSpareBytes() {
  ShotWriter& w = Writer();
  std::lock_guard<std::mutex> guard(w.lock);
  std::size_t bytes = 0;
  for (const auto& spare : w.spares) bytes += spare.size() * sizeof(std::uint32_t);
  return bytes;
}

void KWindowHookTakeDueKeys(K_DWORD threadId, std::vector<KWindowEvent>* out) {
  HookState& s = State();
  K_HWND window;
  std::size_t first, last;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    window = s.lastWindow;
    first = s.nextKey;
    last = first;
    while (last < s.keys.size() && s.keys[last].frame <= s.frames) ++last;
  }
  if (first == last) return;
  // Only the thread that owns the window delivers its keys; others leave them waiting.
  KWindowInfo info;
  if (window == nullptr || !KWindowQueryInfo(window, &info) || info.threadId != threadId) return;
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.nextKey != first) return;  // another pump of the same thread took them meanwhile
  for (std::size_t i = first; i < last && i < s.keys.size(); ++i) {
    KWindowEvent e;
    e.kind = KWindowEvent::Kind::Key;
    e.window = window;
    e.virtualKey = s.keys[i].virtualKey;
    e.down = s.keys[i].down;
    out->push_back(e);
  }
  s.nextKey = last;
}

std::uint32_t KWindowHookFrameCount() {
  HookState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.frames;
}
