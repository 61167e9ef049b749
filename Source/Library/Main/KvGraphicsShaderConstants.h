// The shader constant store: four banks of values for the six register kinds of the device's shaders, of which a
// bit mask puts some in force. For each register the highest bank in force that holds a value wins, and only
// values that change what the device holds are uploaded.
//
// The engine writes its fixed constants (transforms, fog, shadow maps) into bank 0; the image filters and user
// drawing use the higher banks. Main thread only.
#pragma once

#include <cstdint>

// The register kinds, in the store's order.
enum ShaderConstantKind {
  kVertexFloatConstants = 0,  // 256 registers of four floats
  kVertexIntConstants = 1,    // 16 registers of four ints
  kVertexBoolConstants = 2,   // 16 registers of one 32-bit bool
  kPixelFloatConstants = 3,   // 224 registers of four floats
  kPixelIntConstants = 4,     // 16 registers of four ints
  kPixelBoolConstants = 5,    // 16 registers of one 32-bit bool
};

inline constexpr int kShaderConstantKindCount = 6;
inline constexpr int kShaderConstantBankCount = 4;
inline constexpr int kShaderConstantRoom = 256;  // registers a block has room for (the most of any kind)
inline constexpr int kShaderConstantRegisterBytes = 16;
inline constexpr std::uint8_t kNoConstantBank = 255;

// A half-open run [Start, End) of registers.
struct ShaderConstantRange {
  std::uint16_t Start, End;
};

// One kind's registers in one bank (or on the device): the runs this bank has set, sorted and disjoint, and the
// values.
struct ShaderConstantBlock {
  ShaderConstantRange Ranges[kShaderConstantRoom];
  int RangeCount;
  int RegisterCount;  // registers of the kind
  int RegisterSize;   // bytes of one register
  std::uint8_t Values[kShaderConstantRoom * kShaderConstantRegisterBytes];
};

struct ShaderConstantSet {
  int InForce[kShaderConstantBankCount];  // 0/1
  std::uint32_t BankMask;                 // bit b: bank b in force
  ShaderConstantBlock Blocks[kShaderConstantKindCount][kShaderConstantBankCount];
  std::uint8_t Used[kShaderConstantKindCount][kShaderConstantBankCount][kShaderConstantRoom];  // bank holds a value
  ShaderConstantBlock Device[kShaderConstantKindCount];  // what was last uploaded (the engine's copy)
  std::uint8_t ActiveBank[kShaderConstantKindCount][kShaderConstantRoom];  // the bank in force, 255 none
};

// The engine's store.
extern ShaderConstantSet ShaderConstants;

// Every register of every bank empty, the device copy zero, no bank in force; 0.
int ResetShaderConstantStore(ShaderConstantSet* set);
// Puts the banks of `mask` (bits 0..3) in force and uploads the registers whose winning value changes; 0.
int SelectConstantBanks(ShaderConstantSet* set, std::uint32_t mask);
// Writes `count` registers of `kind` from `first` into `bank` (values: count registers of the kind's size). With
// `track` the registers join the bank's runs, which keep them in force across bank switches. Uploads what changes
// when the bank is in force. 0; -1 for a bad kind or bank, a negative count or registers past the kind's end.
int WriteShaderConstants(ShaderConstantSet* set, int kind, int bank, int first, const void* values, int count,
                         int track);
// Empties `count` registers of `kind` from `first` in `bank`; each register this bank won passes to the highest
// bank in force below that still holds a value, which is uploaded. 0; -1 as for WriteShaderConstants.
int ClearShaderConstants(ShaderConstantSet* set, int kind, int bank, int first, int count);
// Uploads `count` registers of `kind` from `first` (values NULL: each from its winning bank) and keeps them as the
// device copy. Only runs whose values differ from the device copy reach the device. 0; -1 for a bad range.
int UploadConstantRange(const void* values, int first, ShaderConstantSet* set, int kind, int count);
// Adds [first, first + count) to the block's runs, merging what overlaps or touches it (add 1), or takes it away,
// splitting a run that holds it strictly (add 0). 0; -1 for a range outside the block's registers.
int TrackConstantRange(ShaderConstantBlock* block, int add, int first, int count);
// bankBytes[r] = bank for every register r of the block's runs; 0.
int MarkConstantRangeBank(const ShaderConstantBlock* block, std::uint8_t* bankBytes, int bank);
// Sends the device copy of every register of every kind again (a new device, or states re-applied); 0. Nothing
// without a device or without programmable shaders.
int UploadAllShaderConstants(const ShaderConstantSet* set);
// Records `count` registers of `kind` from `first` that were sent to the device outside the store; 0.
int NoteDeviceShaderConstants(int kind, int first, const void* values, int count);
