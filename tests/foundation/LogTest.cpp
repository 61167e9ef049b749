// The log, compared byte for byte: CR LF conversion, stamps and tabs at line starts, continuation, the file's
// folder and name, silence without winmm, long texts, several threads, and files that cannot be made or written.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Library/Main/KvMemory.h"
#include "LogFixture.h"

namespace {

class LogTest : public LogFixture {};

// Files of this process grow to at most `bytes` while it lives: a write past that fails as on a full disk, also for
// root. The signal such a write raises is ignored, so that the write call fails instead.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previousHandler_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    signal(SIGXFSZ, previousHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = SIG_DFL;
};

// Standard error caught in a pipe while it lives: a file would be held to a file size limit too. The pipe's write
// end never blocks, so that a full pipe loses text instead of stopping the test.
class StandardErrorPipe {
 public:
  StandardErrorPipe() {
    std::fflush(stderr);
    EXPECT_EQ(0, pipe(ends_));
    fcntl(ends_[1], F_SETFL, O_NONBLOCK);
    saved_ = dup(2);
    dup2(ends_[1], 2);
  }
  ~StandardErrorPipe() { Finish(); }
  StandardErrorPipe(const StandardErrorPipe&) = delete;
  StandardErrorPipe& operator=(const StandardErrorPipe&) = delete;

  // Everything written meanwhile; standard error is itself again.
  std::string Finish() {
    if (saved_ < 0) return text_;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    close(ends_[1]);
    char buffer[4096];
    for (ssize_t n; (n = read(ends_[0], buffer, sizeof buffer)) > 0;) text_.append(buffer, static_cast<std::size_t>(n));
    close(ends_[0]);
    return text_;
  }

 private:
  int ends_[2] = {-1, -1};
  int saved_ = -1;
  std::string text_;
};

int CountOccurrences(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

}  // namespace

TEST_F(LogTest, LineEndsBecomeCrLfUpToTheFirstExistingOne) {
  SetLogNoTimeStamp(1);
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::string expected;
  };
  const Case cases[] = {
      {"two bare lines", {"a\nb\n"}, "a\r\nb\r\n"},
      {"first line already CR LF", {"a\r\nb\n"}, "a\r\nb\n"},
      {"CR LF in the middle", {"a\nb\r\nc\nd\n"}, "a\r\nb\r\nc\nd\n"},
      {"leading LF always converted", {"\nx\n"}, "\r\nx\r\n"},
      {"leading LF after a CR of the last entry", {"x\r", "\ny\n"}, "x\r\r\ny\r\n"},
      {"no line end", {"abc"}, "abc"},
      {"empty entry", {"", "z\n"}, "z\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, InitializeLog());
    for (const std::string& entry : c.entries) EXPECT_EQ(-1, WriteLogText(entry.c_str()));
    EXPECT_EQ(c.expected, ReadLog());
  }
}

TEST_F(LogTest, StampAndTabsOnlyAtALineStart) {
  K_TestSetClockMilliseconds(1234);
  IncreaseLogIndent();
  IncreaseLogIndent();
  WriteLogText("a\nb\n");        // one stamp for the whole entry
  WriteLogText("abc ");          // leaves the line open
  K_TestSetClockMilliseconds(5000);
  WriteLogText("ok\n");          // continues it: no stamp, no tabs
  DecreaseLogIndent();
  WriteLogFormat("%d items", 3);  // adds the line end
  const std::string expected = "234:\t\ta\r\nb\r\n234:\t\tabc ok\r\n4000:\t3 items\r\n";
  EXPECT_EQ(expected, ReadLog());
  EXPECT_EQ(expected, K_TestReadDebugOutput());
}

TEST_F(LogTest, IndentNeverGoesBelowZero) {
  SetLogNoTimeStamp(1);
  const int changes[] = {-1, -1, +1, -1, -1, +1};
  for (int change : changes) {
    EXPECT_EQ(0, change > 0 ? IncreaseLogIndent() : DecreaseLogIndent());
  }
  WriteLogText("x\n");
  EXPECT_EQ("\tx\r\n", ReadLog());
}

