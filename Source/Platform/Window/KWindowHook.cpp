// The window backends' key script and screenshot hooks (see KWindowHook.h for the formats and what a frame is).
//
// State: what the two variables asked for, read once by a backend's Start, the number of frames presented so
// far and the window that presented last. Backends call in from their Present and Pump, possibly on different
// threads, so the state has its own lock. A screenshot is a copy of the picture handed to a writer thread of its
// own: encoding a PNG takes milliseconds, which would otherwise be spent inside the present that is being
// photographed (a start-up measured through its screenshots would count them as its own steps). The file's
// modification time is set to the moment the frame was presented, so that it dates the frame, not its writing.
//
// Dependencies: the window manager (window snapshots), the kernel's wall clock, libpng's simplified writer.
#include "Platform/Window/KWindowHook.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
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
  std::uint32_t frames = 0;
  K_HWND lastWindow = nullptr;  // the window that presented last: scripted keys go there
};

HookState& State() {
  static HookState* state = new HookState;
  return *state;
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

// One picture to write: where, what, and when it was presented (100 ns units since 1601, the wall clock's form).
struct ShotJob {
  std::string path;
  int width = 0, height = 0;
  std::shared_ptr<const std::vector<std::uint32_t>> pixels;  // shared by the paths of one frame
  std::uint32_t frame = 0;
  K_ULONGLONG presentedAt = 0;
};

// The writer thread, started by the first screenshot and kept for the process (it sleeps while nothing is asked).
// Flush waits until every job handed over so far is written; the process end flushes too.
struct ShotWriter {
  std::mutex lock;
  std::condition_variable wake, idle;
  std::deque<ShotJob> jobs;
  bool busy = false;  // a job taken from the queue is being written
  bool started = false;
};

ShotWriter& Writer() {
  static ShotWriter* writer = new ShotWriter;
  return *writer;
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
  std::string error;
  if (!KWindowHookWritePng(job.path, job.width, job.height, job.pixels->data(), &error)) {
    std::fprintf(stderr, "kelvo: %s: frame %u not saved to \"%s\": %s\n", kScreenshotVariable, job.frame,
                 Printable(job.path).c_str(), error.c_str());
    return;
  }
  DateFile(job.path, job.presentedAt);
}

void RunShotWriter() {
  ShotWriter& w = Writer();
  std::unique_lock<std::mutex> guard(w.lock);
  for (;;) {
    w.wake.wait(guard, [&] { return !w.jobs.empty(); });
    ShotJob job = std::move(w.jobs.front());
    w.jobs.pop_front();
    w.busy = true;
    guard.unlock();
    WriteShot(job);
    guard.lock();
    w.busy = false;
    if (w.jobs.empty()) w.idle.notify_all();
  }
}

void QueueShots(std::vector<ShotJob> jobs) {
  ShotWriter& w = Writer();
  std::lock_guard<std::mutex> guard(w.lock);
  if (!w.started) {
    w.started = true;
    std::thread(RunShotWriter).detach();
    std::atexit(KWindowHookFlushScreenshots);
  }
  for (ShotJob& job : jobs) w.jobs.push_back(std::move(job));
  w.wake.notify_one();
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
  HookState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.keys = std::move(keys);
  s.nextKey = 0;
  s.shots = std::move(shots);
  s.frames = 0;
  s.lastWindow = nullptr;
}

void KWindowHookStop() {
  KWindowHookFlushScreenshots();
  HookState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.keys.clear();
  s.nextKey = 0;
  s.shots.clear();
  s.frames = 0;
  s.lastWindow = nullptr;
}

void KWindowHookPresented(K_HWND window, int width, int height, const std::uint32_t* pixels) {
  KWindowInfo info;
  if (!KWindowQueryInfo(window, &info) || !info.visible || !info.topLevel) return;
  std::vector<std::string> paths;
  std::uint32_t frame;
  {
    HookState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.frames == UINT32_MAX) return;  // past any frame a script can name
    frame = ++s.frames;
    s.lastWindow = window;
    for (const KWindowHookShot& shot : s.shots)
      if (shot.frame == frame) paths.push_back(shot.path);
  }
  if (paths.empty()) return;
  const K_ULONGLONG presentedAt = KReadWallClockFileTime();
  std::shared_ptr<const std::vector<std::uint32_t>> copy;
  if (width > 0 && height > 0 && pixels != nullptr)
    copy = std::make_shared<const std::vector<std::uint32_t>>(
        pixels, pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  else
    copy = std::make_shared<const std::vector<std::uint32_t>>();  // refused by the writer as "no picture"
  std::vector<ShotJob> jobs;
  for (std::string& path : paths) jobs.push_back(ShotJob{std::move(path), width, height, copy, frame, presentedAt});
  QueueShots(std::move(jobs));
}

void KWindowHookFlushScreenshots() {
  ShotWriter& w = Writer();
  std::unique_lock<std::mutex> guard(w.lock);
  w.idle.wait(guard, [&] { return w.jobs.empty() && !w.busy; });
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
