// What a failing disconnect records: a negative result that is never E_FAIL,
// whatever code the failure came with, so that a caller can tell a broken
// connection from an empty queue.
#include <gtest/gtest.h>

#include "transport/transport_fixture.h"

namespace orv::test {
namespace {

using FailureResult = DrivenConnection;

TEST_F(FailureResult, EveryFailureRecordsANegativeResultThatIsNotEFail) {
  struct Case {
    const char* what;
    bool completion;  // delivered by a read's completion, else Disconnect called
    uint32_t reason;
    DWORD code;
    uint32_t recorded;
  };
  const Case cases[] = {
      // System error codes that the completion's translation leaves as they
      // are (an untranslated code under Wine): their HRESULT.
      {"completion code 5", true, ReasonIoFailed, 5, 0x80070005},
      {"completion code 121", true, ReasonIoFailed, 121, 0x80070079},
      {"completion code 10054", true, ReasonIoFailed, 10054, 0x80072746},
      // Results that say nothing: E_UNEXPECTED.
      {"E_FAIL", false, ReasonIoFailed, 0x80004005, 0x8000FFFF},
      {"no code", false, ReasonIoFailed, 0, 0x8000FFFF},
      {"a success status", false, ReasonIoFailed, 0x40000000, 0x8000FFFF},
      // Failure codes are kept.
      {"E_ABORT", false, ReasonFrameTooLong, 0x80004004, 0x80004004},
      {"a failure status", true, ReasonIoFailed, 0xC0000001, 0xC0000001},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    RecordingClient* c = Open(TransportSocket, 1024);
    ASSERT_NE(c, nullptr);
    if (k.completion) {
      CompleteRead(k.code, 0);
    } else {
      c->Disconnect(k.reason, static_cast<HRESULT>(k.code));
    }
    EXPECT_EQ(c->failed.load(), k.reason);
    EXPECT_EQ(static_cast<uint32_t>(c->failureResult.load()), k.recorded);
    TearDown();
  }
}

}  // namespace
}  // namespace orv::test