TEST_F(LogTest, StampIsTheClockSinceTheStartInThirtyOneBits) {
  struct Case {
    K_DWORD start;
    K_DWORD now;
    const char* expected;
  };
  const Case cases[] = {
      {1000, 1000, "0:x\r\n"},
      {0x7FFFFFF0u, 0x80000005u, "21:x\r\n"},   // the 31-bit start, the timer past 2^31
      {0xFFFFFFF0u, 0x00000010u, "32:x\r\n"},   // the timer wraps at 2^32
      {0x7FFFFFFFu, 0x7FFFFFFFu, "0:x\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    K_TestSetClockMilliseconds(c.start);
    ASSERT_EQ(0, InitializeLog());
    K_TestSetClockMilliseconds(c.now);
    WriteLogText("x\n");
    EXPECT_EQ(c.expected, ReadLog());
  }
}

TEST_F(LogTest, FolderAndBackslashJoin) {
  SetLogNoTimeStamp(1);
  // A folder already ending in a backslash gets no second one.
  ASSERT_EQ(0, SetLogDirectory((windowsFolder_ + "\\").c_str()));
  ASSERT_EQ(0, InitializeLog());
  WriteLogText("one\n");
  EXPECT_EQ("one\r\n", ReadLog());

  // "ソ" ends in the byte 0x5C as its trail byte: that is no separator, so one is added.
  ASSERT_EQ(0, mkdir((folder_ + "/\xE3\x82\xBD").c_str(), 0755));
  ASSERT_EQ(0, SetLogDirectory((windowsFolder_ + "\\ソ").c_str()));
  ASSERT_EQ(0, InitializeLog());
  WriteLogText("two\n");
  EXPECT_EQ("two\r\n", ReadLog("\xE3\x82\xBD/Log.txt"));
  EXPECT_EQ("one\r\n", ReadLog());

  // A folder that does not exist loses the entry from the file, not from the debugger output, and standard error
  // says so.
  ASSERT_EQ(0, SetLogDirectory(windowsFolder_.c_str()));
  ASSERT_EQ(0, InitializeLog());
  WriteLogText("abc ");
  ASSERT_EQ(0, SetLogDirectory((windowsFolder_ + "\\missing").c_str()));
  K_TestClearDebugOutput();
  testing::internal::CaptureStderr();
  WriteLogText("lost\n");
  const std::string missing = windowsFolder_ + "\\missing\\Log.txt";
  EXPECT_EQ("kelvo: cannot create or open the log file " + missing + "; its entries are lost\n",
            testing::internal::GetCapturedStderr());
  EXPECT_EQ("lost\r\n", K_TestReadDebugOutput());
  ASSERT_EQ(0, SetLogDirectory(windowsFolder_.c_str()));
  WriteLogText("ok\n");
  EXPECT_EQ("abc ok\r\n", ReadLog());
}

TEST_F(LogTest, PathThatDoesNotFitLosesTheEntry) {
  SetLogNoTimeStamp(1);
  // A folder of 253 characters and "\Log.txt" pass MAX_PATH: no file is written, the debugger output gets the
  // entry and standard error hears why.
  std::string folder = "C:\\" + std::string(250, 'd');
  ASSERT_EQ(0, SetLogDirectory(folder.c_str()));
  testing::internal::CaptureStderr();
  WriteLogText("x\n");
  EXPECT_EQ("kelvo: the path of the log file Log.txt in " + folder + " is too long; its entries are lost\n",
            testing::internal::GetCapturedStderr());
  EXPECT_EQ("x\r\n", K_TestReadDebugOutput());
  // A folder over 260 characters is refused and the old one kept.
  EXPECT_EQ(-1, SetLogDirectory(("C:\\" + std::string(300, 'e')).c_str()));
  EXPECT_EQ(folder, GetLogDirectory());
}

TEST_F(LogTest, DatedFileNameUnderAFixedWallClock) {
  setenv("TZ", "JST-9", 1);
  tzset();
  K_TestFixWallClock(130733571070000000ULL);  // 2015-04-13 00:05:07 UTC, 09:05:07 in JST
  SetLogDatedFileName(1);
  SetLogNoTimeStamp(1);
  ASSERT_EQ(0, InitializeLog());
  WriteLogText("dated\n");
  EXPECT_EQ("dated\r\n", ReadLog("Log2015_4_13_9_5_7.txt"));
  K_TestReleaseWallClock();
  unsetenv("TZ");
  tzset();
}

TEST_F(LogTest, InitializeStartsAFreshFile) {
  SetLogNoTimeStamp(1);
  WriteLogText("old\n");
  ASSERT_EQ("old\r\n", ReadLog());
  ASSERT_EQ(0, InitializeLog());
  EXPECT_EQ("", ReadLog());
  struct stat info;
  EXPECT_EQ(0, stat((folder_ + "/Log.txt").c_str(), &info));
}

// Without winmm the log is written all the same, stamped by the clock's fall-back; switched off it is silent.
TEST_F(LogTest, WrittenWithoutWinmmSilentWhenOff) {
  SetLogNoTimeStamp(1);
  WriteLogText("before\n");
  ReleaseWinApiTable();
  K_TestSetModuleAbsent("winmm.dll", true);
  ASSERT_EQ(0, LoadWinApiTable());
  ASSERT_EQ(nullptr, WinApi.timeGetTime);
  K_TestClearDebugOutput();
  WriteLogText("written\n");
  WriteLogFormat("formatted %d", 1);
  EXPECT_EQ("before\r\nwritten\r\nformatted 1\r\n", ReadLog());
  EXPECT_EQ("written\r\nformatted 1\r\n", K_TestReadDebugOutput());
  SetLogNoTimeStamp(0);
  K_TestAdvanceClock(250);
  WriteLogText("stamped\n");
  SetLogNoTimeStamp(1);
  EXPECT_NE(std::string::npos, ReadLog().find(":stamped\r\n"));

  K_TestSetModuleAbsent("winmm.dll", false);
  ASSERT_EQ(0, LoadWinApiTable());
  const std::string whole = ReadLog();
  K_TestClearDebugOutput();
  SetLogOff(1);
  EXPECT_EQ(-1, WriteLogText("off\n"));
  EXPECT_EQ(whole, ReadLog());
  EXPECT_EQ("", K_TestReadDebugOutput());
}

TEST_F(LogTest, LongTextsAreWrittenWholeAndLeaveNoBlock) {
  SetLogNoTimeStamp(1);
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"255 bytes", std::string(254, 'a') + "\n", std::string(254, 'a') + "\r\n"},
      {"300 bytes", std::string(299, 'b') + "\n", std::string(299, 'b') + "\r\n"},
      {"200 bytes that double", std::string(200, '\n'), [] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += "\r\n";
         return s;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, InitializeLog());
    int blocks = GetAllocatedBlockCount();
    int total = GetAllocatedTotalSize();
    WriteLogText(c.text.c_str());
    EXPECT_EQ(c.expected, ReadLog());
    EXPECT_EQ(blocks, GetAllocatedBlockCount());
    EXPECT_EQ(total, GetAllocatedTotalSize());
  }
}

