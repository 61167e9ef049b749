// The log, compared byte for byte: CR LF conversion, stamps and tabs at line starts, continuation, the file's
// folder and name, silence without winmm, long texts and several threads.
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Library/Main/KvMemory.h"
#include "LogFixture.h"

namespace {

class LogTest : public LogFixture {};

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

  // A folder that does not exist loses the entry, and the line stays as it was.
  ASSERT_EQ(0, SetLogDirectory(windowsFolder_.c_str()));
  ASSERT_EQ(0, InitializeLog());
  WriteLogText("abc ");
  ASSERT_EQ(0, SetLogDirectory((windowsFolder_ + "\\missing").c_str()));
  K_TestClearDebugOutput();
  WriteLogText("lost\n");
  EXPECT_EQ("", K_TestReadDebugOutput());
  ASSERT_EQ(0, SetLogDirectory(windowsFolder_.c_str()));
  WriteLogText("ok\n");
  EXPECT_EQ("abc ok\r\n", ReadLog());
}

TEST_F(LogTest, PathThatDoesNotFitLosesTheEntry) {
  SetLogNoTimeStamp(1);
  // A folder of 253 characters and "\Log.txt" pass MAX_PATH: nothing is written anywhere.
  std::string folder = "C:\\" + std::string(250, 'd');
  ASSERT_EQ(0, SetLogDirectory(folder.c_str()));
  WriteLogText("x\n");
  EXPECT_EQ("", K_TestReadDebugOutput());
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
