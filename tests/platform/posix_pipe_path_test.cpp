// Linux pipe names: encoding NAME into a file name and checking the per-user
// directory that holds the pipes' sockets.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/posix/pipe_path.h"
#include "support/test_peer.h"

namespace orv::posix {
namespace {

// An encoded name has to be a single plain file name, whatever bytes the pipe name holds. Letters
// are folded to lower case, so names that differ only in ASCII case share one file, while the hex
// digits of an escape stay in upper case, as in %5C.
TEST(PipeNameEncoding, UnsafeBytesAreEscapedAndCaseIsFolded) {
  struct Case {
    std::string name;
    std::string encoded;
  };
  // A dot is escaped when it opens the name or follows another dot of the input, not of the
  // output. In "a...b" the first dot follows 'a' and stays, and the second and third each follow a
  // dot, which gives "a.%2E%2Eb". In "../../etc/passwd" the third dot follows a slash, so it stays
  // and only the fourth is escaped. '%' itself is escaped, so that a literal "%2F" cannot collide
  // with an encoded slash.
  const Case cases[] = {
      {"SimConnect", "simconnect"},
      {"Orvastrell Simulator\\SimConnect", "orvastrell%20simulator%5Csimconnect"},
      {"a/b", "a%2Fb"},
      {"..", "%2E%2E"},
      {"../../etc/passwd", "%2E%2E%2F.%2E%2Fetc%2Fpasswd"},
      {"a...b", "a.%2E%2Eb"},
      {".hidden", "%2Ehidden"},
      {"x.y_z-1", "x.y_z-1"},
      {"100%", "100%25"},
      {std::string("a\0b", 3), "a%00b"},
      {"\xC3\xA9", "%C3%A9"},
  };
  for (const Case& k : cases) {
    // The length is passed along so that the name with a NUL inside reaches the encoder whole
    // instead of ending at 'a'.
    std::string encoded = EncodePipeName(k.name.data(), k.name.size());
    EXPECT_EQ(encoded, k.encoded);
    EXPECT_EQ(encoded.find('/'), std::string::npos);
    EXPECT_EQ(encoded.find('\0'), std::string::npos);
    EXPECT_EQ(encoded.find(".."), std::string::npos);
    EXPECT_NE(encoded[0], '.');
  }
}

// Each test gets a fresh runtime directory of its own, so the user's real pipes are never touched.
// The pipe directory below it is only named here, not created, since several tests depend on
// starting without it.
class PipeDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    hadOld_ = old != nullptr;
    // The value is copied because setenv below may invalidate the pointer getenv returned.
    if (old) old_ = old;
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/orv-pipe-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    dir_ = root_ + "/orvastrell-pipes";
  }
  void TearDown() override {
    // A test may leave a file, a link or a directory under this name. Whichever call does not fit
    // fails without effect, and the name must be gone before the root can be removed.
    unlink(dir_.c_str());
    rmdir(dir_.c_str());
    rmdir(root_.c_str());
    if (hadOld_) {
      setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }

  std::string root_, dir_, old_;
  bool hadOld_ = false;
};

TEST_F(PipeDirectoryTest, PathsLiveInTheRuntimeDirectoryWithTheEncodedName) {
  std::string path;
  DWORD error = 0;
  // This succeeds with no pipe directory on disk: working out a path neither needs nor checks it.
  // Backslashes after the pipe prefix belong to the name.
  ASSERT_TRUE(PipeSocketPath("\\\\.\\pipe\\Orvastrell Simulator\\SimConnect", &path, &error));
  EXPECT_EQ(path, dir_ + "/orvastrell%20simulator%5Csimconnect");
  EXPECT_EQ(PipeDirectory(), dir_);

  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  // The upper-case PIPE also shows that this part of the prefix is matched without regard to case.
  std::string own = std::string("\\\\") + host + "\\PIPE\\x";
  ASSERT_TRUE(PipeSocketPath(own.c_str(), &path, &error)) << "this machine's own name is local";
  EXPECT_EQ(path, dir_ + "/x");

  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(PipeDirectory(), "/tmp/orvastrell-pipes-" + std::to_string(geteuid()));
}

TEST_F(PipeDirectoryTest, BadNamesFailWithTheirErrors) {
  struct Case {
    std::string name;
    DWORD error;
  };
  // The length that counts is the encoded one: 40 slashes become 40 times "%2F", 120 characters,
  // and fail just as 120 plain letters do.
  const Case cases[] = {
      {"\\\\otherhost.invalid\\pipe\\x", ERROR_BAD_NETPATH},
      {"\\\\.\\pipe\\", ERROR_INVALID_NAME},
      {"\\\\.\\share\\x", ERROR_INVALID_NAME},
      {"C:\\file", ERROR_INVALID_NAME},
      {"\\\\\\pipe\\x", ERROR_INVALID_NAME},
      {"\\\\.\\pipe\\" + std::string(120, 'n'), ERROR_FILENAME_EXCED_RANGE},
      {"\\\\.\\pipe\\" + std::string(40, '/'), ERROR_FILENAME_EXCED_RANGE},
  };
  for (const Case& k : cases) {
    // A failed call must leave the caller's path as it was.
    std::string path = "untouched";
    DWORD error = 0;
    EXPECT_FALSE(PipeSocketPath(k.name.c_str(), &path, &error)) << k.name;
    EXPECT_EQ(error, k.error) << k.name;
    EXPECT_EQ(path, "untouched");
  }
}

TEST_F(PipeDirectoryTest, TheDirectoryIsCreatedPrivateAndUnsafeOnesAreRefused) {
  DWORD error = 0;
  // The check alone never creates the directory; a missing one is reported as not found.
  EXPECT_FALSE(CheckPipeDirectory(&error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  ASSERT_TRUE(EnsurePipeDirectory(&error));
  struct stat st;
  // lstat does not follow links, so a link to a directory would not pass here.
  ASSERT_EQ(lstat(dir_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(EnsurePipeDirectory(&error)) << "an existing good directory is accepted";

  // Open to others.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  // A wrong mode is refused, not repaired.
  EXPECT_FALSE(EnsurePipeDirectory(&error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  rmdir(dir_.c_str());

  // A symbolic link to a private directory of ours.
  std::string target = root_ + "/elsewhere";
  // The target would pass by itself, with mode 0700 and our ownership, so the refusal can only
  // come from the link.
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(symlink(target.c_str(), dir_.c_str()), 0);
  EXPECT_FALSE(EnsurePipeDirectory(&error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  unlink(dir_.c_str());
  rmdir(target.c_str());

  // A file in its place.
  FILE* f = fopen(dir_.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_FALSE(EnsurePipeDirectory(&error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  unlink(dir_.c_str());

  // Another user's directory (only root can make one to test with).
  if (geteuid() == 0) {
    // The mode is right here, which leaves the owner as the only reason to refuse.
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(EnsurePipeDirectory(&error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
}

TEST_F(PipeDirectoryTest, OpeningAndWaitingGiveThePipeErrors) {
  const std::string name = "\\\\.\\pipe\\probe";
  auto open = [&] {
    return g_platform.CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  };
  EXPECT_EQ(open(), INVALID_HANDLE_VALUE) << "no directory yet";
  EXPECT_EQ(g_platform.GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  auto peer = orv::test::TestPeer::ListenPipe("probe", /*singleInstance=*/true);
  ASSERT_NE(peer, nullptr);
  // The peer's single instance is now taken, so an open finds the pipe present but busy.
  ASSERT_TRUE(peer->Occupy());
  EXPECT_EQ(open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(g_platform.GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(g_platform.WaitNamedPipeA(name.c_str(), 40));
  EXPECT_EQ(g_platform.GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));

  // A successful wait keeps its connection for the next open: the server
  // sees one client.
  peer->FreeOccupied();
  ASSERT_TRUE(g_platform.WaitNamedPipeA(name.c_str(), 1000));
  HANDLE handle = open();
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  EXPECT_GE(peer->Accept(1000), 0);
  // A second client would show up here if the wait and the open had each made a connection.
  EXPECT_EQ(peer->Accept(50), -1);
  g_platform.CloseHandle(handle);

  // With the listener gone the error returns to not found, not busy.
  peer->StopListening();
  EXPECT_EQ(open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(g_platform.GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // A wait for a pipe that does not exist ends at once instead of running
  // out its time: well under a tenth of the time it was given.
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(g_platform.WaitNamedPipeA(name.c_str(), 60000));
  EXPECT_EQ(g_platform.GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(6000))
      << "a pipe that does not exist is not waited for";

  // Another machine's name is rejected for its host part, with a different error from that of a
  // missing local pipe.
  EXPECT_EQ(g_platform.CreateFileA("\\\\elsewhere.invalid\\pipe\\probe", GENERIC_READ, 0, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(g_platform.GetLastError(), static_cast<DWORD>(ERROR_BAD_NETPATH));
}

}  // namespace
}  // namespace orv::posix
#endif
