// A program that loads the library at run time, opens a session, closes it
// and unloads the library at once, again and again: the completions still
// on their way after the close (the cancelled read) must not run into code
// that is gone.
#include <gtest/gtest.h>

#include <string>

#include "OrvastrellSimConnect.h"
#include "support/config_files.h"
#include "support/test_peer.h"

#ifdef _WIN32
#include "platform/win32/win32_api.h"
#else
#include <dlfcn.h>
#endif

namespace orv::test {
namespace {

using OpenFn = decltype(&SimConnect_Open);
using CloseFn = decltype(&SimConnect_Close);

class Library {
 public:
  Library() {
#ifdef _WIN32
    module_ = LoadLibraryA(ORV_LIBRARY_FILE);
#else
    module_ = dlopen(ORV_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
#endif
  }
  ~Library() { Free(); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool Loaded() const { return module_ != nullptr; }
  template <typename Fn>
  Fn Find(const char* name) const {
#ifdef _WIN32
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
#else
    return reinterpret_cast<Fn>(dlsym(module_, name));
#endif
  }
  void Free() {
    if (!module_) return;
#ifdef _WIN32
    FreeLibrary(module_);
#else
    dlclose(module_);
#endif
    module_ = nullptr;
  }

 private:
#ifdef _WIN32
  HMODULE module_ = nullptr;
#else
  void* module_ = nullptr;
#endif
};

class Unload : public ConfigFiles {};

TEST_F(Unload, FreeingTheLibraryRightAfterACloseIsSafe) {
  auto peer = TestPeer::ListenTcp(false);
  ASSERT_NE(peer, nullptr);
  Put(Current, "[SimConnect]\nProtocol=IPv4\nAddress=127.0.0.1\nPort=" + peer->Service() + "\n");
  for (int round = 0; round < 20; ++round) {
    Library library;
    ASSERT_TRUE(library.Loaded()) << round;
    auto open = library.Find<OpenFn>("SimConnect_Open");
    auto close = library.Find<CloseFn>("SimConnect_Close");
    ASSERT_TRUE(open && close) << round;
    HANDLE h = nullptr;
    ASSERT_EQ(open(&h, "unload", nullptr, 0, nullptr, 0), S_OK) << round;
    int client = peer->Accept();
    ASSERT_GE(client, 0) << round;
    // The Open message arrived: the session's read is outstanding.
    EXPECT_TRUE(peer->ReadAtLeast(client, 16)) << round;
    EXPECT_EQ(close(h), S_OK) << round;
    library.Free();
    peer->Close(client);
  }
}

}  // namespace
}  // namespace orv::test
