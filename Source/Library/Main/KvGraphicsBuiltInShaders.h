// The engine's built-in shaders: the two archives of shader programs carried in its data, the 2D base pixel
// shaders made from the first, the mask shader, the vertex declarations of the 3D vertex formats, the
// full-brightness lookup volume, and the fixed constant registers the 3D paths read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Library/Main/KvArchive_.h"
#include "Library/Main/KvGraphicsDevice.h"

// ---------------------------------------------------------------------------------------------------------------
// Archives

// Archive 2's table of precompiled programs: 64 entries of four 16-bit sizes, the programs following the 512-byte
// table one after another. A non-zero size has its program's bytes; the others are null.
inline constexpr int kBuiltInShaderTableEntries = 64 * 4;
struct BuiltInShaderSizeTable {
  std::uint16_t Sizes[kBuiltInShaderTableEntries];
  const std::uint8_t* Data[kBuiltInShaderTableEntries];
};
// The member of archive 2 that holds it.
inline constexpr const char* kBuiltInShaderSizeTableName = "RGBAMix_SizeTable.bin";

struct BuiltInShaderArchivesState {
  int Opened;
  ArchiveRecord Archives[2];
  std::uint8_t* Images[2];  // the decompressed archives (engine allocator)
  BuiltInShaderSizeTable SizeTable;
};
extern BuiltInShaderArchivesState BuiltInShaderArchives;

int OpenBuiltInShaderArchives();   // 1 when both are open (also when they already were), 0 on failure
int CloseBuiltInShaderArchives();  // 1
// A member's bytes in the open archive 1 or 2, or NULL when it is missing (or the archives are closed).
const std::uint8_t* FindBuiltInShader(int archive, const char* name, std::size_t* size);
// The compressed images the archives are opened from: the ones built into the program, or others (tests).
// NULL images restore the built-in ones.
void UseBuiltInShaderArchiveImages(const std::uint8_t* image1, std::size_t size1, const std::uint8_t* image2,
                                   std::size_t size2);

// ---------------------------------------------------------------------------------------------------------------
// Shader objects

inline constexpr int kUntexturedPixelShaderCount = 7 * 2;
inline constexpr int kTexturedPixelShaderCount = 4 * 7 * 2 * 2 * 2;
// [stage kind][second index]
extern K_IDirect3DPixelShader9* UntexturedPixelShaders[7][2];
// [blend-graphic kind][stage kind][ignore colour][ignore texture alpha][last index], flat at
// kind * 56 + stage * 8 + ignore colour * 4 + ignore alpha * 2 + last.
extern K_IDirect3DPixelShader9* TexturedPixelShaders[4][7][2][2][2];
extern K_IDirect3DPixelShader9* MaskBlendPixelShader;

// Unbinds the vertex and pixel shader and forgets them in the state cache.
void UnbindDeviceShaders();
// Releases a device object and forgets it.
template <class T>
void ReleaseDeviceObject(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

// Whether a draw's selection can reach an entry: the ignore-colour flag and the last indices are never set, and
// a blend graphic uses stage kinds 0, 2 and 3 only.
bool UntexturedShaderReachable(int kind, int second);
bool TexturedShaderReachable(int blend, int kind, int ignoreColour, int ignoreAlpha, int last);

// ---------------------------------------------------------------------------------------------------------------
// Vertex declarations

inline constexpr int kModelVertexKinds = 6;
inline constexpr int kModelVertexVariants = 9;
// [kind * 9 + variant]: kind = tangent space * 3 + skinning, variant = the number of texture-coordinate sets.
extern K_IDirect3DVertexDeclaration9* ModelVertexDeclarations[kModelVertexKinds * kModelVertexVariants];
// The user-shader 3D layout and its tangent-space variant, UserShaderVertexDeclarations (declared in
// KvGraphicsShader.h), are made and released with these.
// The elements of a model declaration (end marker included); the count of elements before it.
int BuildModelVertexElements(int kind, int variant, K_D3DVERTEXELEMENT9 out[20]);

// ---------------------------------------------------------------------------------------------------------------
// The full-brightness lookup volume (D3D.LookupVolume)

inline constexpr int kMaxBrightnessVolumeSide = 128;
// Writes the volume's texels (X8R8G8B8, 128 x 128 x 128) with the given pitches.
void FillMaxBrightnessVolume(std::uint8_t* bits, int rowPitch, int slicePitch);
