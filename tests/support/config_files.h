// A test fixture that gives each test its own settings world: SimConnect.cfg
// files placed where the folder calls find them (on Linux temporary XDG
// folders, on Windows the documents folders of the test profile), a temporary
// current directory, and the simulator's registry values, all removed again
// afterwards. On Linux the pipe directory ($XDG_RUNTIME_DIR) is private to the
// test too.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "orv_build_config.h"
#include "platform/platform.h"
#include "wire/simulator_peer.h"

#ifdef _WIN32
#include "platform/win32/win32_api.h"
#else
#include <stdlib.h>

#include "platform/standin_publish.h"
#endif

namespace orv::test {

namespace fs = std::filesystem;

enum Where { Common, Personal, Current };

inline std::string Folder(int csidl) {
  char path[MAX_PATH] = "";
  EXPECT_GE(g_platform.SHGetFolderPathA(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path), 0);
  return path;
}

class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("orv_config_" + std::to_string(std::random_device{}()));
    fs::create_directories(base_ / "work");
#ifndef _WIN32
    SaveEnv("XDG_CONFIG_DIRS", (base_ / "system").string() + ":/nonexistent");
    SaveEnv("XDG_CONFIG_HOME", (base_ / "user").string());
    SaveEnv("XDG_RUNTIME_DIR", (base_ / "run").string());
    fs::create_directories(base_ / "run");
    fs::permissions(base_ / "run", fs::perms::owner_all, fs::perm_options::replace);
#endif
    folders_[Common] = Folder(CSIDL_COMMON_DOCUMENTS);
    folders_[Personal] = Folder(CSIDL_PERSONAL);
    folders_[Current] = (base_ / "work").string();
    for (const std::string& folder : folders_) {
      ASSERT_FALSE(folder.empty());
      fs::create_directories(folder);
      // Never overwrite settings that this test did not write.
      if (fs::exists(fs::path(folder) / "SimConnect.cfg"))
        GTEST_SKIP() << folder << " has settings";
    }
    oldCurrent_ = fs::current_path();
    fs::current_path(folders_[Current]);
    ClearRegistry();
  }

  void TearDown() override {
    std::error_code ignored;
    if (!oldCurrent_.empty()) fs::current_path(oldCurrent_, ignored);
    for (int where : written_) Remove(static_cast<Where>(where));
    ClearRegistry();
    fs::remove_all(base_, ignored);
#ifndef _WIN32
    for (auto& [name, value] : savedEnv_) {
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
#endif
  }

  std::string PathOf(Where where) const {
    return (fs::path(folders_[where]) / "SimConnect.cfg").string();
  }

  void Put(Where where, const std::string& content) {
    std::ofstream(PathOf(where), std::ios::binary) << content;
    written_.push_back(where);
    ForgetCachedFile(where);
  }

  void Remove(Where where) {
    std::error_code ignored;
    fs::remove(PathOf(where), ignored);
    ForgetCachedFile(where);
  }

  // The Windows calls cache files they have read; this documented call drops
  // the cache for one file, so each case sees the files as they are now.
  void ForgetCachedFile([[maybe_unused]] Where where) {
#ifdef _WIN32
    WritePrivateProfileStringA(nullptr, nullptr, nullptr, PathOf(where).c_str());
#endif
  }

  // Stores a value of `bytes` exactly: raw bytes, or (asText) a string whose
  // bytes include its NUL. Raw bytes are REG_BINARY on Windows, whose string
  // reading wants room for a NUL that a 20-byte string lacks.
  static void SetRegistryValue(const char* name, const std::string& bytes, bool asText) {
#ifdef _WIN32
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, ORV_REGISTRY_KEY, 0, nullptr, 0, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(key, name, 0, asText ? REG_SZ : REG_BINARY,
                             reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
#else
    LSTATUS status =
        asText ? posix::RegistryStoreSetString(HKEY_CURRENT_USER, ORV_REGISTRY_KEY, name,
                                               bytes.c_str())
               : posix::RegistryStoreSetBinary(HKEY_CURRENT_USER, ORV_REGISTRY_KEY, name,
                                               bytes.data(), static_cast<DWORD>(bytes.size()));
    ASSERT_EQ(status, ERROR_SUCCESS);
#endif
  }
  static void SetRegistryBytes(const char* name, const std::string& bytes) {
    SetRegistryValue(name, bytes, false);
  }
  // A port as the simulator publishes it: a string.
  static void SetRegistryPort(bool ipv6, uint16_t port) {
    SetRegistryPort(ipv6 ? peer::kPortValueIPv6 : peer::kPortValueIPv4,
                    std::to_string(port).c_str());
  }
  static void SetRegistryPort(const char* name, const char* port) {
    SetRegistryValue(name, std::string(port, std::strlen(port) + 1), true);
  }

  static void ClearRegistry() {
#ifdef _WIN32
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, ORV_REGISTRY_KEY, 0, KEY_WRITE, &key) == ERROR_SUCCESS) {
      RegDeleteValueA(key, peer::kPortValueIPv4);
      RegDeleteValueA(key, peer::kPortValueIPv6);
      RegCloseKey(key);
      RegDeleteKeyA(HKEY_CURRENT_USER, ORV_REGISTRY_KEY);
    }
#else
    std::error_code ignored;
    fs::remove(posix::RegistryStoreFile(), ignored);
#endif
  }

#ifndef _WIN32
  void SaveEnv(const char* name, const std::string& value) {
    const char* old = ::getenv(name);
    savedEnv_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
#endif

  fs::path base_;
  fs::path oldCurrent_;
  std::string folders_[3];
  std::vector<int> written_;
};

}  // namespace orv::test
