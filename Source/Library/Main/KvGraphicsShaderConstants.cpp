// The shader constant store: banks of register values per kind, the choice of banks in force, and the uploads
// that bring the device's registers to the winning values.
//
// Each register's winner is kept in ActiveBank and moves only on writes, clears and bank switches. Every upload
// goes through UploadConstantRange, which compares with the engine's copy of the device registers and sends only
// the runs that differ, so repeated writes of the same fixed constants cost nothing on the device.
//
// Depends on: the device (its constant calls) and the programmable-shader flag of the built-in shaders.
#include "Library/Main/KvGraphicsShaderConstants.h"

#include <cstring>

#include "Library/Main/KvGraphicsDevice.h"
#include "Library/Main/KvGraphicsInternal.h"

ShaderConstantSet ShaderConstants;

namespace {

struct KindShape {
  int registers, size;
};
constexpr KindShape kKindShapes[kShaderConstantKindCount] = {{256, 16}, {16, 16}, {16, 4},
                                                              {224, 16}, {16, 16}, {16, 4}};

bool ValidKind(int kind) { return kind >= 0 && kind < kShaderConstantKindCount; }
bool ValidBank(int bank) { return bank >= 0 && bank < kShaderConstantBankCount; }

// [first, first + count) within the kind's registers; checked without overflow.
bool ValidRange(int kind, int first, int count) {
  return ValidKind(kind) && first >= 0 && count >= 0 && first <= kKindShapes[kind].registers &&
         count <= kKindShapes[kind].registers - first;
}

std::uint8_t* RegisterAt(ShaderConstantBlock& block, int r) { return block.Values + r * block.RegisterSize; }

// One run of registers to the device, by the kind's call.
void SendToDevice(int kind, int first, const std::uint8_t* values, int count) {
  K_IDirect3DDevice9* d = D3D.Device;
  if (d == nullptr || D3DSettings.ProgrammableShaders == 0 || count <= 0) return;
  const auto f = reinterpret_cast<const float*>(values);
  const auto i = reinterpret_cast<const K_INT*>(values);
  const auto b = reinterpret_cast<const K_BOOL*>(values);
  const auto start = static_cast<K_UINT>(first), n = static_cast<K_UINT>(count);
  switch (kind) {
    case kVertexFloatConstants: d->SetVertexShaderConstantF(start, f, n); break;
    case kVertexIntConstants: d->SetVertexShaderConstantI(start, i, n); break;
    case kVertexBoolConstants: d->SetVertexShaderConstantB(start, b, n); break;
    case kPixelFloatConstants: d->SetPixelShaderConstantF(start, f, n); break;
    case kPixelIntConstants: d->SetPixelShaderConstantI(start, i, n); break;
    default: d->SetPixelShaderConstantB(start, b, n); break;
  }
}

// The highest bank in force below `bank` that holds a value for register r, or none.
std::uint8_t HighestHolderBelow(const ShaderConstantSet& s, int kind, int bank, int r) {
  for (int b = bank - 1; b >= 0; --b)
    if (s.InForce[b] != 0 && s.Used[kind][b][r] != 0) return static_cast<std::uint8_t>(b);
  return kNoConstantBank;
}

}  // namespace

int ResetShaderConstantStore(ShaderConstantSet* set) {
  std::memset(set, 0, sizeof *set);
  for (int k = 0; k < kShaderConstantKindCount; ++k) {
    for (int b = 0; b < kShaderConstantBankCount; ++b) {
      set->Blocks[k][b].RegisterCount = kKindShapes[k].registers;
      set->Blocks[k][b].RegisterSize = kKindShapes[k].size;
    }
    set->Device[k].RegisterCount = kKindShapes[k].registers;
    set->Device[k].RegisterSize = kKindShapes[k].size;
  }
  return 0;
}

int ResetShaderConstantStore() { return ResetShaderConstantStore(&ShaderConstants); }

int TrackConstantRange(ShaderConstantBlock* block, int add, int first, int count) {
  if (first < 0 || count < 0 || first > block->RegisterCount || count > block->RegisterCount - first) return -1;
  if (count == 0) return 0;
  const int end = first + count;
  ShaderConstantRange out[kShaderConstantRoom + 1];
  int n = 0;
  if (add != 0) {
    int start = first, stop = end;
    bool placed = false;
    for (int i = 0; i < block->RangeCount; ++i) {
      const ShaderConstantRange r = block->Ranges[i];
      if (r.End < start) {
        out[n++] = r;
      } else if (r.Start > stop) {
        if (!placed) out[n++] = {static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(stop)};
        placed = true;
        out[n++] = r;
      } else {
        // Overlaps or touches: merged into the new run.
        if (r.Start < start) start = r.Start;
        if (r.End > stop) stop = r.End;
      }
    }
    if (!placed) out[n++] = {static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(stop)};
  } else {
    for (int i = 0; i < block->RangeCount; ++i) {
      const ShaderConstantRange r = block->Ranges[i];
      if (r.End <= first || r.Start >= end) {
        out[n++] = r;
        continue;
      }
      if (r.Start < first) out[n++] = {r.Start, static_cast<std::uint16_t>(first)};
      if (r.End > end) out[n++] = {static_cast<std::uint16_t>(end), r.End};
    }
  }
  // Disjoint runs that do not touch number at most half the registers, rounded up: they always fit.
  std::memcpy(block->Ranges, out, n * sizeof out[0]);
  block->RangeCount = n;
  return 0;
}

