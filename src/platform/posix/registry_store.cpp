#include "platform/posix/registry_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/posix/ascii.h"
#include "platform/posix/errors.h"
#include "platform/posix/folders.h"
#include "platform/posix/hex.h"
#include "platform/posix/read_file.h"

namespace orv::posix {
namespace {

constexpr char kRootName[] = "HKEY_CURRENT_USER";
// Each line starts with ';', so ParseStore skips it. FormatStore puts it back on every rewrite,
// and it does not pile up.
constexpr char kHeader[] =
    "; Registry values of the current user. One [key] line per key, then one\n"
    "; \"name\"=\"text\" or \"name\"=hex:xx,xx line per value.\n";

// An empty name is the key's default value. For a string, data includes the closing NUL, so its
// size counts one more than the text.
struct StoredValue {
  std::string name;
  DWORD type;
  std::string data;
};

// The path is relative to the root and has no backslashes at either end; an empty path is the root
// itself. Letter case is kept as first stored.
struct StoredKey {
  std::string path;
  std::vector<StoredValue> values;
};

using Store = std::vector<StoredKey>;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Trim(std::string text) {
  size_t start = 0;
  while (start < text.size() && IsBlank(text[start])) ++start;
  size_t end = text.size();
  while (end > start && IsBlank(text[end - 1])) --end;
  return text.substr(start, end - start);
}

// A key path without the backslashes around it.
std::string NormalizePath(const char* path) {
  std::string p = path != nullptr ? path : "";
  while (!p.empty() && p.front() == '\\') p.erase(0, 1);
  while (!p.empty() && p.back() == '\\') p.pop_back();
  return p;
}

// Reads a quoted text starting at line[pos] == '"'; pos ends after the
// closing quote. False when there is none.
bool ParseQuoted(const std::string& line, size_t& pos, std::string& out) {
  out.clear();
  // The step before the first test skips the opening quote. A line that runs out before a closing
  // quote falls through to the false return.
  for (++pos; pos < line.size(); ++pos) {
    char c = line[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    // A backslash that ends the line has nothing to escape and is kept as it is.
    if (c != '\\' || pos + 1 >= line.size()) {
      out.push_back(c);
      continue;
    }
    char e = line[++pos];
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'x': {
        // Both digits must exist before either is read. For \x41, high is 4 and low is 1, giving
        // 65, 'A'; pos then moves to the last digit and the loop steps past it. Without two hex
        // digits only the 'x' is kept, and the characters after it are read as ordinary text.
        int high = pos + 2 < line.size() ? HexDigitValue(line[pos + 1]) : -1;
        int low = high >= 0 ? HexDigitValue(line[pos + 2]) : -1;
        if (low >= 0) {
          out.push_back(static_cast<char>(high * 16 + low));
          pos += 2;
        } else {
          out.push_back('x');
        }
        break;
      }
      default: out.push_back(e); break;  // \\ and \" and anything else
    }
  }
  return false;
}

// Pairs digits into bytes, with high holding the first digit of a pair, or -1 between pairs.
// "31,32" gives 3*16+1=49 and then 50. Separators are optional between bytes but may not split
// one, so "3,1" fails. Empty text succeeds with no bytes.
bool ParseHex(const std::string& text, std::string& out) {
  out.clear();
  int high = -1;
  for (char c : text) {
    if (c == ',' || IsBlank(c)) {
      if (high >= 0) return false;  // a lone digit
      continue;
    }
    int digit = HexDigitValue(c);
    if (digit < 0) return false;
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<char>(high * 16 + digit));
      high = -1;
    }
  }
  return high < 0;
}

// One value line; false when it is not one.
bool ParseValueLine(const std::string& line, StoredValue& value) {
  size_t pos = 0;
  // The line must not be empty; ParseStore drops empty lines first. '@' is another spelling of the
  // empty name, which FormatStore writes as "".
  if (line[0] == '@') {
    value.name.clear();
    pos = 1;
  } else if (line[0] != '"' || !ParseQuoted(line, pos, value.name)) {
    return false;
  }
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  if (pos >= line.size() || line[pos] != '=') return false;
  ++pos;
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  if (pos < line.size() && line[pos] == '"') {
    if (!ParseQuoted(line, pos, value.data)) return false;
    // Quoted text in the file carries no NUL, so it is added here to match what
    // RegistryStoreSetString stores.
    value.data.push_back('\0');
    value.type = kRegTypeString;
    return true;
  }
  if (line.compare(pos, 4, "hex:") == 0) {
    value.type = kRegTypeBinary;
    return ParseHex(line.substr(pos + 4), value.data);
  }
  return false;
}

