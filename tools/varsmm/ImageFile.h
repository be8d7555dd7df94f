// The files the tool reads and writes. Every file it writes (an image, a JSON store, a picture)
// goes to a temporary file beside the target that is renamed into place once it is complete, so
// a full disk or a crash leaves the old file or none, never a damaged or partial one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varsmm {

// Reads a whole file, or standard input for "-", in one go. Returns false with *error set
// ("cannot read PATH: <reason>") when it cannot be read or holds more than 64 MiB.
bool ReadInput(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);

// Writes bytes to path through a temporary file in the same folder, renamed over path once
// written and flushed; "-" writes to standard output. An existing file keeps its permissions, a
// new one gets 0666 less the umask. Returns false with *error set ("cannot write PATH: <reason>")
// when any step fails; path is then as it was before.
bool WriteFileSafely(const std::string& path, const std::vector<uint8_t>& bytes,
                     std::string* error);
bool WriteFileSafely(const std::string& path, const std::string& text, std::string* error);

// Returns whether something is at path.
bool PathExists(const std::string& path);

// Whether both paths name the same existing file (through links too).
bool SameFile(const std::string& a, const std::string& b);

}  // namespace varsmm
