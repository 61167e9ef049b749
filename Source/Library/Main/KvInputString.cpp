// The input-character ring (1025 byte slots, so that 1024 bytes fit and read == write means empty) and the key
// inputs that take characters from it once a frame and edit themselves.
#include "Library/Main/KvInputString.h"

#include <cstring>

#include "Library/Main/KvInput.h"
#include "Library/Main/KvInputStringInternal.h"
#include "Library/Main/KvMemory.h"
#include "Library/Main/KvString.h"
#include "Library/Main/KvTimer.h"
#include "Library/Main/KvWinApi.h"
#include "Library/Main/Windows/KvWindow.h"
#include "Library/Main/Windows/KvWindowState.h"

// Holds the shared text-input state and a byte ring that PushInputChar fills, including pasted
// clipboard text, and that UpdateKeyInputStrings drains. Each one- or two-byte character taken by
// TakeInputChar goes to EditKeyInput for the active key input. Editing codes move the cursor,
// extend the selection, cut, copy or paste, or finish the input; any other character is filtered
// and inserted, trimming from the end when the input is full. A handle packs a type, a 10-bit
// check id and a slot index, so FindKeyInput rejects a handle whose slot was freed or reused.
TextInputState TextInput;

namespace {
// Wraps to 0 past the last slot: index 1024 advances to 0.
int Advance(int index) { return index + 1 == kInputCharRingSize ? 0 : index + 1; }
}  // namespace

// One slot always stays unused, so the ring is full when the write index sits one step behind the
// read index.
int InputCharRingHasRoom() { return Advance(TextInput.WriteIndex) != TextInput.ReadIndex ? 1 : 0; }

int CountInputCharRingRoom() {
  // Example: read 5, write 3 gives (5-3-1+1025)%1025 = 1; read equal to write gives 1024.
  return (TextInput.ReadIndex - TextInput.WriteIndex - 1 + kInputCharRingSize) % kInputCharRingSize;
}

int PushInputChar(unsigned char byte) {
  if (InputCharRingHasRoom() == 0) return -1;
  TextInput.Ring[TextInput.WriteIndex] = byte;
  TextInput.WriteIndex = Advance(TextInput.WriteIndex);
  return 0;
}

// Returns the byte count of the whole character at the read index. With consume 0 the read index
// stays put, so the character can be peeked.
int TakeInputChar(unsigned char out[2], int consume) {
  out[0] = 0;
  out[1] = 0;
  if (TextInput.ReadIndex == TextInput.WriteIndex) return 0;
  const int start = TextInput.ReadIndex;
  out[0] = TextInput.Ring[start];
  int next = Advance(start);
  int result = 1;
  // A control code is never paired even if its byte is in the lead range; any other lead byte
  // takes the next byte as its trail.
  if (IsInputControlCode(out[0]) == 0 && IsDoubleByteLead(out[0], GetTextCharSet()) != 0) {
    if (next == TextInput.WriteIndex) {
      // The trail byte has not arrived yet: leave the lead byte for the next call.
      out[0] = 0;
      return 0;
    }
    out[1] = TextInput.Ring[next];
    next = Advance(next);
    result = 2;
  }
  if (consume != 0) TextInput.ReadIndex = next;
  return result;
}

int IsInputControlCode(unsigned char byte) {
  // The table ends at the entry whose VirtualKey is 0; that entry's control code is never
  // compared.
  for (int i = 0; kKeyTranslationPairs[i].VirtualKey != 0; ++i) {
    if (kKeyTranslationPairs[i].ControlCode == byte) return 1;
  }
  return 0;
}

int CountCharsInBytes(const char* text, int n) {
  if (text == nullptr || n < 1) return 0;
  const int charSet = GetTextCharSet();
  int count = 0;
  // A lead byte followed by NUL counts as one byte. Example: "A", lead, trail with n 3 gives 2.
  for (int i = 0; i < n && text[i] != '\0'; ++count) {
    i += IsDoubleByteLead(static_cast<unsigned char>(text[i]), charSet) != 0 && text[i + 1] != '\0' ? 2 : 1;
  }
  return count;
}

int RestartCursorBlink() {
  TextInput.BlinkStart = ReadMillisecondTimer();
  TextInput.CursorVisible = 1;
  return 0;
}

