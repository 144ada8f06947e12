// Copies of a few encoded files, each retagged as a track of its own: reads lines
// "source\tdestination\ttitle\tartist\talbum\ttrack\tyear\tgenre" on standard input, copies the source
// to the destination (folders made as needed) and writes the tags with TagLib. Built and run by
// bench/library_import.mjs; TagLib is a peer of that benchmark, not of the program.

#include <taglib/fileref.h>
#include <taglib/tag.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

int main() {
  std::string line;
  std::size_t done = 0;
  while (std::getline(std::cin, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string part; std::getline(ss, part, '\t');) f.push_back(part);
    if (f.size() != 8) {
      std::cerr << "corpus_retag: bad line: " << line << "\n";
      return 2;
    }
    const std::filesystem::path dst(f[1]);
    std::filesystem::create_directories(dst.parent_path());
    std::filesystem::copy_file(f[0], dst, std::filesystem::copy_options::overwrite_existing);
    TagLib::FileRef ref(dst.c_str());
    if (ref.isNull() || ref.tag() == nullptr) {
      std::cerr << "corpus_retag: TagLib cannot open " << dst << "\n";
      return 2;
    }
    TagLib::Tag* tag = ref.tag();
    tag->setTitle(TagLib::String(f[2], TagLib::String::UTF8));
    tag->setArtist(TagLib::String(f[3], TagLib::String::UTF8));
    tag->setAlbum(TagLib::String(f[4], TagLib::String::UTF8));
    tag->setTrack(static_cast<unsigned>(std::stoul(f[5])));
    tag->setYear(static_cast<unsigned>(std::stoul(f[6])));
    tag->setGenre(TagLib::String(f[7], TagLib::String::UTF8));
    if (!ref.save()) {
      std::cerr << "corpus_retag: cannot save " << dst << "\n";
      return 2;
    }
    ++done;
  }
  std::cout << done << "\n";
  return 0;
}
