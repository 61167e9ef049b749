// Test hooks of the kernel's file calls: per-path counts of CreateFileA and ReadFile calls, so that tests can see
// which reads reached the file system (read-ahead caches, archive reuse).
#pragma once

int KGetCreateFileCount(const char* windowsPath);  // CreateFileA calls on that path (found or not) since the reset
int KGetReadFileCount(const char* windowsPath);    // ReadFile calls on files opened under that path
void KResetFileCounters();                         // every count back to 0
