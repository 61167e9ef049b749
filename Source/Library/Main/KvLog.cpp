// The log: the text file "Log.txt" (code page 932, CR LF) in the log folder, every line stamped with the
// milliseconds since the log started and indented by one tab per open level, each entry mirrored to the debugger
// output. The file is opened, appended to and closed for every entry, so it is complete at every moment.
//
// A file that cannot be made or written loses entries, never the debugger output: each entry goes there first. The
// file takes an entry whole or not at all, and standard error hears once per start of the log that entries miss it.
//
// Depends on the millisecond clock (winmm's timeGetTime, or the performance counter without it) and local date, the
// allocator (for texts over 255 bytes), the platform's file calls and the C run-time's standard error.
// Options (KvDebugInternal.h, all off by default): no time stamp, log off, dated file name.
//
// Entries from several threads: one lock, held while an entry goes to the file and the debugger output, keeps each
// entry whole. It is never held while the log allocates or frees, so the allocator (which logs under its own
// lock) always takes its lock first.
#include "Library/Main/KvLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Library/Main/KvDebugInternal.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvString.h"
#include "Library/Main/KvThread.h"
#include "Library/Main/KvTimer.h"
#include "Platform/Kernel/KFile.h"
#include "Platform/Kernel/KKernel.h"
#include "Platform/Kernel/KText.h"

