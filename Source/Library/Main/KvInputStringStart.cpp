// Text input at engine start-up: the character ring, the key inputs and the IME state start empty, except the IME
// settings the program chose before start-up.
#include "Library/Main/KvGraphics.h"
#include "Library/Main/KvInputString.h"
#include "Library/Main/KvLog.h"

int InitializeCharInput() {
  WriteLogText("文字コードバッファの初期化を行います... ");
  const int useIme = TextInput.UseIme;
  const int imeEnabled = TextInput.ImeEnabled;
  TextInput = TextInputState{};
  TextInput.UseIme = useIme;
  TextInput.ImeEnabled = imeEnabled;
  static constexpr int kColors[18][3] = {
      {255, 255, 255}, {255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {255, 255, 255}, {255, 0, 0},
      {255, 255, 20},  {0, 0, 0},       {0, 0, 0},     {0, 0, 0},     {255, 255, 0},   {0, 0, 0},
      {255, 255, 255}, {0, 0, 0},       {128, 128, 128}, {0, 0, 0},   {-1, -1, -1},    {0, 0, 0},
  };
  for (int i = 0; i < 18; ++i)
    TextInput.Colors[i] = kColors[i][0] < 0 ? 0
                                            : static_cast<int>(PackScreenColor(kColors[i][0], kColors[i][1], kColors[i][2]));
  TextInput.Reserved0 = 0;
  TextInput.BlinkStart = 0;
  TextInput.BlinkInterval = 500;
  TextInput.CursorVisible = 1;
  TextInput.ActiveHandle = -1;
  TextInput.Reserved1 = -1;
  WriteLogText("完了しました\n");
  return 0;
}
