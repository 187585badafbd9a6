// The completion routine bound to every endpoint: it turns a completion's
// status and byte count into an outcome and hands it to the read or the
// write side of the connection, then gives up what the operation held.
#include "transport/client.h"

namespace orv {

namespace {

uint32_t ReasonForStatus(NTSTATUS status) {
  switch (status) {
    case STATUS_PIPE_DISCONNECTED:
    case STATUS_REMOTE_DISCONNECT:
    case STATUS_PIPE_BROKEN:
    case STATUS_CONNECTION_RESET: return ReasonPeerGone;
    case STATUS_CANCELLED: return ReasonCancelled;
    default: return ReasonIoFailed;
  }
}

// A failure status disconnects with its reason, and so does a completion
// that transferred nothing.
IoOutcome OutcomeOf(const IoKind& io, NTSTATUS status, DWORD bytes) {
  bool failedStatus =
      status != STATUS_SUCCESS && !(io.overflowCarriesData && status == STATUS_BUFFER_OVERFLOW);
  IoOutcome outcome{0, 0};
  if (failedStatus) {
    outcome = IoOutcome{ReasonForStatus(status), status};
  } else if (bytes == 0) {
    outcome = IoOutcome{ReasonNoBytes, STATUS_LINK_FAILED};
  }
  return outcome;
}

}  // namespace

NTSTATUS CompletionStatusFromCode(DWORD code) {
  switch (code) {
    case ERROR_BROKEN_PIPE: return STATUS_PIPE_BROKEN;
    case ERROR_PIPE_NOT_CONNECTED: return STATUS_PIPE_DISCONNECTED;
    case ERROR_NETNAME_DELETED: return STATUS_CONNECTION_RESET;
    case ERROR_OPERATION_ABORTED: return STATUS_CANCELLED;
    case ERROR_MORE_DATA: return STATUS_BUFFER_OVERFLOW;
    case ERROR_CONNECTION_ABORTED: return STATUS_CONNECTION_ABORTED;
    default: return static_cast<NTSTATUS>(code);
  }
}

void CALLBACK OnIoComplete(DWORD code, DWORD bytes, OVERLAPPED* overlapped) {
  IoOperation* op = overlapped ? IoOperationFromOverlapped(overlapped) : nullptr;
  CClient* connection = op ? op->owner : nullptr;
  if (connection) {
    IoOutcome outcome = OutcomeOf(*connection->io, CompletionStatusFromCode(code), bytes);
    if (op->isWrite) {
      connection->WriteCompleted(outcome);
    } else {
      connection->ReadCompleted(outcome, bytes);
    }
    // The operation is over: the endpoint may close now.
    connection->ReleaseEndpointHold();
    connection->Release();  // the completed operation's reference
  }
}

}  // namespace orv