namespace {

constexpr int kDirectoryChars = 260;    // the log folder holds up to 260 characters
constexpr int kFileNameChars = 256;     // the file name holds up to 256 characters
constexpr int kFixedTextBytes = 256;    // texts of up to 255 bytes convert in a fixed buffer
constexpr int kFormatBytes = 1024;      // formatted entries, line end and NUL included
constexpr int kFormatWideChars = 1024;  // wide formatted entries, line end and NUL included

struct LogState {
  int NoTimeStamp;
  int LogOff;
  int StartTime;  // milliseconds, 31 bits
  char Directory[kDirectoryChars + 1];
  int DatedFileName;
  char FileName[kFileNameChars + 1];
  int IndentLevel;  // never below 0
  int MidLine;      // 1 when the last entry written did not end with a line feed
  int FailureToldOnce;  // 1 once standard error heard that the file takes no entries (until the log starts again)
  std::once_flag LockCreated;
  EngineLock Lock;
};

LogState logState;

class LogLock {
 public:
  LogLock() {
    std::call_once(logState.LockCreated, [] { InitializeLock(&logState.Lock); });
    EnterLock(&logState.Lock, __FILE__, __LINE__);
  }
  ~LogLock() { LeaveLock(&logState.Lock); }
  LogLock(const LogLock&) = delete;
  LogLock& operator=(const LogLock&) = delete;
};

// The directory, a backslash unless it already ends with one, and the file name. The last backslash must be a
// character of its own, not the trail byte of a double-byte character such as 0x83 0x5C. False when the path
// does not fit the buffer: the caller then loses its entry.
bool BuildLogPath(char* path, int size) {
  const char* directory = logState.Directory;
  int length = GetStringLength(directory);
  bool endsWithSeparator =
      length > 0 && directory[length - 1] == '\\' && ClassifyCharAtPosition(directory, length - 1, GetTextCharSet()) == 0;
  return FormatStringBounded(path, size, "%s%s%s", directory, endsWithSeparator ? "" : "\\", logState.FileName) == 0;
}

void BuildFileName() {
  if (logState.DatedFileName == 0) {
    CopyString(logState.FileName, "Log.txt");
    return;
  }
  DateTimeRecord now;
  ReadLocalDateTime(&now);
  FormatStringBounded(logState.FileName, sizeof logState.FileName, "Log%d_%d_%d_%d_%d_%d.txt", now.Year, now.Month,
                      now.Day, now.Hour, now.Minute, now.Second);
}

bool WriteWhole(K_HANDLE file, const char* bytes, int count) {
  K_DWORD written = 0;
  return K_WriteFile(file, bytes, static_cast<K_DWORD>(count), &written, nullptr) && written == static_cast<K_DWORD>(count);
}

// Ends the file at a position given in the two halves SetFilePointer takes.
void CutFileAt(K_HANDLE file, K_DWORD low, K_LONG high) {
  if (K_SetFilePointer(file, static_cast<K_LONG>(low), &high, K_FILE_BEGIN) == K_INVALID_SET_FILE_POINTER &&
      K_GetLastError() != K_ERROR_SUCCESS)
    return;
  K_SetEndOfFile(file);
}

enum class LogFileFailure { kCannotOpen, kCannotWrite };

// Standard error hears once, for each start of the log, that its file misses entries, so that a log is never lost
// without a word. `path` is the file, or NULL when the folder and the name make no path that fits.
void TellLogFileFailure(LogFileFailure failure, const char* path) {
  if (logState.FailureToldOnce != 0) return;
  logState.FailureToldOnce = 1;
  if (path == nullptr)
    std::fprintf(stderr, "kelvo: the path of the log file %s in %s is too long; its entries are lost\n",
                 logState.FileName, logState.Directory);
  else if (failure == LogFileFailure::kCannotOpen)
    std::fprintf(stderr, "kelvo: cannot create or open the log file %s; its entries are lost\n", path);
  else
    std::fprintf(stderr,
                 "kelvo: cannot write to the log file %s (is the disk full?); entries that do not fit are lost\n",
                 path);
}

// Bytes the text takes once its line feeds are converted: every LF up to the first one already preceded by a CR
// becomes CR LF (an LF at the very start always does); the rest is copied unchanged.
int ConvertedLength(const char* text) {
  int length = 0;
  for (int i = 0; text[i] != '\0'; ++i) {
    if (text[i] == '\n') {
      if (i > 0 && text[i - 1] == '\r') return length + GetStringLength(text + i);
      ++length;
    }
    ++length;
  }
  return length;
}

void ConvertLineEnds(const char* text, char* out) {
  int o = 0;
  for (int i = 0; text[i] != '\0'; ++i) {
    if (text[i] == '\n') {
      if (i > 0 && text[i - 1] == '\r') {
        CopyString(out + o, text + i);
        return;
      }
      out[o++] = '\r';
    }
    out[o++] = text[i];
  }
  out[o] = '\0';
}

// Appends one entry to the log file, whole or not at all: what a write that stops short (a full disk) left is cut
// off again, so that the file never ends inside a line or a double-byte character.
void AppendEntryToLogFile(const char* prefix, int prefixLength, const char* text, int textLength) {
  char path[K_MAX_PATH];
  if (!BuildLogPath(path, sizeof path)) {
    TellLogFileFailure(LogFileFailure::kCannotOpen, nullptr);
    return;
  }
  K_HANDLE file = K_CreateFileA(path, K_GENERIC_WRITE, 0, nullptr, K_OPEN_ALWAYS, K_FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == K_INVALID_HANDLE_VALUE) {
    TellLogFileFailure(LogFileFailure::kCannotOpen, path);
    return;
  }
  // The entry starts at the end of the file, a 64-bit position in the two halves SetFilePointer gives.
  K_LONG startHigh = 0;
  const K_DWORD startLow = K_SetFilePointer(file, 0, &startHigh, K_FILE_END);
  const bool atEnd = startLow != K_INVALID_SET_FILE_POINTER || K_GetLastError() == K_ERROR_SUCCESS;
  if (!atEnd || !WriteWhole(file, prefix, prefixLength) || !WriteWhole(file, text, textLength)) {
    if (atEnd) CutFileAt(file, startLow, startHigh);
    TellLogFileFailure(LogFileFailure::kCannotWrite, path);
  }
  K_CloseHandle(file);
}

// Writes the converted text, as one entry, under the log's lock: the debugger output gets it whatever becomes of
// the file.
void AppendToLogFile(const char* converted, int convertedLength) {
  LogLock lock;
  if (logState.LogOff != 0 || logState.Directory[0] == '\0') return;
  char prefix[16 + 64];
  int used = 0;
  if (logState.MidLine == 0) {
    // The stamp counts in 31 bits from the start, so it never jumps or turns negative when the clock wraps.
    if (logState.NoTimeStamp == 0) {
      const int elapsed = ElapsedMilliseconds(logState.StartTime, ReadMillisecondTimer());
      used = std::snprintf(prefix, sizeof prefix, "%d:", elapsed);
    }
    for (int i = 0; i < logState.IndentLevel && used < static_cast<int>(sizeof prefix) - 1; ++i) prefix[used++] = '\t';
  }
  prefix[used] = '\0';
  if (used > 0) K_OutputDebugStringA(prefix);
  K_OutputDebugStringA(converted);
  logState.MidLine = convertedLength > 0 && converted[convertedLength - 1] == '\n' ? 0 : 1;
  AppendEntryToLogFile(prefix, used, converted, convertedLength);
}

// Formats wide text the way the wide printf of the engine's platform does: %s and %c take wide text, %S and %C
// narrow (code page 932) text, numbers as in printf. At most `capacity` - 1 characters and a NUL.
class WideFormatter {
 public:
  WideFormatter(K_WCHAR* out, int capacity) : out_(out), capacity_(capacity) {}

  void Put(K_WCHAR c) {
    if (used_ < capacity_ - 1) out_[used_++] = c;
  }
  void PutNarrow(const char* text) {
    for (int i = 0; text[i] != '\0'; ++i) Put(static_cast<unsigned char>(text[i]));
  }
  void PutPadded(const K_WCHAR* text, int length, int width, bool left) {
    for (int i = length; !left && i < width; ++i) Put(u' ');
    for (int i = 0; i < length; ++i) Put(text[i]);
    for (int i = length; left && i < width; ++i) Put(u' ');
  }
  int Finish() {
    out_[used_] = 0;
    return used_;
  }