namespace {

constexpr unsigned char kCodeDelete = 0x10, kCodeLeft = 0x1D, kCodeRight = 0x1C, kCodeUp = 0x1E, kCodeDown = 0x1F;
constexpr unsigned char kCodeHome = 0x1A, kCodeEnd = 0x19, kCodeCopy = 0x03, kCodeBackspace = 0x08, kCodeTab = 0x09;
constexpr unsigned char kCodeEnter = 0x0D, kCodePaste = 0x16, kCodeCut = 0x18, kCodeEscape = 0x1B;
constexpr int kDikLShift = 0x2A, kDikRShift = 0x36;

int MakeHandle(int index, int checkId) { return kKeyInputHandleType << 26 | (checkId & 0x3FF) << 16 | index; }

bool IsLeadByte(unsigned char byte) { return IsDoubleByteLead(byte, GetTextCharSet()) != 0; }

bool HasSelection(const KeyInputRecord& r) { return r.SelectionStart >= 0 && r.SelectionEnd >= 0; }

void ClearSelection(KeyInputRecord& r) { r.SelectionStart = r.SelectionEnd = -1; }

// The size of the character that ends just before `position`.
int SizeBefore(const KeyInputRecord& r, int position) {
  // Steps back two bytes only when at least two bytes precede the position and
  // ClassifyCharAtPosition reports 2 for the byte before it.
  return position >= 2 && ClassifyCharAtPosition(r.Text, position - 1, GetTextCharSet()) == 2 ? 2 : 1;
}

// The size of the character that starts at `position`.
int SizeAt(const KeyInputRecord& r, int position) {
  // A lead byte in the last position counts as one byte, so a step never passes Length.
  return position + 1 < r.Length && IsLeadByte(static_cast<unsigned char>(r.Text[position])) ? 2 : 1;
}

void RemoveBytes(KeyInputRecord& r, int at, int count) {
  // The moved length includes the terminating NUL. View is clamped so it stays within the shorter
  // text.
  std::memmove(r.Text + at, r.Text + at + count, static_cast<size_t>(r.Length - at - count + 1));
  r.Length -= count;
  if (r.View > r.Length) r.View = r.Length;
}

// Moves the cursor by `step` bytes (negative: back), selecting with Shift.
void MoveCursor(KeyInputRecord& r, int to, bool shift) {
  // Without Shift the selection is dropped. With Shift the anchor is the cursor before the first
  // shifted move, and the selection end follows the cursor.
  if (!shift) {
    ClearSelection(r);
    r.Cursor = to;
    return;
  }
  if (!HasSelection(r)) r.SelectionStart = r.Cursor;
  r.Cursor = to;
  r.SelectionEnd = to;
}

// The selected bytes onto the clipboard through a block of their own.
void CopySelection(const KeyInputRecord& r) {
  // The selection may run either way, so low and high order its ends.
  const int low = r.SelectionStart < r.SelectionEnd ? r.SelectionStart : r.SelectionEnd;
  const int high = r.SelectionStart < r.SelectionEnd ? r.SelectionEnd : r.SelectionStart;
  // One extra byte holds the NUL. If the allocation fails, nothing reaches the clipboard.
  char* block = static_cast<char*>(KV_ALLOC(high - low + 1));
  if (block == nullptr) return;
  std::memcpy(block, r.Text + low, static_cast<size_t>(high - low));
  block[high - low] = '\0';
  WriteClipboardText(block);
  FreeMemory(block);
}

// A trail byte of code page 932 and the other double-byte sets.
bool IsTrailByte(unsigned char byte) { return byte >= 0x40 && byte != 0x7F && byte <= 0xFC; }

// The clipboard's text into the ring. Outside text: control bytes (CR, LF, and the editing codes that would steer
// this loop: Ctrl+V again would paste for ever) are dropped, a double-byte character goes in whole or not at
// all, a lead byte without its trail is dropped, and what does not fit stays out.
void PasteClipboard() {
  const int size = ReadClipboardText(nullptr, 0);
  if (size <= 0) return;
  char* block = static_cast<char*>(KV_ALLOC(size));
  if (block == nullptr) return;
  if (ReadClipboardText(block, size) == 0) {
    for (int i = 0; block[i] != '\0'; ++i) {
      const auto byte = static_cast<unsigned char>(block[i]);
      // Every byte below 0x20 is skipped, which covers CR, LF and all the editing codes defined
      // above.
      if (byte < 0x20) continue;
      if (IsLeadByte(byte)) {
        const auto trail = static_cast<unsigned char>(block[i + 1]);
        // A lead byte without a valid trail is dropped alone, and the following byte is examined
        // on the next pass.
        if (!IsTrailByte(trail)) continue;
        ++i;
        // The trail is already consumed, so a pair that does not fit is left out whole rather than
        // split. Single bytes that find the ring full are refused by PushInputChar.
        if (CountInputCharRingRoom() < 2) continue;
        PushInputChar(byte);
        PushInputChar(trail);
        continue;
      }
      PushInputChar(byte);
    }
  }
  FreeMemory(block);
}

// Whether the numeric, single-byte and double-byte filters let the character in.
bool PassesFilters(const KeyInputRecord& r, const unsigned char ch[2], int size) {
  if (r.NumericOnly != 0) {
    // In numeric mode only these pass: a digit, a minus at cursor 0, or a '.' when the text has
    // none yet. Example: "12" with the cursor at 2 rejects '-'.
    const bool digit = size == 1 && ch[0] >= '0' && ch[0] <= '9';
    const bool minus = size == 1 && ch[0] == '-' && r.Cursor == 0;
    const bool stop = size == 1 && ch[0] == '.' && std::strchr(r.Text, '.') == nullptr;
    if (!digit && !minus && !stop) return false;
  }
  if (r.SingleByteOnly != 0 && size == 2) return false;
  if (r.DoubleByteOnly != 0 && size == 1) return false;
  return true;
}

void InsertCharacter(KeyInputRecord& r, const unsigned char ch[2], int size) {
  // The selection is removed before filtering, so even a rejected character deletes it.
  DeleteKeyInputSelection(&r);
  if (!PassesFilters(r, ch, size)) return;
  // A character larger than the whole input can never fit: trimming for it would never end.
  if (size > r.MaxLength) return;
  // Trims whole characters from the end. Example: MaxLength 4, "abcd", cursor 4, inserting a
  // two-byte character removes 'd' and then 'c', the cursor follows to 2, and the result is "ab"
  // plus the character with the cursor at 4.
  while (r.Length + size > r.MaxLength) {
    const int last = SizeBefore(r, r.Length);
    if (r.Cursor == r.Length) r.Cursor -= last;
    RemoveBytes(r, r.Length - last, last);
  }
  // Shifts the tail, NUL included, right by the character's size.
  std::memmove(r.Text + r.Cursor + size, r.Text + r.Cursor, static_cast<size_t>(r.Length - r.Cursor + 1));
  std::memcpy(r.Text + r.Cursor, ch, static_cast<size_t>(size));
  r.Cursor += size;
  r.Length += size;
}

void FinishKeyInput(KeyInputRecord& r, bool cancelled) {
  r.Ended = 1;
  if (cancelled) r.Cancelled = 1;
  // Clearing the active handle stops later updates from feeding this record; the record stays in
  // use.
  TextInput.ActiveHandle = -1;
}

void EditKeyInput(KeyInputRecord& r, const unsigned char ch[2], int size) {
  const bool shift = IsKeyPressed(kDikLShift) != 0 || IsKeyPressed(kDikRShift) != 0;
  switch (ch[0]) {
    case kCodeHome: MoveCursor(r, 0, shift); return;
    case kCodeEnd: MoveCursor(r, r.Length, shift); return;
    case kCodeLeft:
      if (r.Cursor > 0) MoveCursor(r, r.Cursor - SizeBefore(r, r.Cursor), shift);
      return;
    case kCodeRight:
      if (r.Cursor < r.Length) MoveCursor(r, r.Cursor + SizeAt(r, r.Cursor), shift);
      return;
    case kCodeBackspace:
      if (HasSelection(r)) {
        DeleteKeyInputSelection(&r);
      } else if (r.Cursor > 0) {
        const int n = SizeBefore(r, r.Cursor);
        r.Cursor -= n;
        RemoveBytes(r, r.Cursor, n);
      }
      return;
    case kCodeDelete:
      if (!HasSelection(r)) {
        if (r.Cursor < r.Length) RemoveBytes(r, r.Cursor, SizeAt(r, r.Cursor));
      } else {
        // Shift+Delete on a selection copies it before deleting it, acting as a cut.
        if (shift) CopySelection(r);
        DeleteKeyInputSelection(&r);
      }
      return;
    case kCodeCut:
      if (HasSelection(r)) {
        CopySelection(r);
        DeleteKeyInputSelection(&r);
      }
      return;
    case kCodeCopy:
      if (HasSelection(r)) CopySelection(r);
      return;
    // The pasted bytes go into the ring that UpdateKeyInputStrings is draining, so they are edited
    // within the same call.
    case kCodePaste: PasteClipboard(); return;
    case kCodeEnter: FinishKeyInput(r, false); return;
    case kCodeEscape:
      if (r.CancelAllowed != 0) FinishKeyInput(r, true);
      return;
    case kCodeTab:
    case kCodeUp:
    case kCodeDown: return;
    // Two-byte characters arrive here, because their lead byte matches no editing code.
    default: InsertCharacter(r, ch, size); return;
  }
}

}  // namespace