Store ParseStore(const std::string& text) {
  Store store;
  StoredKey* current = nullptr;  // null: outside any key we hold
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack a newline; start then lands past the end and the loop stops.
    if (end == std::string::npos) end = text.size();
    // Trimming also removes the '\r' of files saved with CRLF line ends. Blanks inside quotes are
    // not at the ends of the line and survive.
    std::string line = Trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      // Cleared before the header is checked, so that values under a malformed header or another
      // root are dropped and not added to the previous key.
      current = nullptr;
      // The last ']' closes the header, so a key name may itself contain one.
      size_t close = line.rfind(']');
      if (close == std::string::npos) continue;
      std::string path = Trim(line.substr(1, close - 1));
      size_t rootLength = sizeof(kRootName) - 1;
      if (!EqualsIgnoringAsciiCase(path.substr(0, rootLength), kRootName)) continue;
      // The root name must end here or be followed by a backslash; otherwise HKEY_CURRENT_USERX
      // would pass as the root.
      if (path.size() > rootLength && path[rootLength] != '\\') continue;
      store.push_back(StoredKey{NormalizePath(path.c_str() + rootLength), {}});
      // push_back may move the vector's elements, so the pointer is taken again after each new
      // key. Nothing else is added to store while it is in use.
      current = &store.back();
      continue;
    }
    StoredValue value;
    if (current != nullptr && ParseValueLine(line, value)) current->values.push_back(value);
  }
  return store;
}