 private:
  K_WCHAR* out_;
  int capacity_;
  int used_ = 0;
};

int FormatWide(K_WCHAR* out, int capacity, const K_WCHAR* format, va_list arguments) {
  WideFormatter writer(out, capacity);
  for (const K_WCHAR* p = format; *p != 0; ++p) {
    if (*p != u'%') {
      writer.Put(*p);
      continue;
    }
    ++p;
    if (*p == u'%') {
      writer.Put(u'%');
      continue;
    }
    // The conversion is rebuilt as a narrow printf format, '*' replaced by its value, for the numbers.
    char narrowFormat[64];
    int s = 0;
    narrowFormat[s++] = '%';
    bool left = false;
    while (*p == u'-' || *p == u'+' || *p == u' ' || *p == u'#' || *p == u'0') {
      if (*p == u'-') left = true;
      if (s < 8) narrowFormat[s++] = static_cast<char>(*p);
      ++p;
    }
    int width = 0;
    if (*p == u'*') {
      width = va_arg(arguments, int);
      if (width < 0) {
        left = true;
        width = -width;
      }
      ++p;
    } else {
      while (*p >= u'0' && *p <= u'9') width = width * 10 + (*p++ - u'0');
    }
    if (width > 1000) width = 1000;
    int precision = -1;
    if (*p == u'.') {
      ++p;
      precision = 0;
      if (*p == u'*') {
        precision = va_arg(arguments, int);
        ++p;
      } else {
        while (*p >= u'0' && *p <= u'9') precision = precision * 10 + (*p++ - u'0');
      }
      if (precision > 1000) precision = 1000;
    }
    if (width > 0) s += std::snprintf(narrowFormat + s, sizeof narrowFormat - static_cast<std::size_t>(s), "%d", width);
    if (precision >= 0) s += std::snprintf(narrowFormat + s, sizeof narrowFormat - static_cast<std::size_t>(s), ".%d", precision);
    // Length: h, hh, l, ll, and the 64-bit I64.
    int longs = 0;
    bool shortText = false, longText = false;
    while (true) {
      if (*p == u'l') {
        ++longs;
        longText = true;
        ++p;
      } else if (*p == u'h') {
        shortText = true;
        ++p;
      } else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
        longs = 2;
        p += 3;
      } else {
        break;
      }
    }
    K_WCHAR conversion = *p;
    if (conversion == 0) break;
    char number[1100];
    switch (conversion) {
      case u'd':
      case u'i':
      case u'u':
      case u'x':
      case u'X':
      case u'o': {
        narrowFormat[s++] = 'l';
        narrowFormat[s++] = 'l';
        narrowFormat[s++] = static_cast<char>(conversion);
        narrowFormat[s] = '\0';
        bool isSigned = conversion == u'd' || conversion == u'i';
        long long value;
        if (longs >= 2) value = va_arg(arguments, long long);
        else if (longs == 1) value = isSigned ? va_arg(arguments, long) : static_cast<long long>(va_arg(arguments, unsigned long));
        else value = isSigned ? va_arg(arguments, int) : static_cast<long long>(va_arg(arguments, unsigned int));
        std::snprintf(number, sizeof number, narrowFormat, value);
        writer.PutNarrow(number);
        break;
      }
      case u'f':
      case u'F':
      case u'e':
      case u'E':
      case u'g':
      case u'G': {
        narrowFormat[s++] = static_cast<char>(conversion);
        narrowFormat[s] = '\0';
        std::snprintf(number, sizeof number, narrowFormat, va_arg(arguments, double));
        writer.PutNarrow(number);
        break;
      }
      case u'p': {
        std::snprintf(number, sizeof number, "%p", va_arg(arguments, void*));
        writer.PutNarrow(number);
        break;
      }
      case u'c':
      case u'C': {
        K_WCHAR c = static_cast<K_WCHAR>(va_arg(arguments, int));
        if ((conversion == u'C' || shortText) && !longText) {
          char narrow[2] = {static_cast<char>(c), 0};
          K_WCHAR wide[2];
          if (ConvertMultiByteToWide(932, narrow, wide, 2) != 2) wide[0] = u'?';
          c = wide[0];
        }
        writer.PutPadded(&c, 1, width, left);
        break;
      }
      case u's':
      case u'S': {
        bool narrow = (conversion == u'S' || shortText) && !longText;
        K_WCHAR converted[kFormatWideChars];
        const K_WCHAR* text;
        if (narrow) {
          const char* source = va_arg(arguments, const char*);
          if (source == nullptr) source = "(null)";
          // A text longer than the entry is cut before it is converted.
          char cut[kFormatWideChars];
          CopyStringBounded(cut, source, kFormatWideChars - 1);
          if (ConvertMultiByteToWide(932, cut, converted, kFormatWideChars) == 0) converted[0] = 0;
          text = converted;
        } else {
          text = va_arg(arguments, const K_WCHAR*);
          if (text == nullptr) text = u"(null)";
        }
        int length = 0;
        while (text[length] != 0 && (precision < 0 || length < precision) && length < kFormatWideChars) ++length;
        writer.PutPadded(text, length, width, left);
        break;
      }
      default:
        // An unknown conversion is written as it stands.
        writer.Put(u'%');
        writer.Put(conversion);
        break;
    }
  }
  return writer.Finish();
}

}  // namespace

