// Graphics started on the layer's Direct3D 9 device in each profile: the start-up log line by line, the derived
// capabilities, the retry ladder and every fall-back (with no device object left alive), the format tables over
// devices that refuse formats, the multisample level search, the read-back benchmark, the pixel layouts of Direct3D
// formats and the self-test's channel rule.
#include <sstream>

#include "Library/Main/KvGraphicsDevice.h"
#include "Platform/Graphics/KDirect3D9Test.h"
#include "ScreenFixture.h"

namespace {

class Direct3DStartupTest : public ScreenFixture {
 protected:
  void TearDown() override {
    ScreenFixture::TearDown();
    EXPECT_EQ(0, K_TestD3D9GetLiveObjectCount());
    K_TestD3D9Reset();
    D3DSettings = Direct3DDeviceSettingsState{};
  }

  // The log's lines from the first one holding `from`, without their time and indent.
  std::vector<std::string> LinesFrom(const std::string& from) const {
    std::vector<std::string> lines;
    std::istringstream in(LogText());
    std::string line;
    bool started = false;
    while (std::getline(in, line)) {
      const std::size_t colon = line.find(':');
      std::size_t at = colon == std::string::npos ? 0 : colon + 1;
      while (at < line.size() && line[at] == '\t') ++at;
      line = line.substr(at);
      if (!started && line.find(from) == std::string::npos) continue;
      started = true;
      lines.push_back(line);
    }
    return lines;
  }
};


}  // namespace