TEST_F(LogTest, FormattedEntriesAreCutAndStillEndTheirLine) {
  SetLogNoTimeStamp(1);
  const std::string longText(2000, 'q');
  WriteLogFormat("%s", longText.c_str());
  EXPECT_EQ(std::string(1022, 'q') + "\r\n", ReadLog());

  ASSERT_EQ(0, InitializeLog());
  WriteLogFormatWide(u"\u30C7\u30D0\u30A4\u30B9\u540D\uFF1A%s %d|%-4S|%3c|%x", u"\u540D\u524D", 5, "ab", u'z',
                     255);
  // "デバイス名：名前 5|ab  |  z|ff" in code page 932.
  EXPECT_EQ("デバイス名：名前 5|ab  |  z|ff\r\n", ReadLog());

  // 1500 double-byte characters: cut to 1022, each two bytes after conversion, none lost.
  ASSERT_EQ(0, InitializeLog());
  std::u16string wide(1500, u'\u3042');
  WriteLogFormatWide(u"%s", wide.c_str());
  std::string hiragana;
  for (int i = 0; i < 1022; ++i) hiragana += "あ";
  EXPECT_EQ(hiragana + "\r\n", ReadLog());
}

TEST_F(LogTest, ThreadsWritingAtOnceKeepEveryEntryWhole) {
  // The clock stays at the start, so every line is "0:" and one whole entry.
  constexpr int kThreads = 4;
  constexpr int kEntries = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEntries; ++i) {
        // Stamp and text are two writes; without the lock another thread's entry lands between them.
        std::string entry = "thread " + std::to_string(t) + " entry " + std::to_string(i) + " " +
                            std::string(40 + t * 70, static_cast<char>('a' + t)) + "\n";
        WriteLogText(entry.c_str());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> lines;
  std::istringstream log(ReadLog());
  std::string line;
  int count = 0;
  while (std::getline(log, line)) {
    ++count;
    ASSERT_FALSE(line.empty());
    ASSERT_EQ('\r', line.back()) << line;
    line.pop_back();
    lines.insert(line);
  }
  EXPECT_EQ(kThreads * kEntries, count);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEntries; ++i) {
      std::string entry = "0:thread " + std::to_string(t) + " entry " + std::to_string(i) + " " +
                          std::string(40 + t * 70, static_cast<char>('a' + t));
      EXPECT_EQ(1u, lines.count(entry)) << entry;
    }
}

