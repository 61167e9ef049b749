// Placeholder for the movie graphic until movies land: every file fails to open as a movie, with the movie
// path's log line. Weak, so that the movie module's definition replaces it.
#include "Library/Main/KvGraphicsInternal.h"
#include "Library/Main/KvLog.h"

__attribute__((weak)) int OpenMovieAsGraphic(GraphicLoadParams*, int, const char* fileName, int, int, int) {
  return WriteLogFormat("右記のグラフィックファイルのロードに失敗しました：%s \n", fileName);
}
