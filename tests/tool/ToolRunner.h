// Running the built varsmm tool as a user does, and the image files its tests make and compare.
#pragma once

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace test {

struct ToolRun {
  int exitCode;
  std::string out;  // stdout and stderr together, or stdout alone when stderr is split off
  std::string err;  // stderr, when split off
};

inline std::string ReadAll(FILE* file) {
  std::string text;
  std::array<char, 4096> chunk;
  size_t n;
  while ((n = fread(chunk.data(), 1, chunk.size(), file)) > 0)
    text.append(chunk.data(), n);
  return text;
}

// Runs `varsmm arguments` through the shell (arguments may hold redirections and quotes); with
// splitErr its stderr is kept apart from its stdout. prefix runs before it in the same shell.
inline ToolRun Varsmm(const std::string& arguments, bool splitErr = false,
                      const std::string& prefix = "") {
  ToolRun run{-1, {}, {}};
  FILE* err = splitErr ? std::tmpfile() : nullptr;
  if (splitErr && err == nullptr) return run;
  const std::string redirect =
      splitErr ? " 2>/proc/self/fd/" + std::to_string(fileno(err)) : std::string(" 2>&1");
  const std::string command = prefix + std::string(VARSMM_TOOL) + " " + arguments + redirect;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe != nullptr) {
    run.out = ReadAll(pipe);
    const int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  if (err != nullptr) {
    std::rewind(err);
    run.err = ReadAll(err);
    std::fclose(err);
  }
  return run;
}

inline size_t Lines(const std::string& text) {
  size_t lines = 0;
  for (char c : text)
    lines += c == '\n';
  return lines;
}

inline std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The SHA-256 of a file as hex, or "missing" when there is none.
inline std::string FileSha256(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return "missing";
  const std::vector<uint8_t> bytes = FileBytes(path);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  std::string text;
  char hex[3];
  for (unsigned char b : digest) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    text += hex;
  }
  return text;
}

// A fresh folder for each test, removed afterwards.
class ToolFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/varsmm-tool-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
  }
  void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static bool Exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
  }
  // The names in the test's folder, for checking that no temporary file was left behind.
  std::string FolderListing() const { return ReadAllOf("ls -A '" + dir_ + "'"); }
  static std::string ReadAllOf(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string text = ReadAll(pipe);
    pclose(pipe);
    return text;
  }

  std::string dir_;
};

}  // namespace test
