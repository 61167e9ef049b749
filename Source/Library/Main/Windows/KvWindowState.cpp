// The one WindowState block, zero at load, and the table of the settings that window start-up keeps.
#include "Library/Main/Windows/KvWindowState.h"

#include <cstddef>
#include <cstring>

// Zero at load because it has static storage.
WindowState WinState;
EngineStatusFlags EngineStatus;

// One table row: the byte offset of a field inside WindowState and its full size, so whole arrays
// such as Caption are kept.
#define KV_KEPT(field) {offsetof(WindowState, field), sizeof(WindowState::field)}

const WindowStateField kWindowStateKeptFields[] = {
    KV_KEPT(OsDescription),
    KV_KEPT(ProcessorName),
    KV_KEPT(ProcessorMhz),
    KV_KEPT(LogicalProcessorCount),
    KV_KEPT(OsVersionCode),
    KV_KEPT(MmxUsable),
    KV_KEPT(SseUsable),
    KV_KEPT(Sse2Usable),
    KV_KEPT(TimeStampCounterAvailable),
    KV_KEPT(ProcessorCyclesPerSecond),
    KV_KEPT(UserWindow),
    KV_KEPT(UserTargetWindow),
    KV_KEPT(WindowRegion),
    KV_KEPT(StylePreset),
    KV_KEPT(UserWindowMode),
    KV_KEPT(WindowMode),
    KV_KEPT(ModeSwitchAllowed),
    KV_KEPT(ModeSwitchCallback),
    KV_KEPT(ModeSwitchCallbackData),
    KV_KEPT(KeepWindowOnClose),
    KV_KEPT(NoQuitMessage),
    KV_KEPT(PreserveFpu),
    KV_KEPT(ComInitialised),  // kept so that a second start-up still knows COM must be ended
    KV_KEPT(AllowSecondInstance),
    KV_KEPT(StartDirectory),
    KV_KEPT(CaptionSet),
    KV_KEPT(Caption),
    KV_KEPT(ClassName),
    KV_KEPT(RunWhileInactive),
    KV_KEPT(IconId),
    KV_KEPT(IconHandle),
    KV_KEPT(Menu),
    KV_KEPT(MenuInUse),
    KV_KEPT(MenuCommandCallback),
    KV_KEPT(MenuNameCallback),
    KV_KEPT(MenuHidden),
    KV_KEPT(MenuAlwaysShown),
    KV_KEPT(Sizable),
    KV_KEPT(ScaleX),
    KV_KEPT(ScaleY),
    KV_KEPT(KeepUserSize),
    KV_KEPT(ClientWidthSetting),
    KV_KEPT(ClientHeightSetting),
    KV_KEPT(ClientSizeSet),
    KV_KEPT(PositionX),
    KV_KEPT(PositionY),
    KV_KEPT(PositionSet),
    KV_KEPT(StartHidden),
    KV_KEPT(StartMinimised),
    KV_KEPT(ClipCursorSetting),
    KV_KEPT(SystemKeyLock),
    KV_KEPT(HookLibraryFile),
    KV_KEPT(HookLibraryDelete),
    KV_KEPT(LayeredColorKey),
    KV_KEPT(LayeredPerPixelAlpha),
    KV_KEPT(UserMessageHook),
    KV_KEPT(AcceptDroppedFiles),
};

#undef KV_KEPT

// Derived from the array size, so adding a row needs no other change.
const int kWindowStateKeptFieldCount = static_cast<int>(sizeof kWindowStateKeptFields / sizeof kWindowStateKeptFields[0]);

// Copies the whole block aside, zeroes WinState, then copies each listed field back by offset and
// size. Every field not in the table, such as MainWindow or DroppedFileCount, ends up zero. The
// saved copy is static and shared, so calls must not overlap.
void ClearWindowStateKeepingSettings() {
  // The kept fields add up to a few kilobytes; a static copy avoids a large stack frame.
  static WindowState saved;
  std::memcpy(&saved, &WinState, sizeof WinState);
  std::memset(&WinState, 0, sizeof WinState);
  const auto* from = reinterpret_cast<const unsigned char*>(&saved);
  auto* to = reinterpret_cast<unsigned char*>(&WinState);
  for (int i = 0; i < kWindowStateKeptFieldCount; ++i) {
    std::memcpy(to + kWindowStateKeptFields[i].Offset, from + kWindowStateKeptFields[i].Offset,
                kWindowStateKeptFields[i].Size);
  }
}
