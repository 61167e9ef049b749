// The layer's own conversions at the file system's edge: engine paths are CP932, Linux names are UTF-8.
#pragma once

#include <string>

bool KConvertCp932ToUtf8(const char* cp932, std::string* utf8);  // false when the text is not valid CP932
bool KConvertUtf8ToCp932(const char* utf8, std::string* cp932);  // false when a name has no CP932 form
