/* Compiled as C89/C99/C11 and, renamed by the build, as C++98/11/20 with
 * every warning an error: the public header must be usable from all of them,
 * and its records must have the sizes and offsets of the messages. */
#ifdef ORVASTRELL_CHECK_OWN_TYPES
/* A program that declares the Win32 type names itself. */
#ifdef _WIN32
#include <windows.h>
#else
#include <stdint.h>
typedef uint32_t DWORD;
typedef int32_t HRESULT;
typedef void *HANDLE;
typedef struct HWND__ *HWND;
#endif
#define ORVASTRELL_HAVE_WIN32_TYPES
#endif
#include "OrvastrellSimConnect.h"

#include <stddef.h>

#define CHECK(name, condition) typedef char name[(condition) ? 1 : -1]

CHECK(header_size, sizeof(OrvastrellReceivedHeader) == 12);
CHECK(open_size, sizeof(OrvastrellReceivedOpen) == ORVASTRELL_RECEIVED_OPEN_SIZE);
CHECK(open_size_value, ORVASTRELL_RECEIVED_OPEN_SIZE == 308);
CHECK(open_name_at_12, offsetof(OrvastrellReceivedOpen, applicationName) == 12);
CHECK(open_host_id_at_300, offsetof(OrvastrellReceivedOpen, hostId) == 300);
CHECK(data_size, sizeof(OrvastrellReceivedData) == ORVASTRELL_RECEIVED_DATA_SIZE);
CHECK(data_size_value, ORVASTRELL_RECEIVED_DATA_SIZE == 40);
CHECK(data_request_at_12, offsetof(OrvastrellReceivedData, requestId) == 12);
CHECK(data_define_count_at_36, offsetof(OrvastrellReceivedData, defineCount) == 36);
CHECK(exception_size, sizeof(OrvastrellReceivedException) == ORVASTRELL_RECEIVED_EXCEPTION_SIZE);
CHECK(exception_size_value, ORVASTRELL_RECEIVED_EXCEPTION_SIZE == 24);
CHECK(exception_argument_at_20, offsetof(OrvastrellReceivedException, argument) == 20);

/* Every result is a constant expression of type HRESULT. */
static int Classify(HRESULT hr) {
  switch (hr) {
    case ORVASTRELL_S_OK: return 0;
    case ORVASTRELL_E_FAIL:
    case ORVASTRELL_E_INVALIDARG:
    case ORVASTRELL_E_INSUFFICIENT_BUFFER:
    case ORVASTRELL_E_OUTOFMEMORY:
    case ORVASTRELL_E_SEND_QUEUE_FULL: return 1;
    case ORVASTRELL_E_ABORT:
    case ORVASTRELL_E_PEER_CLOSED:
    case ORVASTRELL_E_PIPE_BROKEN:
    case ORVASTRELL_E_PIPE_DISCONNECTED:
    case ORVASTRELL_E_REMOTE_DISCONNECT:
    case ORVASTRELL_E_CONNECTION_RESET:
    case ORVASTRELL_E_CONNECTION_ABORTED:
    case ORVASTRELL_E_CANCELLED:
    case ORVASTRELL_E_IO_TIMEOUT:
    case ORVASTRELL_E_NETWORK_ERROR:
    case ORVASTRELL_E_IO_ERROR:
    case ORVASTRELL_E_SYSTEM_CONNECTION_RESET:
    case ORVASTRELL_E_SYSTEM_BROKEN_PIPE:
    case ORVASTRELL_E_UNEXPECTED: return 2;
    default: return 3;
  }
}

CHECK(system_error_form, ORVASTRELL_E_SYSTEM_ERROR(10054) == ORVASTRELL_E_SYSTEM_CONNECTION_RESET);
CHECK(system_error_code, ORVASTRELL_SYSTEM_ERROR_CODE(ORVASTRELL_E_SYSTEM_BROKEN_PIPE) == 109);
CHECK(system_error_test, ORVASTRELL_IS_SYSTEM_ERROR(ORVASTRELL_E_SYSTEM_ERROR(2)));
CHECK(not_system_error, !ORVASTRELL_IS_SYSTEM_ERROR(ORVASTRELL_E_PEER_CLOSED));
CHECK(failed_is_negative,
      ORVASTRELL_FAILED(ORVASTRELL_E_PEER_CLOSED) && ORVASTRELL_SUCCEEDED(ORVASTRELL_S_OK));

static DWORD FirstValue(const void *message) {
  const unsigned char *values = ORVASTRELL_DATA_VALUES(message);
  const OrvastrellReceivedData *data =
      ORVASTRELL_POINTER_CAST(const OrvastrellReceivedData *, message);
  return data->defineCount + values[0];
}

int main(void) {
  /* The functions are only referred to, not called: this program is not
   * linked against the library. */
  HRESULT (*open)(HANDLE *, const char *, HWND, DWORD, HANDLE, DWORD) = SimConnect_Open;
  unsigned char bytes[64] = {0};
  (void)open;
  return Classify(ORVASTRELL_E_FAIL) == 1 && FirstValue(bytes) == 0 ? 0 : 1;
}
