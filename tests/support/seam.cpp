/*
 * Swaps allocation rows of g_platform for functions that count calls, fail a chosen one or track
 * live blocks. The replacements are plain functions, so their state lives in static atomics that
 * the scoped objects reset.
 */
#include "support/seam.h"

#include <cstdlib>
#include <new>

#ifdef _WIN32
#include "platform/win32/win32_api.h"
#else
#include <dirent.h>
#endif

namespace orv::test {

std::atomic<int> AllocationFailer::s_count{0};
std::atomic<int> AllocationFailer::s_failAt{0};

namespace {
std::atomic<void* (*)(size_t)> g_beforeFailer{nullptr};
void* FailingNew(size_t size) {
  // fetch_add returns the old value, so the first call is number 1. With failAt 3, calls 1 and 2
  // pass through and call 3 returns null.
  int n = AllocationFailer::s_count.fetch_add(1) + 1;
  if (n == AllocationFailer::s_failAt.load()) return nullptr;
  return g_beforeFailer.load()(size);
}
// Runs as an argument of seam_'s constructor, before the row is replaced, so Get still returns the
// previous function.
void* (*RememberPrevious())(size_t) {
  g_beforeFailer = g_platform.operatorNew.Get();
  return &FailingNew;
}
}  // namespace

// Chains to whatever row was in place, so that a leak counter outside still
// counts what succeeds.
AllocationFailer::AllocationFailer(int failAt) : seam_(g_platform.operatorNew, RememberPrevious()) {
  s_count = 0;
  s_failAt = failAt;
}
// The body runs before seam_ restores the row, so failing stops first.
AllocationFailer::~AllocationFailer() { s_failAt = 0; }
int AllocationFailer::Count() const { return s_count.load(); }

std::atomic<long> SeamLeakCounter::s_outstanding{0};

namespace {
void* CountedMalloc(size_t size) {
  // Calling the row itself here would come straight back to this function.
  void* p = g_platform.malloc.Default()(size);
  if (p) SeamLeakCounter::s_outstanding.fetch_add(1);
  return p;
}
void CountedFree(void* p) {
  if (p) SeamLeakCounter::s_outstanding.fetch_sub(1);
  g_platform.free.Default()(p);
}
void* CountedNew(size_t size) {
  void* p = g_platform.operatorNew.Default()(size);
  if (p) SeamLeakCounter::s_outstanding.fetch_add(1);
  return p;
}
void CountedDelete(void* p) {
  if (p) SeamLeakCounter::s_outstanding.fetch_sub(1);
  g_platform.operatorDelete.Default()(p);
}
}  // namespace

SeamLeakCounter::SeamLeakCounter()
    : malloc_(g_platform.malloc, &CountedMalloc),
      free_(g_platform.free, &CountedFree),
      new_(g_platform.operatorNew, &CountedNew),
      delete_(g_platform.operatorDelete, &CountedDelete) {
  s_outstanding = 0;
}
SeamLeakCounter::~SeamLeakCounter() = default;
long SeamLeakCounter::Outstanding() const { return s_outstanding.load(); }

long OpenHandleCount() {
#ifdef _WIN32
  DWORD count = 0;
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return static_cast<long>(count);
#else
  long n = 0;
  // The count includes ".", ".." and the descriptor of this directory stream: three open
  // descriptors give 6. Compare two results rather than reading one alone.
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (readdir(dir)) ++n;
  closedir(dir);
  return n;
#endif
}

}  // namespace orv::test
