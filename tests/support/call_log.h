// Records the order of platform calls that a test swaps in through the seam.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace orv::test {

class CallLog {
 public:
  static void Add(std::string entry) {
    std::lock_guard<std::mutex> lock(Mutex());
    Entries().push_back(std::move(entry));
  }
  static std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(Mutex());
    std::vector<std::string> out;
    out.swap(Entries());
    return out;
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& Entries() {
    static std::vector<std::string> v;
    return v;
  }
};

}  // namespace orv::test
