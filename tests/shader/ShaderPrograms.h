// Programs of the shader tests: owners of programs and machines, and a shader assembled by the project's
// assembler and created with the model 3 caps (the stage from its version token).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Graphics/Shader/KShader.h"
#include "tools/shaderasm/KShaderAsm.h"

struct ShaderProgramDeleter {
  void operator()(KShaderProgram* p) const { KShaderDestroyProgram(p); }
};
struct ShaderMachineDeleter {
  void operator()(KShaderMachine* m) const { KShaderDestroyMachine(m); }
};
using ProgramPtr = std::unique_ptr<KShaderProgram, ShaderProgramDeleter>;
using MachinePtr = std::unique_ptr<KShaderMachine, ShaderMachineDeleter>;

// nullptr (with a failure naming the reason) when the source does not assemble or the device refuses it.
inline ProgramPtr AssembleProgram(const std::string& source, const char* fileName = "test.asm") {
  std::vector<std::uint32_t> tokens;
  std::string error;
  EXPECT_TRUE(KShaderAssemble(source, fileName, &tokens, &error)) << error;
  if (tokens.empty()) return nullptr;
  const KShaderStage stage = (tokens[0] >> 16) == 0xFFFE ? KShaderStage::Vertex : KShaderStage::Pixel;
  KShaderError why{};
  ProgramPtr p(KShaderCreateProgram(tokens.data(), tokens.size() * 4, stage, KShaderModel3Caps(), &why));
  EXPECT_NE(p, nullptr) << why.message;
  return p;
}