int MarkConstantRangeBank(const ShaderConstantBlock* block, std::uint8_t* bankBytes, int bank) {
  for (int i = 0; i < block->RangeCount; ++i)
    std::memset(bankBytes + block->Ranges[i].Start, bank, block->Ranges[i].End - block->Ranges[i].Start);
  return 0;
}

int UploadConstantRange(const void* values, int first, ShaderConstantSet* set, int kind, int count) {
  if (!ValidRange(kind, first, count)) return -1;
  ShaderConstantBlock& device = set->Device[kind];
  const int size = device.RegisterSize;
  // The values the registers take: the given ones, or each register's winner; a register without a winner keeps
  // what the device holds.
  std::uint8_t wanted[kShaderConstantRoom * kShaderConstantRegisterBytes];
  for (int i = 0; i < count; ++i) {
    const int r = first + i;
    const std::uint8_t* from = nullptr;
    if (values != nullptr) {
      from = static_cast<const std::uint8_t*>(values) + i * size;
    } else {
      const std::uint8_t bank = set->ActiveBank[kind][r];
      from = bank == kNoConstantBank ? RegisterAt(device, r) : RegisterAt(set->Blocks[kind][bank], r);
    }
    std::memcpy(wanted + i * size, from, size);
  }
  // Only the runs that differ from the device's registers are sent.
  int i = 0;
  while (i < count) {
    if (std::memcmp(wanted + i * size, RegisterAt(device, first + i), size) == 0) {
      ++i;
      continue;
    }
    int j = i + 1;
    while (j < count && std::memcmp(wanted + j * size, RegisterAt(device, first + j), size) != 0) ++j;
    SendToDevice(kind, first + i, wanted + i * size, j - i);
    std::memcpy(RegisterAt(device, first + i), wanted + i * size, (j - i) * size);
    i = j;
  }
  return 0;
}

int WriteShaderConstants(ShaderConstantSet* set, int kind, int bank, int first, const void* values, int count,
                         int track) {
  if (!ValidRange(kind, first, count) || !ValidBank(bank) || (values == nullptr && count > 0)) return -1;
  if (count == 0) return 0;
  ShaderConstantBlock& block = set->Blocks[kind][bank];
  if (track != 0) TrackConstantRange(&block, 1, first, count);
  std::memcpy(RegisterAt(block, first), values, count * block.RegisterSize);
  const bool inForce = set->InForce[bank] != 0;
  for (int r = first; r < first + count; ++r) {
    set->Used[kind][bank][r] = 1;
    std::uint8_t& active = set->ActiveBank[kind][r];
    if (inForce && (active == kNoConstantBank || active <= bank)) active = static_cast<std::uint8_t>(bank);
  }
  if (inForce) UploadConstantRange(nullptr, first, set, kind, count);
  return 0;
}

int ClearShaderConstants(ShaderConstantSet* set, int kind, int bank, int first, int count) {
  if (!ValidRange(kind, first, count) || !ValidBank(bank)) return -1;
  if (count == 0) return 0;
  TrackConstantRange(&set->Blocks[kind][bank], 0, first, count);
  bool passed = false;
  for (int r = first; r < first + count; ++r) {
    set->Used[kind][bank][r] = 0;
    std::uint8_t& active = set->ActiveBank[kind][r];
    if (active != bank) continue;
    // Only a bank in force may take the register over: a bank out of force must not reach the device.
    active = HighestHolderBelow(*set, kind, bank, r);
    if (active != kNoConstantBank) passed = true;
  }
  if (passed) UploadConstantRange(nullptr, first, set, kind, count);
  return 0;
}

int SelectConstantBanks(ShaderConstantSet* set, std::uint32_t mask) {
  mask &= (1u << kShaderConstantBankCount) - 1;
  if (mask == set->BankMask) return 0;
  set->BankMask = mask;
  for (int b = 0; b < kShaderConstantBankCount; ++b) set->InForce[b] = (mask >> b) & 1;
  for (int k = 0; k < kShaderConstantKindCount; ++k) {
    std::uint8_t fresh[kShaderConstantRoom];
    std::memset(fresh, kNoConstantBank, sizeof fresh);
    for (int b = 0; b < kShaderConstantBankCount; ++b)
      if (set->InForce[b] != 0) MarkConstantRangeBank(&set->Blocks[k][b], fresh, b);
    std::uint8_t old[kShaderConstantRoom];
    std::memcpy(old, set->ActiveBank[k], sizeof old);
    std::memcpy(set->ActiveBank[k], fresh, sizeof fresh);
    // Every run whose winner moves to another bank; registers left without one keep their device values.
    const int registers = kKindShapes[k].registers;
    int r = 0;
    while (r < registers) {
      if (fresh[r] == kNoConstantBank || fresh[r] == old[r]) {
        ++r;
        continue;
      }
      int end = r + 1;
      while (end < registers && fresh[end] != kNoConstantBank && fresh[end] != old[end]) ++end;
      UploadConstantRange(nullptr, r, set, k, end - r);
      r = end;
    }
  }
  return 0;
}

int SelectConstantBanks(int banks) { return SelectConstantBanks(&ShaderConstants, static_cast<std::uint32_t>(banks)); }

int UploadAllShaderConstants(const ShaderConstantSet* set) {
  for (int k = 0; k < kShaderConstantKindCount; ++k)
    SendToDevice(k, 0, set->Device[k].Values, kKindShapes[k].registers);
  return 0;
}

int NoteDeviceShaderConstants(int kind, int first, const void* values, int count) {
  if (!ValidRange(kind, first, count) || values == nullptr) return -1;
  ShaderConstantBlock& device = ShaderConstants.Device[kind];
  std::memcpy(RegisterAt(device, first), values, count * device.RegisterSize);
  return 0;
}