KeyInputRecord* FindKeyInput(int handle) {
  // Checks the sign and the 5-bit type, then bounds the 16-bit index. The check id must match the
  // slot's, so a handle to a deleted or reused slot fails.
  if (handle < 0 || (handle >> 26 & 0x1F) != kKeyInputHandleType) return nullptr;
  const int index = handle & 0xFFFF;
  if (index >= kMaxKeyInputs) return nullptr;
  KeyInputRecord& r = TextInput.KeyInputs[index];
  if (r.Used == 0 || r.CheckId != (handle >> 16 & 0x3FF)) return nullptr;
  return &r;
}

int DeleteKeyInputSelection(KeyInputRecord* record) {
  if (record == nullptr || !HasSelection(*record)) return 0;
  const int low = record->SelectionStart < record->SelectionEnd ? record->SelectionStart : record->SelectionEnd;
  const int high = record->SelectionStart < record->SelectionEnd ? record->SelectionEnd : record->SelectionStart;
  RemoveBytes(*record, low, high - low);
  // The cursor lands where the removed range began.
  record->Cursor = low;
  ClearSelection(*record);
  return 0;
}

int DeleteKeyInputHandle(int handle) {
  KeyInputRecord* r = FindKeyInput(handle);
  if (r == nullptr) return -1;
  FreeMemory(r->Text);
  *r = KeyInputRecord{};
  if (TextInput.ActiveHandle == handle) TextInput.ActiveHandle = -1;
  // Returns while any other input is still in use: the IME is reset only after the last one goes.
  for (const KeyInputRecord& other : TextInput.KeyInputs)
    if (other.Used != 0) return 0;
  TextInput.KeyInputActive = 0;
  // IME enablement returns to the use-IME setting. When the IME is not used, the candidate list
  // and composition are also dropped.
  const int wanted = TextInput.UseIme != 0 ? 1 : 0;
  if (TextInput.ImeEnabled != wanted) {
    if (WinApi.WINNLSEnableIME != nullptr)
      reinterpret_cast<K_BOOL (*)(K_HWND, K_BOOL)>(WinApi.WINNLSEnableIME)(GetEngineWindowHandle(), wanted);
    TextInput.ImeEnabled = wanted;
  }
  if (wanted == 0) {
    FreeMemory(TextInput.CandidateList);
    TextInput.CandidateList = nullptr;
    TextInput.CandidateListSize = 0;
    TextInput.Composition[0] = '\0';
    TextInput.Composing = 0;
  }
  return 0;
}