namespace {

// The start of the entries: name, indent, line and clock.
void StartLogEntries() {
  LogLock lock;
  if (logState.LogOff == 0) BuildFileName();
  logState.IndentLevel = 0;
  logState.MidLine = 0;
  logState.StartTime = ReadMillisecondTimer();
}

}  // namespace

int InitializeLog() {
  CreateLogFile();
  StartLogEntries();
  return 0;
}

int ContinueLog() {
  {
    LogLock lock;
    logState.FailureToldOnce = 0;
  }
  StartLogEntries();
  return 0;
}

int CreateLogFile() {
  LogLock lock;
  logState.FailureToldOnce = 0;
  if (logState.LogOff != 0) return 0;
  BuildFileName();
  // Without a folder the path would name the root of the drive.
  if (logState.Directory[0] == '\0') return 0;
  char path[K_MAX_PATH];
  if (!BuildLogPath(path, sizeof path)) {
    TellLogFileFailure(LogFileFailure::kCannotOpen, nullptr);
    return 0;
  }
  K_DeleteFileA(path);
  K_HANDLE file = K_CreateFileA(path, K_GENERIC_WRITE, 0, nullptr, K_CREATE_NEW, K_FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != K_INVALID_HANDLE_VALUE)
    K_CloseHandle(file);
  else
    TellLogFileFailure(LogFileFailure::kCannotOpen, path);
  return 0;
}

int WriteLogText(const char* text) {
  if (text == nullptr) return -1;
  int length = GetStringLength(text);
  int convertedLength = ConvertedLength(text);
  char fixed[kFixedTextBytes];
  char* converted = fixed;
  if (length > kFixedTextBytes - 1 || convertedLength > kFixedTextBytes - 1) {
    converted = static_cast<char*>(AllocateMemory(convertedLength + 1, nullptr, -1));
    if (converted == nullptr) return -1;
  }
  ConvertLineEnds(text, converted);
  AppendToLogFile(converted, convertedLength);
  if (converted != fixed) FreeMemory(converted);
  return -1;
}

int ForwardLogText(const char* text) { return WriteLogText(text); }

int WriteLogFormat(const char* format, ...) {
  char buffer[kFormatBytes];
  va_list arguments;
  va_start(arguments, format);
  // Room is kept for the line end: a text that does not fit is cut and still ends its line.
  FormatStringArgListBounded(buffer, kFormatBytes - 1, format, arguments);
  va_end(arguments);
  AppendString(buffer, "\n");
  return WriteLogText(buffer);
}

int WriteLogFormatWide(const K_WCHAR* format, ...) {
  K_WCHAR wide[kFormatWideChars];
  va_list arguments;
  va_start(arguments, format);
  int length = FormatWide(wide, kFormatWideChars - 1, format, arguments);
  va_end(arguments);
  wide[length] = u'\n';
  wide[length + 1] = 0;
  // Each wide character takes at most two bytes in code page 932, so the conversion always fits.
  char text[2 * kFormatWideChars];
  if (ConvertWideToMultiByte(932, wide, text, sizeof text) == 0) return -1;
  return WriteLogText(text);
}

int SetLogDirectory(const char* directory) {
  if (GetStringLength(directory) > kDirectoryChars) return -1;
  LogLock lock;
  CopyString(logState.Directory, directory);
  return 0;
}

const char* GetLogDirectory() { return logState.Directory; }

int IncreaseLogIndent() {
  LogLock lock;
  ++logState.IndentLevel;
  return 0;
}

int DecreaseLogIndent() {
  LogLock lock;
  if (logState.IndentLevel > 0) --logState.IndentLevel;
  return 0;
}

int SetLogNoTimeStamp(int on) {
  LogLock lock;
  logState.NoTimeStamp = on;
  return 0;
}

int SetLogOff(int on) {
  LogLock lock;
  logState.LogOff = on;
  return 0;
}

int SetLogDatedFileName(int on) {
  LogLock lock;
  logState.DatedFileName = on;
  return 0;
}
