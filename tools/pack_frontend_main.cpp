// vornix-pack-frontend <output folder of the front-end build> <generated .cpp>
// Writes the stored front-end table; the .cpp is replaced only when its text changes, so an
// unchanged front-end does not rebuild the program.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "vornix/tools/frontend_pack.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "uso: vornix-pack-frontend <carpeta dist> <salida.cpp>\n");
    return 2;
  }
  auto packed = vornix::tools::pack_folder(argv[1]);
  if (!packed) {
    std::fprintf(stderr, "vornix-pack-frontend: %s\n", packed.error().to_string().c_str());
    return 1;
  }
  const auto text = vornix::tools::generate_table_source(*packed);
  {
    std::ifstream old(argv[2], std::ios::binary);
    if (old && std::string((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>()) == text) return 0;
  }
  const std::string tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      std::fprintf(stderr, "vornix-pack-frontend: no se pudo escribir %s\n", tmp.c_str());
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), argv[2]) != 0) {
    std::fprintf(stderr, "vornix-pack-frontend: no se pudo reemplazar %s\n", argv[2]);
    return 1;
  }
  return 0;
}