// A log file that cannot be created or written: the debugger output still gets every entry, the file holds whole
// entries only, and standard error gets one notice that names the file.
TEST_F(LogTest, FileFailuresKeepTheDebuggerCopyAndWholeEntriesAndSayItOnce) {
  SetLogNoTimeStamp(1);
  // 51 bytes an entry once its line end is CR LF: 80 fit in 4096 bytes, and the 81st would end there inside its
  // fifth double-byte character.
  std::vector<std::string> entries;
  std::string all;
  for (int i = 0; i < 85; ++i) {
    std::string text = std::string("line ") + static_cast<char>('0' + i / 10) + static_cast<char>('0' + i % 10);
    for (int k = 0; k < 21; ++k) text += "あ";
    entries.push_back(text + "\n");
    all += text + "\r\n";
  }
  ASSERT_EQ(51u * 85u, all.size());
  struct Case {
    const char* name;
    bool logIsAFolder;    // a folder stands where the log file would be made
    long limit;           // bytes a file may grow to, -1 for no limit
    std::string file;     // what Log.txt holds afterwards
  };
  const Case cases[] = {
      {"cannot be created", true, -1, ""},
      {"disk full", false, 0, ""},
      {"4 KiB free", false, 4096, all.substr(0, 80 * 51)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.logIsAFolder) {
      unlink((folder_ + "/Log.txt").c_str());
      ASSERT_EQ(0, mkdir((folder_ + "/Log.txt").c_str(), 0755));
    }
    K_TestClearDebugOutput();
    StandardErrorPipe standardError;
    {
      std::unique_ptr<FileSizeLimit> limit;
      if (c.limit >= 0) limit = std::make_unique<FileSizeLimit>(static_cast<rlim_t>(c.limit));
      ASSERT_EQ(0, InitializeLog());
      for (const std::string& entry : entries) EXPECT_EQ(-1, WriteLogText(entry.c_str()));
    }
    const std::string notice = standardError.Finish();
    const std::string debugger = K_TestReadDebugOutput();
    EXPECT_EQ(all.size(), debugger.size());
    EXPECT_TRUE(all == debugger) << "the debugger output misses entries";
    EXPECT_EQ(1, CountOccurrences(notice, "kelvo: ")) << notice;
    EXPECT_NE(std::string::npos, notice.find(windowsFolder_ + "\\Log.txt")) << notice;
    if (c.logIsAFolder) {
      ASSERT_EQ(0, rmdir((folder_ + "/Log.txt").c_str()));
    } else {
      const std::string file = ReadLog();
      EXPECT_EQ(c.file.size(), file.size());
      EXPECT_TRUE(c.file == file) << "the file holds more or less than whole entries";
    }
  }
  // A log that works again starts without a notice.
  StandardErrorPipe standardError;
  ASSERT_EQ(0, InitializeLog());
  WriteLogText("fine\n");
  EXPECT_EQ("", standardError.Finish());
  EXPECT_EQ("fine\r\n", ReadLog());
}
