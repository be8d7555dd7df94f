// Reading files in one go and writing them through a temporary file renamed into place.
#include "tools/varsmm/ImageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace varsmm {
namespace {

std::string Reason() {
  return std::strerror(errno);
}

// Writes all of size bytes to fd. Returns false with errno set.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Replaces the file at path (no symbolic link) with bytes through a temporary file beside it;
// errors name the file as shown.
bool ReplaceFile(const std::string& path, const std::string& shown,
                 const std::vector<uint8_t>& bytes, std::string* error) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temporary = (slash == std::string::npos ? "" : folder) + "." + base + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) {
    *error = "cannot write " + shown + ": " + Reason();
    return false;
  }
  mode_t mode = 0;
  struct stat existing;
  if (stat(path.c_str(), &existing) == 0) {
    mode = existing.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  const bool written =
      fchmod(fd, mode) == 0 && WriteAll(fd, bytes.data(), bytes.size()) && fsync(fd) == 0;
  const std::string reason = written ? "" : Reason();
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + shown + ": " + (written ? Reason() : reason);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

// More than any image, value or JSON store the tool takes (an endless /dev/zero or pipe).
constexpr size_t kMaxInput = size_t{64} << 20;

bool ReadInput(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
  const bool standardInput = path == "-";
  const int fd = standardInput ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot read " + path + ": " + Reason();
    return false;
  }
  bytes->clear();
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
    bytes->reserve(std::min(static_cast<size_t>(info.st_size), kMaxInput + 1));
  // One read for a regular file: the buffer already has its size; pipes arrive in pieces.
  size_t have = 0;
  for (;;) {
    if (bytes->capacity() - have == 0) bytes->reserve(have < 65536 ? 65536 : have * 2);
    bytes->resize(bytes->capacity());
    const ssize_t got = ::read(fd, bytes->data() + have, bytes->size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      const bool failed = got < 0;
      const std::string reason = failed ? Reason() : "";
      bytes->resize(have);
      if (!standardInput) ::close(fd);
      if (failed) {
        *error = "cannot read " + path + ": " + reason;
        return false;
      }
      return true;
    }
    have += static_cast<size_t>(got);
    if (have > kMaxInput) {
      if (!standardInput) ::close(fd);
      *error = "cannot read " + path + ": larger than 64 MiB";
      return false;
    }
  }
}

bool WriteFileSafely(const std::string& path, const std::vector<uint8_t>& bytes,
                     std::string* error) {
  if (path == "-") {
    if (!WriteAll(STDOUT_FILENO, bytes.data(), bytes.size())) {
      *error = "cannot write standard output: " + Reason();
      return false;
    }
    return true;
  }
  // A symbolic link stays a link: the file it names is the one replaced.
  std::string target = path;
  struct stat link;
  if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
      *error = "cannot write " + path + ": " + Reason();
      return false;
    }
    target = resolved;
    std::free(resolved);
  }
  // Also for root, who may write anything: a file without any write permission bit is read-only.
  struct stat existing;
  if (stat(target.c_str(), &existing) == 0 &&
      (access(target.c_str(), W_OK) != 0 || (existing.st_mode & 0222) == 0)) {
    *error = "cannot write " + path + ": the file is read-only";
    return false;
  }
  return ReplaceFile(target, path, bytes, error);
}

bool WriteFileSafely(const std::string& path, const std::string& text, std::string* error) {
  return WriteFileSafely(path, std::vector<uint8_t>(text.begin(), text.end()), error);
}

bool PathExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat first, second;
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace varsmm
