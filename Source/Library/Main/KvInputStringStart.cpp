// Text input at engine start-up: the character ring and the IME state start empty, except the IME settings the
// program chose before start-up.
#include "Library/Main/KvInputString.h"
#include "Library/Main/KvLog.h"

int InitializeCharInput() {
  WriteLogText("文字コードバッファの初期化を行います... ");
  const int useIme = TextInput.UseIme;
  const int imeEnabled = TextInput.ImeEnabled;
  TextInput = TextInputState{};
  TextInput.UseIme = useIme;
  TextInput.ImeEnabled = imeEnabled;
  WriteLogText("完了しました\n");
  return 0;
}
