// On Linux the library's platform layer turns errno values into the Win32
// and socket codes of the Windows build; these are the texts for the codes it
// produces.
#include "orvdoctor/error_text.h"

namespace orvdoctor {
namespace {

// One row of the lookup table: a code as the platform layer reports it, and the wording shown for
// it.
struct Text {
  uint32_t code;
  const char* text;
};

// Codes below 1000 use Win32 numbering and come from pipe calls or general failures; those from
// 10013 up are socket and name-resolution codes. Each code appears once, so the order of the rows
// does not matter.
constexpr Text kTexts[] = {
    {2, "nothing serves this pipe (no such socket, or nobody listens on it)"},
    {3, "the pipe directory does not exist"},
    {5, "access denied (the pipe directory or socket belongs to someone else)"},
    {8, "not enough memory"},
    {53, "the pipe is on another machine; pipes reach only this one (use TCP)"},
    {87, "invalid parameter"},
    {109, "the pipe was closed by the other end"},
    {121, "timed out waiting for a free pipe instance"},
    {123, "not a valid pipe name"},
    {206, "the pipe name is too long for a socket path"},
    {231, "all pipe instances are busy"},
    {10013, "permission denied"},
    {10022, "invalid argument"},
    {10024, "too many open files"},
    {10047, "address family not supported"},
    {10049, "the address is not available on this machine"},
    {10050, "network is down"},
    {10051, "network is unreachable"},
    {10054, "connection reset by the other end"},
    {10055, "no buffer space"},
    {10060, "connection timed out"},
    {10061, "connection refused (nothing listens at this address and port)"},
    {10065, "no route to the host"},
    {10093, "the socket layer is not started"},
    {10109, "the port is not a number or a known service name"},
    {11001, "host not found"},
    {11002, "temporary failure in name resolution"},
    {11003, "name resolution failed"},
    {11004, "the name has no address of this family"},
};

}  // namespace

// Scans the whole table and keeps the default text when no row matches. For example, 10061 gives
// "error 10061: connection refused (nothing listens at this address and port)", while 0 gives
// "error 0: no text for this code".
std::string DescribeSystemError(uint32_t code) {
  const char* text = "no text for this code";
  for (const Text& t : kTexts) {
    if (t.code == code) text = t.text;
  }
  return "error " + std::to_string(code) + ": " + text;
}

}  // namespace orvdoctor
