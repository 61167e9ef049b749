// C run-time services that take Windows paths.
#pragma once

#include <cstdio>

std::FILE* K_fopen(const char* path, const char* mode);  // fopen of a Windows path ("file\Textdata.csv")
