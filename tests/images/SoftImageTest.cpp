// Soft-image handles: the type's start and end, and that deleting a handle frees its image.
#include <gtest/gtest.h>

#include "Library/Main/KvMemImgInternal.h"
#include "Library/Main/KvMemory.h"

namespace {

// Makes a soft image with a 16x16 picture behind a new handle.
int MakeSoftImage() {
  const int handle = CreateHandle(kSoftImageHandleType, -1);
  if (handle == -1) return -1;
  auto* record = reinterpret_cast<SoftImageHandleRecord*>(LookUpHandleRecord(handle));
  if (record == nullptr || CreateXRGB8BaseImage(16, 16, &record->Image) != 0) return -1;
  return handle;
}

TEST(SoftImageTest, StartAndEndOnlyOnce) {
  EXPECT_EQ(-1, EndSoftImageHandles()) << "not started";
  ASSERT_EQ(0, StartSoftImageHandles());
  EXPECT_EQ(-1, StartSoftImageHandles()) << "already started";
  EXPECT_EQ(1, HandleTypeManagers[kSoftImageHandleType].Initialized);
  EXPECT_EQ(kSoftImageHandleLimit, HandleTypeManagers[kSoftImageHandleType].Limit);
  EXPECT_EQ(0, EndSoftImageHandles());
  EXPECT_EQ(0, HandleTypeManagers[kSoftImageHandleType].Initialized);
  EXPECT_EQ(-1, EndSoftImageHandles());
  EXPECT_EQ(-1, DeleteAllSoftImages()) << "the type is not registered";
}

TEST(SoftImageTest, DeletingFreesThePixels) {
  const int blocksBefore = GetAllocatedBlockCount();
  ASSERT_EQ(0, StartSoftImageHandles());
  const int blocksStarted = GetAllocatedBlockCount();

  // One handle deleted by itself.
  const int one = MakeSoftImage();
  ASSERT_NE(-1, one);
  EXPECT_LT(blocksStarted, GetAllocatedBlockCount());
  EXPECT_EQ(0, DeleteHandle(one));
  EXPECT_EQ(blocksStarted, GetAllocatedBlockCount());
  EXPECT_EQ(nullptr, LookUpHandleRecord(one));

  // Several deleted all at once.
  for (int i = 0; i < 3; ++i) ASSERT_NE(-1, MakeSoftImage());
  EXPECT_EQ(3, HandleTypeManagers[kSoftImageHandleType].LiveCount);
  EXPECT_EQ(0, DeleteAllSoftImages());
  EXPECT_EQ(0, HandleTypeManagers[kSoftImageHandleType].LiveCount);
  EXPECT_EQ(blocksStarted, GetAllocatedBlockCount());

  // Those left at the end go with the type.
  for (int i = 0; i < 2; ++i) ASSERT_NE(-1, MakeSoftImage());
  EXPECT_EQ(0, EndSoftImageHandles());
  EXPECT_EQ(blocksBefore, GetAllocatedBlockCount());
}

}  // namespace
