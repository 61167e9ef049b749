// The reader chain and the load options: the order readers are tried in and the rewinds between them, the
// mirror, premultiplied alpha and transparent-colour options, DIB output and who owns it, loading from a file,
// and the alpha companion's name.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <png.h>

#include "../support/WholeFile.h"
#include "ImageFixtures.h"
#include "Library/Main/KvImageLoad.h"
#include "Library/Main/KvFileInternal.h"
#include "Library/Main/KvMemory.h"

namespace {

// A memory stream whose every call is written down, so a test sees what the readers did with it.
struct RecordedStream {
  static std::vector<std::string> calls;
  static std::int64_t Tell(void* d) { return TellMemoryStream(static_cast<MemoryStream*>(d)); }
  static int Seek(void* d, std::int64_t offset, int origin) {
    calls.push_back("seek " + std::to_string(offset) + " " + std::to_string(origin));
    return SeekMemoryStream(static_cast<MemoryStream*>(d), offset, origin);
  }
  static std::size_t Read(void* buffer, std::size_t size, std::size_t count, void* d) {
    return ReadMemoryStream(buffer, size, count, static_cast<MemoryStream*>(d));
  }
  static int Eof(void* d) { return CheckMemoryStreamEof(static_cast<MemoryStream*>(d)); }
  static int Idle(void*) { return 1; }
  static int Close(void* d) {
    calls.push_back("close");
    return CloseMemoryStream(static_cast<MemoryStream*>(d));
  }
};
std::vector<std::string> RecordedStream::calls;

std::vector<std::string> readersTried;
int RecordingReader(DataStream* stream, BaseImage*) {
  readersTried.push_back("user at " + std::to_string(stream->functions.Tell(stream->data)));
  stream->functions.Seek(stream->data, 5, 0);  // a reader that moves the stream and refuses
  return -1;
}

class ImageChainTest : public ::testing::Test {
 protected:
  void SetUp() override { saved = *GetImageLoadSettings(); }
  void TearDown() override { *GetImageLoadSettings() = saved; }
  ImageLoadSettings saved;
};

const Bytes kTinyBmp = [] {
  BmpSpec s;
  s.width = 2;
  s.height = -1;
  s.pixels = {0, 0, 0, 10, 20, 30, 0, 0};  // black, then (R30, G20, B10)
  return MakeBmp(s);
}();

TEST_F(ImageChainTest, UserReadersComeFirstAndEveryReaderStartsAtZero) {
  GetImageLoadSettings()->userReaders[0] = RecordingReader;
  GetImageLoadSettings()->userReaders[1] = RecordingReader;
  GetImageLoadSettings()->userReaderCount = 2;
  readersTried.clear();
  RecordedStream::calls.clear();
  ImageLoadParams params;
  InitImageLoadParams(&params);
  params.memoryStream = {RecordedStream::Tell, RecordedStream::Seek, RecordedStream::Read,
                         RecordedStream::Eof,  RecordedStream::Idle, RecordedStream::Close};
  DdsSpec dds;
  dds.data.assign(64, 1);
  Bytes file = MakeDds(dds);
  BaseImage image;
  ASSERT_EQ(0, LoadBaseImageWithParams(&params, nullptr, file.data(), static_cast<int>(file.size()), 1, 0, 0, &image,
                                       nullptr, nullptr));
  EXPECT_EQ((std::vector<std::string>{"user at 0", "user at 0"}), readersTried);
  // Eight rewinds (two user readers, six built-in ones up to DDS), and the memory stream closed once.
  int rewinds = 0;
  for (const std::string& call : RecordedStream::calls) rewinds += call == "seek 0 0" ? 1 : 0;
  EXPECT_GE(rewinds, 8);
  EXPECT_EQ("close", RecordedStream::calls.back());
  ReleaseBaseImage(&image);
}

TEST_F(ImageChainTest, NothingAcceptsTheDataGivesMinusOneAndAZeroImage) {
  const Bytes junk = {'n', 'o', 'p', 'e', 0, 1, 2, 3};
  BaseImage image;
  std::memset(&image, 0x5A, sizeof image);
  EXPECT_EQ(-1, LoadBaseImage(nullptr, junk.data(), static_cast<int>(junk.size()), 1, &image, 0));
  BaseImage zero;
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(0, std::memcmp(&zero, &image, sizeof image));
}

TEST_F(ImageChainTest, MirrorFlipsLeftToRight) {
  BaseImage image;
  ASSERT_EQ(0, LoadBaseImage(nullptr, kTinyBmp.data(), static_cast<int>(kTinyBmp.size()), 1, &image, 1));
  EXPECT_EQ(10, image.Pixels[0]);
  EXPECT_EQ(0, image.Pixels[3]);
  ReleaseBaseImage(&image);
}

TEST_F(ImageChainTest, TransparentColourKeyTurnsOpaqueBlackIntoTransparent) {
  GetImageLoadSettings()->premultiplyAlpha = 1;
  GetImageLoadSettings()->useTransparentColor = 1;
  GetImageLoadSettings()->transparentColor = 0x000000;
  BaseImage image;
  ASSERT_EQ(0, LoadBaseImage(nullptr, kTinyBmp.data(), static_cast<int>(kTinyBmp.size()), 1, &image, 0));
  EXPECT_EQ(32, image.Format.BitsPerPixel);
  EXPECT_EQ(0xFF000000u, image.Format.AlphaMask);
  const std::uint8_t expected[8] = {0, 0, 0, 0, 10, 20, 30, 255};
  EXPECT_EQ(0, std::memcmp(expected, image.Pixels, 8));
  ReleaseBaseImage(&image);
}

TEST_F(ImageChainTest, PremultiplyScalesColourByAlpha) {
  GetImageLoadSettings()->premultiplyAlpha = 1;
  GetImageLoadSettings()->useTransparentColor = 1;  // has no say over an image with alpha
  Bytes png = MakePng(1, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, {{200, 100, 50, 128}});
  BaseImage image;
  ASSERT_EQ(0, LoadBaseImage(nullptr, png.data(), static_cast<int>(png.size()), 1, &image, 0));
  EXPECT_EQ(50 * 128 / 255, image.Pixels[0]);
  EXPECT_EQ(100 * 128 / 255, image.Pixels[1]);
  EXPECT_EQ(200 * 128 / 255, image.Pixels[2]);
  EXPECT_EQ(128, image.Pixels[3]);
  ReleaseBaseImage(&image);
}

TEST_F(ImageChainTest, DibOutputBelongsToTheCaller) {
  const int blocksBefore = GetAllocatedBlockCount();
  BaseImage image;
  K_BITMAPINFO* info = nullptr;
  void* pixels = nullptr;
  ASSERT_EQ(0, LoadBaseImageOrDib(nullptr, kTinyBmp.data(), static_cast<int>(kTinyBmp.size()), 1, 1, 0, &image,
                                  &info, &pixels));
  ASSERT_NE(nullptr, info);
  ASSERT_NE(nullptr, pixels);
  EXPECT_EQ(2, info->bmiHeader.biWidth);
  EXPECT_EQ(-1, info->bmiHeader.biHeight);
  EXPECT_EQ(nullptr, image.Pixels);  // the base image is not returned in this mode
  // The caller frees both; nothing else is left behind.
  FreeMemory(info);
  FreeMemory(pixels);
  EXPECT_EQ(blocksBefore, GetAllocatedBlockCount());
}

TEST_F(ImageChainTest, LoadsFromAFileAndItsAlphaCompanion) {
  SetPlainFilesOnly(1);
  InstallFileFunctionTable(nullptr);  // the plain Windows file set, as start-up installs it
  ASSERT_TRUE(WriteWholeFile("pic.bmp", kTinyBmp.data(), kTinyBmp.size()));
  BaseImage colour, alpha;
  EXPECT_EQ(1, LoadColorAndAlphaImagesDefault("pic.bmp", nullptr, 0, 0, nullptr, 0, 0, &colour, &alpha, 0));
  EXPECT_EQ(2, colour.Width);
  ReleaseBaseImage(&colour);
  ASSERT_TRUE(WriteWholeFile("pic_a.bmp", kTinyBmp.data(), kTinyBmp.size()));
  EXPECT_EQ(0, LoadColorAndAlphaImagesDefault("pic.bmp", nullptr, 0, 0, nullptr, 0, 0, &colour, &alpha, 0));
  EXPECT_EQ(2, alpha.Width);
  ReleaseBaseImage(&colour);
  ReleaseBaseImage(&alpha);
  // From memory there is no name to derive one from.
  EXPECT_EQ(1, LoadColorAndAlphaImagesDefault(nullptr, kTinyBmp.data(), static_cast<int>(kTinyBmp.size()), 1,
                                               nullptr, 0, 0, &colour, &alpha, 0));
  ReleaseBaseImage(&colour);
  EXPECT_EQ(-1, LoadBaseImage("missing.bmp", nullptr, 0, 0, &colour, 0));
}

TEST(AlphaFileNameTest, Rules) {
  const struct {
    std::string name;
    std::string alpha;
  } cases[] = {
      {"title.png", "title_a.png"},
      {"pic", "pic_a"},
      {"a.b.png", "a.b_a.png"},
      {"dir.v\\pic", "dir.v\\pic_a"},  // the extension is looked for in the last component only
      {"dir/pic.png", "dir/pic_a.png"},
      // "ソ" ends in 0x5C: not a folder separator, so the '.' before it still counts.
      {"x.\x83\x5C", "x_a.\x83\x5C"},
      {"\x83\x5C.png", "\x83\x5C_a.png"},
  };
  char out[kAlphaFileNameCapacity];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, MakeAlphaFileName(out, c.name.c_str()));
    EXPECT_EQ(c.alpha, out);
  }
  // A name that would not fit after the insertion is refused.
  EXPECT_EQ(0, MakeAlphaFileName(out, std::string(257, 'n').c_str()));
  EXPECT_EQ(-1, MakeAlphaFileName(out, std::string(258, 'n').c_str()));
}

}  // namespace
