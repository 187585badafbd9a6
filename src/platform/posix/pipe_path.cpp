/*
 * Maps a Windows pipe name such as \\.\pipe\Name to the path of a Unix-domain socket in a
 * directory belonging to the user, and checks or creates that directory. PipeSocketPath only works
 * out the path; whether the directory can be relied on is decided separately by
 * CheckPipeDirectory. The directory is worked out from the environment on each call, so these
 * functions agree only while XDG_RUNTIME_DIR stays the same.
 */
#include "platform/posix/pipe_path.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/ascii.h"
#include "platform/posix/errors.h"
#include "platform/posix/hex.h"

namespace orv::posix {

namespace {

// "." or this machine's name, in full or its first label.
bool IsLocalServer(const char* server, size_t length) {
  if (length == 1 && server[0] == '.') return true;
  char host[256] = {};
  // The last byte stays zero because gethostname need not terminate a name it cut short.
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return false;
  if (EqualsIgnoringAsciiCase({server, length}, host)) return true;
  char* dot = std::strchr(host, '.');
  if (dot) {
    *dot = '\0';
    if (EqualsIgnoringAsciiCase({server, length}, host)) return true;
  }
  return false;
}

}  // namespace

// Lower-casing gives names that differ only in case the same socket. Escaping '/' keeps the name a
// single path component, and '%' is itself escaped so it can't imitate an escape: "A/b.." becomes
// "a%2Fb.%2E".
std::string EncodePipeName(const char* name, size_t length) {
  std::string out;
  out.reserve(length * 3);
  for (size_t i = 0; i < length; ++i) {
    char c = LowerAscii(name[i]);
    // A '.' stays only where it can start neither the name nor a "..".
    bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                 (c == '.' && i != 0 && name[i - 1] != '.');
    if (plain) {
      out.push_back(c);
    } else {
      unsigned char byte = static_cast<unsigned char>(c);
      out.push_back('%');
      AppendHexByte(out, byte, HexCase::Upper);
    }
  }
  return out;
}

std::string PipeDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return std::string(runtime) + "/orvastrell-pipes";
  // /tmp is shared, so the effective user id keeps users' directories apart.
  return "/tmp/orvastrell-pipes-" + std::to_string(static_cast<unsigned long>(geteuid()));
}

bool PipeSocketPath(const char* pipeName, std::string* path, DWORD* error) {
  if (!pipeName || pipeName[0] != '\\' || pipeName[1] != '\\') {
    *error = ERROR_INVALID_NAME;
    return false;
  }
  const char* server = pipeName + 2;
  const char* serverEnd = std::strchr(server, '\\');
  if (!serverEnd || serverEnd == server) {
    *error = ERROR_INVALID_NAME;
    return false;
  }
  if (!IsLocalServer(server, static_cast<size_t>(serverEnd - server))) {
    *error = ERROR_BAD_NETPATH;
    return false;
  }
  const char* kind = serverEnd + 1;
  if (!EqualsIgnoringAsciiCase({kind, 4}, "pipe") || kind[4] != '\\' || kind[5] == '\0') {
    *error = ERROR_INVALID_NAME;
    return false;
  }
  // Further backslashes belong to the name and are encoded as %5C.
  const char* name = kind + 5;
  std::string full = PipeDirectory() + "/" + EncodePipeName(name, std::strlen(name));
  // An equal size is refused too, since sun_path must also hold the terminating NUL.
  if (full.size() >= sizeof(sockaddr_un::sun_path)) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return false;
  }
  *path = std::move(full);
  return true;
}

bool CheckPipeDirectory(DWORD* error) {
  std::string dir = PipeDirectory();
  struct stat st;
  // lstat reports a symbolic link itself, where stat would describe its target.
  if (lstat(dir.c_str(), &st) != 0) {
    *error = Win32ErrorFromErrno(errno);
    return false;
  }
  // A directory that someone else could have made or can write to would let
  // them stand in for the simulator.
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    *error = ERROR_ACCESS_DENIED;
    return false;
  }
  return true;
}

// A directory that already exists is no error here, but it must pass the same check as a new one.
// ENOENT from mkdir means the parent is missing, hence the path error.
bool EnsurePipeDirectory(DWORD* error) {
  std::string dir = PipeDirectory();
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = errno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno);
    return false;
  }
  return CheckPipeDirectory(error);
}

}  // namespace orv::posix
