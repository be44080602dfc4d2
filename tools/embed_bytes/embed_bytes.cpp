// Build-time helper: turns a binary file into a C++ source that defines
//   namespace <ns> { extern const unsigned char <name>[]; extern const std::size_t <name>_size; }
// Usage: embed_bytes <input> <output.cpp> <namespace> <name>
// The bytes are written as string-literal chunks, which compilers read far
// faster than a list of integers.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: embed_bytes <input> <output.cpp> <namespace> <name>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "embed_bytes: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string out;
  out.reserve(bytes.size() * 4 + 1024);
  out += "// Generated at build time from ";
  out += argv[1];
  out += "; do not edit.\n#include <cstddef>\nnamespace ";
  out += argv[3];
  out += " {\nextern const unsigned char ";
  out += argv[4];
  out += "[];\nextern const std::size_t ";
  out += argv[4];
  out += "_size;\nalignas(16) const unsigned char ";
  out += argv[4];
  out += "[] =\n";
  static const char hex[] = "0123456789abcdef";
  if (bytes.empty()) out += "\"\"";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 64 == 0) out += i == 0 ? "\"" : "\"\n\"";
    out += "\\x";
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 15];
  }
  if (!bytes.empty()) out += "\"";
  out += ";\nconst std::size_t ";
  out += argv[4];
  out += "_size = " + std::to_string(bytes.size()) + ";\n}\n";
  std::ofstream o(argv[2], std::ios::binary);
  o << out;
  if (!o) {
    std::fprintf(stderr, "embed_bytes: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
