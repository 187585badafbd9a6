// Reads the corpus in tests/data/cfg through the private-profile calls of the
// seam and compares every answer with expected.txt, which holds the answers
// of the Windows calls. The same test runs on Windows (the real calls) and on
// Linux (our reader), so the two must agree byte for byte.
//
// ORV_CFG_ANSWERS_OUT=<file> also writes the answers seen, to regenerate
// expected.txt from a Windows run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace orv {
namespace {

constexpr size_t kGuard = 16;
constexpr char kGuardByte = 0x5A;

std::string DataPath(const std::string& file) {
  std::string path = std::string(ORV_TEST_DATA_DIR) + "/cfg/" + file;
#ifdef _WIN32
  // The data folder is a Linux path; under Wine it is on drive Z:.
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
#endif
  return path;
}

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t bar = line.find('|', start);
    fields.push_back(
        line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) return fields;
    start = bar + 1;
  }
}

std::string Escape(const char* data, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Runs one query and describes what came back: the result and the bytes up to
// and including the terminator(s).
std::string Answer(const std::string& query) {
  std::vector<std::string> f = Split(query);
  bool isString = f[0] == "string";
  if ((isString && f.size() != 5) || (!isString && (f[0] != "section" || f.size() != 4))) {
    return "BAD QUERY";
  }
  DWORD size = static_cast<DWORD>(std::stoul(f.back()));
  std::string buffer(size + kGuard, kGuardByte);
  std::string path = DataPath(f[1]);
  DWORD result;
  size_t shown;
  if (isString) {
    result = g_platform.GetPrivateProfileStringA(f[2].c_str(), f[3].c_str(), "", buffer.data(),
                                                 size, path.c_str());
    shown = result + 1;
  } else {
    result = g_platform.GetPrivateProfileSectionA(f[2].c_str(), buffer.data(), size, path.c_str());
    shown = result + 2;
  }
  if (shown > size) shown = size;
  std::string answer = std::to_string(result) + " \"" + Escape(buffer.data(), shown) + "\"";
  if (buffer.compare(size, kGuard, std::string(kGuard, kGuardByte)) != 0) answer += " OVERRUN";
  return answer;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    lines.push_back(line);
  }
  return lines;
}

TEST(ProfileDifferential, CorpusAnswersMatchTheWindowsCalls) {
  std::vector<std::string> queries = ReadLines(std::string(ORV_TEST_DATA_DIR) + "/cfg/queries.txt");
  std::vector<std::string> expected =
      ReadLines(std::string(ORV_TEST_DATA_DIR) + "/cfg/expected.txt");
  ASSERT_FALSE(queries.empty());

  std::ostringstream seen;
  for (const std::string& query : queries) seen << query << " => " << Answer(query) << "\n";
  if (const char* out = std::getenv("ORV_CFG_ANSWERS_OUT")) {
    std::ofstream(out, std::ios::binary) << seen.str();
  }

  ASSERT_EQ(expected.size(), queries.size()) << "expected.txt does not match queries.txt";
  std::istringstream lines(seen.str());
  std::string line;
  for (size_t i = 0; i < queries.size() && std::getline(lines, line); ++i) {
    EXPECT_EQ(line, expected[i]);
  }
}

}  // namespace
}  // namespace orv