void AppendQuoted(std::string& out, const std::string& text) {
  out.push_back('"');
  for (char c : text) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would compare below 0x20 and
    // be escaped. They are written unchanged.
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20 || u == 0x7f) {
      // Control characters are escaped because the parser splits on newlines before it looks at
      // quotes.
      out += "\\x";
      AppendHexByte(out, u, HexCase::Lower);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

std::string FormatStore(const Store& store) {
  std::string out(kHeader);
  for (const StoredKey& key : store) {
    out += "\n[";
    out += kRootName;
    if (!key.path.empty()) out += "\\" + key.path;
    out += "]\n";
    for (const StoredValue& value : key.values) {
      AppendQuoted(out, value.name);
      out.push_back('=');
      // Quotes are used only when the single NUL is the last byte, because the parser adds exactly
      // one back. "abc" with its NUL has size 4 and its first NUL at 3, so it qualifies.
      // Everything else is written as hex.
      bool asText = value.type == kRegTypeString && !value.data.empty() &&
                    value.data.find('\0') == value.data.size() - 1;
      if (asText) {
        AppendQuoted(out, value.data.substr(0, value.data.size() - 1));
      } else {
        out += "hex:";
        for (size_t i = 0; i < value.data.size(); ++i) {
          unsigned char u = static_cast<unsigned char>(value.data[i]);
          if (i > 0) out.push_back(',');
          AppendHexByte(out, u, HexCase::Lower);
        }
      }
      out.push_back('\n');
    }
  }
  return out;
}

SettingsFileCache<Store> g_stores;

// The stored values, or null when the file is missing or cannot be read.
std::shared_ptr<const Store> LoadStore() {
  std::string file = RegistryStoreFile();
  if (file.empty()) return nullptr;
  // The parsed store is handed out as const because readers may share it. Writers parse a copy of
  // their own in ModifyStore.
  return g_stores.Get(file.c_str(), [](std::string&& text) {
    return std::shared_ptr<const Store>(std::make_shared<Store>(ParseStore(text)));
  });
}

// write may take only part of the text, so the loop goes on from the bytes already done, and a
// call interrupted by a signal is repeated.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool MakeFolders(const std::string& folder) {
  // Creates each parent before its child. Starting at 1 skips the leading slash: "/a/b" makes "/a"
  // at slash 2 and "/a/b" at slash 4, the end of the text. A folder that already exists is no
  // failure.
  for (size_t slash = 1; slash <= folder.size(); ++slash) {
    if (slash < folder.size() && folder[slash] != '/') continue;
    std::string part = folder.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Runs change on the stored values under the writers' lock and, when it
// returns ERROR_SUCCESS, puts the result in place by rename.
template <typename Change>
LSTATUS ModifyStore(HKEY root, Change change) {
  if (root != HKEY_CURRENT_USER) return ERROR_INVALID_HANDLE;
  std::string file = RegistryStoreFile();
  if (file.empty()) return ERROR_PATH_NOT_FOUND;
  std::string folder = file.substr(0, file.rfind('/'));
  if (!MakeFolders(folder)) {
    LSTATUS status = static_cast<LSTATUS>(Win32ErrorFromErrno(errno));
    return status;
  }
  int lock = ::open((folder + "/registry.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return static_cast<LSTATUS>(Win32ErrorFromErrno(errno));
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  LSTATUS status = ERROR_SUCCESS;
  try {
    std::string text;
    bool missing = false;
    if (!ReadRegularFile(file.c_str(), text, &missing) && !missing) {
      status = ERROR_ACCESS_DENIED;
    } else {
      Store store = ParseStore(text);
      status = change(store);
      if (status == ERROR_SUCCESS) {
        std::string temp = file + ".XXXXXX";
        int fd = ::mkstemp(temp.data());
        if (fd < 0) {
          status = static_cast<LSTATUS>(Win32ErrorFromErrno(errno));
        } else {
          bool ok = WriteAll(fd, FormatStore(store)) && ::fsync(fd) == 0;
          ok = ::close(fd) == 0 && ok;
          if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) {
            status = static_cast<LSTATUS>(Win32ErrorFromErrno(errno ? errno : EIO));
            ::unlink(temp.c_str());
          } else {
            ReadingForget(file.c_str());
          }
        }
      }
    }
  } catch (const std::bad_alloc&) {
    status = ERROR_OUTOFMEMORY;
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return status;
}

LSTATUS SetValue(HKEY root, const char* keyPath, const char* valueName, DWORD type,
                 std::string data) {
  if (keyPath == nullptr) return ERROR_INVALID_PARAMETER;
  std::string path = NormalizePath(keyPath);
  std::string name = valueName != nullptr ? valueName : "";
  // Capturing by reference works because ModifyStore runs the change before it returns.
  return ModifyStore(root, [&](Store& store) {
    StoredKey* key = nullptr;
    for (StoredKey& k : store) {
      if (EqualsIgnoringAsciiCase(k.path, path)) {
        key = &k;
        break;
      }
    }
    if (key == nullptr) {
      store.push_back(StoredKey{path, {}});
      key = &store.back();
    }
    for (StoredValue& v : key->values) {
      if (EqualsIgnoringAsciiCase(v.name, name)) {
        v.type = type;
        v.data = data;
        return static_cast<LSTATUS>(ERROR_SUCCESS);
      }
    }
    // The value goes into the first key with this path. If a later duplicate section holds the
    // same name, readers still meet this one first.
    key->values.push_back(StoredValue{name, type, data});
    return static_cast<LSTATUS>(ERROR_SUCCESS);
  });
}

}  // namespace

std::string RegistryStoreFile() {
  std::string folder = UserConfigFolder();
  if (folder.empty()) return folder;
  if (folder.back() != '/') folder.push_back('/');
  return folder + "orvastrell/registry.txt";
}

LSTATUS RegistryStoreSetString(HKEY root, const char* keyPath, const char* valueName,
                               const char* value) {
  if (value == nullptr) return ERROR_INVALID_PARAMETER;
  // The length counts the NUL, so "abc" is stored as 4 bytes.
  return SetValue(root, keyPath, valueName, kRegTypeString,
                  std::string(value, std::strlen(value) + 1));
}

LSTATUS RegistryStoreSetBinary(HKEY root, const char* keyPath, const char* valueName,
                               const void* data, DWORD size) {
  // Null data is accepted only with size 0, which stores an empty value, written as a bare "hex:".
  if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
  return SetValue(root, keyPath, valueName, kRegTypeBinary,
                  std::string(static_cast<const char*>(data), size));
}

LSTATUS RegistryStoreDeleteValue(HKEY root, const char* keyPath, const char* valueName) {
  if (keyPath == nullptr) return ERROR_INVALID_PARAMETER;
  std::string path = NormalizePath(keyPath);
  std::string name = valueName != nullptr ? valueName : "";
  return ModifyStore(root, [&](Store& store) {
    for (StoredKey& key : store) {
      if (!EqualsIgnoringAsciiCase(key.path, path)) continue;
      for (size_t i = 0; i < key.values.size(); ++i) {
        if (EqualsIgnoringAsciiCase(key.values[i].name, name)) {
          // The key stays even when its last value goes, so RegistryStoreKeyExists still finds it.
          key.values.erase(key.values.begin() + static_cast<long>(i));
          return static_cast<LSTATUS>(ERROR_SUCCESS);
        }
      }
    }
    // Any status but ERROR_SUCCESS makes ModifyStore leave the file as it is.
    return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
  });
}

// The path is compared as given, so the caller must pass it without backslashes at the ends.
bool RegistryStoreKeyExists(const std::string& keyPath) {
  if (keyPath.empty()) return true;  // the root
  std::shared_ptr<const Store> store;
  try {
    store = LoadStore();
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!store) return false;
  // A key exists when it or a key below it is stored.
  for (const StoredKey& key : *store) {
    if (EqualsIgnoringAsciiCase(key.path, keyPath)) return true;
    // The backslash test keeps the match on whole names. With SOFTWARE\Vendor stored, asking for
    // SOFTWARE finds a backslash at index 8 and matches; asking for SOFT finds 'W' at index 4 and
    // does not.
    if (key.path.size() > keyPath.size() && key.path[keyPath.size()] == '\\' &&
        EqualsIgnoringAsciiCase(key.path.substr(0, keyPath.size()), keyPath)) {
      return true;
    }
  }
  return false;
}

LSTATUS RegistryStoreGetValue(const std::string& keyPath, const char* valueName, DWORD* type,
                              std::string* data) {
  std::string name = valueName != nullptr ? valueName : "";
  std::shared_ptr<const Store> store;
  try {
    store = LoadStore();
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  }
  // A missing or unreadable file gives the same answer as a missing value.
  if (!store) return ERROR_FILE_NOT_FOUND;
  for (const StoredKey& key : *store) {
    // The search goes on after a matching key without the value, so values spread over duplicate
    // sections are found. type and data must not be null and are written only on success.
    if (!EqualsIgnoringAsciiCase(key.path, keyPath)) continue;
    for (const StoredValue& value : key.values) {
      if (EqualsIgnoringAsciiCase(value.name, name)) {
        *type = value.type;
        *data = value.data;
        return ERROR_SUCCESS;
      }
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

}  // namespace orv::posix
