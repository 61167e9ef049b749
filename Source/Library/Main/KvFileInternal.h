// What the tests of the file layer look at besides the public calls: the plain-files-only setting and the
// archive-aware set's counts.
#pragma once

int SetPlainFilesOnly(int plainOnly);   // 1: the default set is the plain Windows set; 0
int GetPlainFilesOnly();                // the setting, 0 by default
int GetCachedArchiveCount();            // archives in the cache
int GetCachedArchiveReferences(int cacheSlot);  // the slot's reference count, -1 for an empty slot
int GetOpenArchiveAwareFileCount();     // files open through the archive-aware set
int ReleaseArchiveReference(int cacheSlot);     // gives back a reference FindArchiveForPath took; 0
