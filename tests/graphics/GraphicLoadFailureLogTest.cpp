// A picture file that gives no graphic says in the log what it is: missing, a folder, there but not to be opened,
// or empty; each with its full path, and no handle stays behind.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "GraphicsFixture.h"
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvGraphicsInternal.h"

namespace {

class GraphicLoadFailureLogTest : public GraphicsFixture {};

// A socket in the folder: a name that is there and no folder, which nobody can open for reading, root included.
void MakeUnopenableFile(const char* name) {
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, name, sizeof address.sun_path - 1);
  ASSERT_EQ(0, bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address));
  close(s);
}

TEST_F(GraphicLoadFailureLogTest, EachFailureSaysWhatItIs) {
  SetLogNoTimeStamp(1);
  ASSERT_EQ(0, mkdir("folder.bmp", 0755));
  ASSERT_NO_FATAL_FAILURE(MakeUnopenableFile("socket.bmp"));
  WriteTestFile("empty.bmp", {});
  struct Case {
    const char* name;
    const char* path;
    const char* says;  // after "画像ファイル <full path> "
  };
  const Case cases[] = {
      {"missing", "nothing.bmp", "がありません"},
      {"folder", "folder.bmp", "はフォルダです"},
      {"cannot be opened", "socket.bmp", "はありますが開けませんでした"},
      {"empty", "empty.bmp", "は空です（0 バイト）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, InitializeLog());
    EXPECT_EQ(-1, LoadGraphicFile(c.path, 0));
    EXPECT_EQ(0, HandleTypeManagers[kGraphicHandleType].LiveCount);
    char full[kFilePathCapacity];
    ASSERT_EQ(0, ResolveFullPath(c.path, full, sizeof(full), nullptr));
    EXPECT_EQ(std::string("画像ファイル ") + full + " " + c.says + "\r\n", ReadLog());
  }
  unlink("socket.bmp");
}

}  // namespace
