#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vornix::testing {

// Runs a program with arguments and waits; returns its exit status (or -1 when it could not start).
int run_program(const std::vector<std::string>& argv);
// The same, giving what the program wrote on standard output when it exited with 0.
std::optional<std::string> program_output(const std::vector<std::string>& argv);

// The container's and streams' tags of a file as ffprobe reads them ("TAG:name=value"), names
// lower-cased, the first of a name kept; empty when ffprobe fails.
std::map<std::string, std::string> probe_file_tags(const std::filesystem::path& file);

// Makes an audio file with the ffmpeg program from a lavfi source, e.g.
//   make_audio(dir / "sine.flac", "sine=frequency=440:sample_rate=44100:duration=2", {"-ac", "2"});
// Output options (codec, channels, rate) go in `output_args`; the format follows the file's extension.
// Throws when ffmpeg fails, so a test never passes on a missing fixture.
std::filesystem::path make_audio(const std::filesystem::path& out, const std::string& lavfi_source,
                                 const std::vector<std::string>& output_args = {});

} // namespace vornix::testing
