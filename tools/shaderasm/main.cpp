// shaderasm: assembles one Direct3D 9 shader assembly file into bytecode.
//
//   shaderasm <input.asm> -o <output.pso> [--cpp <output.cpp> --symbol <name>]
//
// The .pso file holds the tokens, little-endian. With --cpp, a C++ source defining `const unsigned char <name>[]`
// and `const std::size_t <name>Size` is written too, for programs that embed the shader. Errors are printed as
// "file:line:column: error: message" and the exit status is 1; nothing is written then.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/shaderasm/KShaderAsm.h"

namespace {

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "shaderasm: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

int Usage() {
  std::fprintf(stderr, "usage: shaderasm <input.asm> -o <output.pso> [--cpp <output.cpp> --symbol <name>]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string input, output, cpp, symbol;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "-o" || arg == "--cpp" || arg == "--symbol") && i + 1 < argc) {
      (arg == "-o" ? output : (arg == "--cpp" ? cpp : symbol)) = argv[++i];
    } else if (input.empty() && !arg.empty() && arg[0] != '-') {
      input = arg;
    } else {
      return Usage();
    }
  }
  if (input.empty() || output.empty() || cpp.empty() != symbol.empty()) return Usage();
  std::ifstream in(input, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: error: cannot read the file\n", input.c_str());
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::uint32_t> tokens;
  std::string error;
  if (!KShaderAssemble(text.str(), input, &tokens, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::string bytes;
  for (std::uint32_t t : tokens)
    for (int k = 0; k < 4; ++k) bytes.push_back(char((t >> (8 * k)) & 0xFF));
  if (!WriteFile(output, bytes)) return 1;
  if (!cpp.empty()) {
    std::string source = "// Made by shaderasm from " + input + ".\n#include <cstddef>\n\nextern const unsigned char " +
                         symbol + "[];\nextern const std::size_t " + symbol + "Size;\nconst unsigned char " + symbol +
                         "[] = {";
    for (std::size_t k = 0; k < bytes.size(); ++k) {
      source += (k % 16 == 0) ? "\n   " : "";
      source += " " + std::to_string(static_cast<unsigned char>(bytes[k])) + ",";
    }
    source += "\n};\nconst std::size_t " + symbol + "Size = sizeof " + symbol + ";\n";
    if (!WriteFile(cpp, source)) return 1;
  }
  return 0;
}