int DeleteAllKeyInputHandles() {
  for (int index = 0; index < kMaxKeyInputs; ++index) {
    const KeyInputRecord& r = TextInput.KeyInputs[index];
    // The handle is rebuilt from the slot and its check id, so DeleteKeyInputHandle's lookup
    // passes.
    if (r.Used != 0) DeleteKeyInputHandle(MakeHandle(index, r.CheckId));
  }
  FreeMemory(TextInput.EditBuffer);
  TextInput.EditBuffer = nullptr;
  TextInput.ActiveHandle = -1;
  return 0;
}

int UpdateKeyInputStrings() {
  // The IME restore sequence runs on every call, even without an active input.
  RunImeRestoreSequence();
  if (TextInput.ActiveHandle == -1) return 0;
  KeyInputRecord* r = FindKeyInput(TextInput.ActiveHandle);
  if (r == nullptr) return -1;
  // An ended input takes no characters, so bytes typed afterwards stay queued in the ring.
  if (r->Ended != 0) return 0;
  LimitComposition(*r);
  // Stops as soon as Enter or Escape finishes the input, leaving any later bytes in the ring.
  while (r->Ended == 0) {
    unsigned char ch[2];
    const int size = TakeInputChar(ch, 1);
    if (size == 0) break;
    RestartCursorBlink();
    EditKeyInput(*r, ch, size);
  }
  return 0;
}

int CreateKeyInputForTest(int maxLength, int cancelAllowed, int singleByteOnly, int numericOnly, int doubleByteOnly) {
  // A maxLength of 0 is allowed; such an input then rejects every character, since each is larger
  // than MaxLength.
  if (maxLength < 0) return -1;
  for (int index = 0; index < kMaxKeyInputs; ++index) {
    KeyInputRecord& r = TextInput.KeyInputs[index];
    if (r.Used != 0) continue;
    char* text = static_cast<char*>(KV_ALLOC_ZEROED(maxLength + 1));
    if (text == nullptr) return -1;
    // Cycles through 1 to 1023 and never yields 0: 1023 % 1023 + 1 = 1.
    TextInput.NextCheckId = TextInput.NextCheckId % 0x3FF + 1;
    // Values follow the field order: used, check id, not ended, not cancelled, length 0, the
    // maximum, no selection, view 0, cursor 0, then the text and the flags.
    r = KeyInputRecord{1, TextInput.NextCheckId, 0, 0, 0, maxLength, -1, -1, 0, 0, text,
                       cancelAllowed, singleByteOnly, numericOnly, doubleByteOnly};
    TextInput.KeyInputActive = 1;
    // The new input replaces any earlier one as the active input.
    TextInput.ActiveHandle = MakeHandle(index, r.CheckId);
    return TextInput.ActiveHandle;
  }
  return -1;
}
