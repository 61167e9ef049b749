// The project's shader assembler: Direct3D 9 shader assembly text (models 2.0, 2_x and 3.0) to bytecode.
//
// Input: a version line (vs_2_0, vs_2_x, vs_3_0, ps_2_0, ps_2_x, ps_3_0), then one instruction per line: def, defi,
// defb, dcl forms (dcl_position v0, dcl_texcoord1 o2.xy, dcl_2d s0, dcl_cube, dcl_volume, dcl t0, dcl_centroid,
// dcl vPos.xy, dcl vFace), instruction suffixes (_sat, _pp, _centroid, comparisons _gt _ge _lt _le _eq _ne of if,
// break and setp), (p0)/(!p0.x) predicates, source negation and _abs, swizzles, write masks, relative addressing
// (c[a0.x + 4], c4[aL], v[aL], o[aL + 1]), labels (label l0) and comments (//, ; and /* */).
// Output: the version token, a constant table comment (entry count at byte 24, entries from byte 40) naming each
// run of constant registers the shader reads and each sampler it declares, the instructions and the end token.
// The result is checked with the device's own validator (caps of vertex and pixel shader 3.0).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Assembles `source`. On failure returns false and sets *error to "file:line:column: error: message".
bool KShaderAssemble(std::string_view source, std::string_view fileName, std::vector<std::uint32_t>* tokens,
                     std::string* error);
// The same without the validator's check: for tests that hand the validator streams it must refuse.
bool KShaderAssembleUnchecked(std::string_view source, std::string_view fileName, std::vector<std::uint32_t>* tokens,
                              std::string* error);
