// Build tool: writes a C++ source that holds a file's bytes as a constant array.
// Usage: embed_binary <input> <output.cpp> <namespace-qualified variable name>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: embed_binary <input> <output.cpp> <name>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string name = argv[3];
  std::ofstream out(argv[2], std::ios::binary);
  out << "// Generated from " << argv[1] << "; do not edit.\n#include <cstdint>\n#include <span>\n";
  out << "namespace korvenhale::embedded {\nnamespace {\nconstexpr std::uint8_t kData[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) out << "\n";
    out << static_cast<unsigned>(bytes[i]) << ",";
  }
  if (bytes.empty()) out << "0";
  out << "\n};\n}  // namespace\n";
  out << "std::span<const std::uint8_t> " << name << "() { return {kData, " << bytes.size() << "}; }\n";
  out << "}  // namespace korvenhale::embedded\n";
  return out ? 0 : 1;
}
