// Issuing a read or a write on a connection's endpoint, the one way for both
// directions and both kinds.
#include <cstring>

#include "transport/client.h"

namespace orv {

DWORD CClient::IssueOperation(IoOperation& op, WSABUF* buffer) {
  HANDLE event = op.overlapped.hEvent;
  std::memset(&op.overlapped, 0, sizeof op.overlapped);
  op.overlapped.hEvent = event;
  AddRef();  // held by the operation until its completion has been handled
  endpointHolds.fetch_add(1, std::memory_order_relaxed);
  DWORD error = op.isWrite ? io->issueWrite(handle, buffer, &op.overlapped)
                           : io->issueRead(handle, buffer, &op.overlapped);
  if (error != 0) ReleaseEndpointHold();  // nothing will complete
  return error;
}

}  // namespace orv
