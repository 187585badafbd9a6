// OrvastrellSimConnect for C++17 and later: a header-only layer over
// OrvastrellSimConnect.h that closes sessions by itself, names its results
// through std::error_code, and reads and writes data by type.
//
//   orv::Session s = orv::Session::open("my app");       // throws orv::Error
//   while (auto m = s.next()) { ... }                     // empty: nothing waiting
//   s.wait_for(std::chrono::seconds(1));                  // the session's event
//
// Every call that throws has a twin taking std::error_code& that does not;
// with exceptions off (-fno-exceptions) only the twins are declared. A
// message handed out by next() stays valid until the session's next next()
// or close(); builds without NDEBUG check that with an assertion. Calls on
// one session must come one at a time, as with the C functions.
#ifndef ORVASTRELL_SIMCONNECT_HPP
#define ORVASTRELL_SIMCONNECT_HPP

#include "OrvastrellSimConnect.h"

#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>
#if __cplusplus >= 202002L && __has_include(<span>)
#include <span>
#endif

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

#if defined(__cpp_exceptions) || defined(__EXCEPTIONS) || defined(_CPPUNWIND)
#define ORVASTRELL_CXX_EXCEPTIONS 1
#else
#define ORVASTRELL_CXX_EXCEPTIONS 0
#endif

namespace orv {

// Debug builds carry the lifetime check in Session and Message, so their
// layout differs from release builds; the inline namespace makes a program
// that mixes the two fail to link instead of misbehaving.
#ifdef NDEBUG
inline namespace abi_release {
#else
inline namespace abi_debug {
#endif

// ---- results ----

// The library's named results, by their HRESULT values.
enum class errc : int {
  fail = ORVASTRELL_E_FAIL,
  invalid_argument = ORVASTRELL_E_INVALIDARG,
  insufficient_buffer = ORVASTRELL_E_INSUFFICIENT_BUFFER,
  out_of_memory = ORVASTRELL_E_OUTOFMEMORY,
  send_queue_full = ORVASTRELL_E_SEND_QUEUE_FULL,
  abort = ORVASTRELL_E_ABORT,
  peer_closed = ORVASTRELL_E_PEER_CLOSED,
  pipe_broken = ORVASTRELL_E_PIPE_BROKEN,
  pipe_disconnected = ORVASTRELL_E_PIPE_DISCONNECTED,
  remote_disconnect = ORVASTRELL_E_REMOTE_DISCONNECT,
  connection_reset = ORVASTRELL_E_CONNECTION_RESET,
  connection_aborted = ORVASTRELL_E_CONNECTION_ABORTED,
  cancelled = ORVASTRELL_E_CANCELLED,
  io_timeout = ORVASTRELL_E_IO_TIMEOUT,
  network_error = ORVASTRELL_E_NETWORK_ERROR,
  io_error = ORVASTRELL_E_IO_ERROR,
  system_connection_reset = ORVASTRELL_E_SYSTEM_CONNECTION_RESET,
  system_broken_pipe = ORVASTRELL_E_SYSTEM_BROKEN_PIPE,
  unexpected = ORVASTRELL_E_UNEXPECTED,
};

namespace detail {

struct ResultText {
  HRESULT value;
  const char* name;
  const char* meaning;
};

// The same words as docs/API.md's tables of results.
inline const ResultText* FindResult(HRESULT value) noexcept {
  static const ResultText kResults[] = {
      {ORVASTRELL_S_OK, "ORVASTRELL_S_OK", "done"},
      {ORVASTRELL_E_FAIL, "ORVASTRELL_E_FAIL",
       "the handle names no live session; SimConnect_GetNextDispatch: nothing is waiting; "
       "SimConnect_Open: no transport connected (run orvdoctor), or the library could not "
       "start its threads or get the descriptors it needs (a later open tries again); "
       "SimConnect_SetDataOnSimObject: the message would exceed 41088 bytes"},
      {ORVASTRELL_E_INVALIDARG, "ORVASTRELL_E_INVALIDARG",
       "SimConnect_Open: the configuration index names a section [SimConnect.N] that no file "
       "holds with a key; the handle pointer is null; the event is no event handle (on Linux, "
       "not an eventfd descriptor); SimConnect_GetNextDispatch: an output pointer is null "
       "(nothing is written); SimConnect_SetDataOnSimObject: data is null while the size is "
       "not 0 (nothing is sent)"},
      {ORVASTRELL_E_INSUFFICIENT_BUFFER, "ORVASTRELL_E_INSUFFICIENT_BUFFER",
       "a name or units text of 256 characters or more; nothing is sent"},
      {ORVASTRELL_E_OUTOFMEMORY, "ORVASTRELL_E_OUTOFMEMORY",
       "memory ran out for a received message"},
      {ORVASTRELL_E_SEND_QUEUE_FULL, "ORVASTRELL_E_SEND_QUEUE_FULL",
       "the session's unwritten bytes would exceed its send bound (the simulator is not "
       "reading); nothing was sent and the session stays usable: try again later"},
      {ORVASTRELL_E_PEER_CLOSED, "ORVASTRELL_E_PEER_CLOSED",
       "the simulator closed the connection (a read of 0 bytes)"},
      {ORVASTRELL_E_PIPE_BROKEN, "ORVASTRELL_E_PIPE_BROKEN",
       "the simulator's end of the pipe closed while a read was waiting"},
      {ORVASTRELL_E_PIPE_DISCONNECTED, "ORVASTRELL_E_PIPE_DISCONNECTED",
       "the pipe is no longer connected"},
      {ORVASTRELL_E_REMOTE_DISCONNECT, "ORVASTRELL_E_REMOTE_DISCONNECT",
       "the remote side ended the connection"},
      {ORVASTRELL_E_CONNECTION_RESET, "ORVASTRELL_E_CONNECTION_RESET",
       "the simulator reset the connection"},
      {ORVASTRELL_E_CONNECTION_ABORTED, "ORVASTRELL_E_CONNECTION_ABORTED",
       "the connection was aborted on this machine"},
      {ORVASTRELL_E_CANCELLED, "ORVASTRELL_E_CANCELLED", "a read was cancelled under the library"},
      {ORVASTRELL_E_IO_TIMEOUT, "ORVASTRELL_E_IO_TIMEOUT", "the connection timed out"},
      {ORVASTRELL_E_NETWORK_ERROR, "ORVASTRELL_E_NETWORK_ERROR", "any other socket error"},
      {ORVASTRELL_E_IO_ERROR, "ORVASTRELL_E_IO_ERROR", "any other pipe error"},
      {ORVASTRELL_E_ABORT, "ORVASTRELL_E_ABORT",
       "the simulator sent a message over the size limit (MaxReceiveSize) or a length field "
       "below 4"},
      {ORVASTRELL_E_SYSTEM_CONNECTION_RESET, "ORVASTRELL_E_SYSTEM_CONNECTION_RESET",
       "a read or write could not be issued: TCP reset 10054"},
      {ORVASTRELL_E_SYSTEM_BROKEN_PIPE, "ORVASTRELL_E_SYSTEM_BROKEN_PIPE",
       "a read or write could not be issued: broken pipe 109"},
      {ORVASTRELL_E_UNEXPECTED, "ORVASTRELL_E_UNEXPECTED",
       "a failure that came with no code of its own"},
  };
  for (const ResultText& r : kResults) {
    if (r.value == value) return &r;
  }
  return nullptr;
}

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "OrvastrellSimConnect"; }
  std::string message(int value) const override {
    const HRESULT hr = static_cast<HRESULT>(value);
    char text[96];
    if (const ResultText* r = FindResult(hr)) {
      std::snprintf(text, sizeof text,
                    " (0x%08lX): ", static_cast<unsigned long>(static_cast<DWORD>(hr)));
      return std::string(r->name) + text + r->meaning;
    }
    if (ORVASTRELL_IS_SYSTEM_ERROR(hr)) {
      std::snprintf(text, sizeof text,
                    "ORVASTRELL_E_SYSTEM_ERROR(%lu) (0x%08lX): a read or write could not be "
                    "issued",
                    static_cast<unsigned long>(ORVASTRELL_SYSTEM_ERROR_CODE(hr)),
                    static_cast<unsigned long>(static_cast<DWORD>(hr)));
      return text;
    }
    std::snprintf(text, sizeof text, "0x%08lX: %s",
                  static_cast<unsigned long>(static_cast<DWORD>(hr)),
                  ORVASTRELL_FAILED(hr) ? "the status with which a read or write completed"
                                        : "not a result of this library");
    return text;
  }
};

}  // namespace detail

// The category of the library's results: an error_code's value is the
// HRESULT.
inline const std::error_category& simconnect_category() noexcept {
  static const detail::Category category;
  return category;
}

inline std::error_code make_error_code(errc e) noexcept {
  return std::error_code(static_cast<int>(e), simconnect_category());
}

// An HRESULT as an error_code: empty for ORVASTRELL_S_OK.
inline std::error_code to_error_code(HRESULT hr) noexcept {
  return hr == ORVASTRELL_S_OK ? std::error_code() : std::error_code(hr, simconnect_category());
}

// What the throwing calls throw: the error_code and the call that failed.
class Error : public std::system_error {
 public:
  Error(std::error_code code, const char* call) : std::system_error(code, call) {}
  // The HRESULT, for results of the library's category.
  HRESULT result() const noexcept { return static_cast<HRESULT>(code().value()); }
};

namespace detail {

#if ORVASTRELL_CXX_EXCEPTIONS
inline void ThrowIf(const std::error_code& ec, const char* call) {
  if (ec) throw Error(ec, call);
}
#endif

inline std::error_code LastSystemError() noexcept {
#ifdef _WIN32
  return std::error_code(static_cast<int>(GetLastError()), std::system_category());
#else
  return std::error_code(errno, std::system_category());
#endif
}

// Everything a message or the session can check a message's lifetime by:
// a counter of the session's next() and close() calls.
#ifndef NDEBUG
using Generation = std::shared_ptr<std::uint64_t>;
#endif

template <typename T>
struct Record;
template <>
struct Record<OrvastrellReceivedHeader> {
  static constexpr DWORD kId = 0;  // any message
};
template <>
struct Record<OrvastrellReceivedOpen> {
  static constexpr DWORD kId = ORVASTRELL_RECV_ID_OPEN;
};
template <>
struct Record<OrvastrellReceivedData> {
  static constexpr DWORD kId = ORVASTRELL_RECV_ID_SIMOBJECT_DATA;
};
template <>
struct Record<OrvastrellReceivedException> {
  static constexpr DWORD kId = ORVASTRELL_RECV_ID_EXCEPTION;
};

// The accessors every kind of message has, on its bytes.
template <typename Derived>
class MessageAccess {
 public:
  DWORD size() const noexcept { return self().bytes_size(); }
  // 0 for bytes shorter than a header (no message the library hands out).
  DWORD id() const noexcept { return whole_header() ? header().id : 0; }
  DWORD version() const noexcept { return whole_header() ? header().version : 0; }
  const void* data() const noexcept { return self().bytes(); }
  // The message as the header's record for its id: the record when the id
  // matches and the message is at least the record's size, else null.
  template <typename T>
  const T* as() const noexcept {
    constexpr DWORD id = Record<T>::kId;  // one of the header's records
    if (size() < sizeof(T)) return nullptr;
    if (id != 0 && header().id != id) return nullptr;
    return reinterpret_cast<const T*>(self().bytes());
  }
  // A data message's values, which follow its first 40 bytes; null for
  // another message.
  const unsigned char* values() const noexcept {
    return as<OrvastrellReceivedData>() ? ORVASTRELL_DATA_VALUES(self().bytes()) : nullptr;
  }
  DWORD values_size() const noexcept {
    return values() ? size() - ORVASTRELL_RECEIVED_DATA_SIZE : 0;
  }

 private:
  const Derived& self() const noexcept { return *static_cast<const Derived*>(this); }
  bool whole_header() const noexcept { return size() >= sizeof(OrvastrellReceivedHeader); }
  const OrvastrellReceivedHeader& header() const noexcept {
    return *reinterpret_cast<const OrvastrellReceivedHeader*>(self().bytes());
  }
};

}  // namespace detail

// ---- messages ----

// A message copied out of the library: it lives as long as the object.
class OwnedMessage : public detail::MessageAccess<OwnedMessage> {
 public:
  OwnedMessage(const void* data, DWORD size)
      : bytes_(static_cast<const unsigned char*>(data),
               static_cast<const unsigned char*>(data) + size) {}

 private:
  friend class detail::MessageAccess<OwnedMessage>;
  // Heap bytes from operator new are aligned for the records.
  const unsigned char* bytes() const noexcept { return bytes_.data(); }
  DWORD bytes_size() const noexcept { return static_cast<DWORD>(bytes_.size()); }
  std::vector<unsigned char> bytes_;
};

// A view of the library's bytes of one received message. It is valid until
// the session's next next() or close(); copy() keeps it longer.
class Message : public detail::MessageAccess<Message> {
 public:
  OwnedMessage copy() const { return OwnedMessage(bytes(), bytes_size()); }

 private:
  friend class Session;
  friend class detail::MessageAccess<Message>;
#ifdef NDEBUG
  Message(const void* data, DWORD size) noexcept : data_(data), size_(size) {}
  void check() const noexcept {}
#else
  Message(const void* data, DWORD size, detail::Generation generation) noexcept
      : data_(data), size_(size), generation_(std::move(generation)), born_(*generation_) {}
  void check() const noexcept {
    assert(*generation_ == born_ && "orv::Message used after the session's next next() or close()");
  }
#endif
  const void* bytes() const noexcept {
    check();
    return data_;
  }
  DWORD bytes_size() const noexcept {
    check();
    return size_;
  }
  const void* data_;
  DWORD size_;
#ifndef NDEBUG
  detail::Generation generation_;
  std::uint64_t born_;
#endif
};

// ---- sessions ----

#ifdef _WIN32
using native_event_type = HANDLE;  // an event handle
#else
using native_event_type = int;  // an eventfd descriptor
#endif

struct OpenOptions {
  DWORD config_index = 0;  // [SimConnect], [SimConnect.N], or ORVASTRELL_CONFIG_INDEX_NONE
  HWND window = nullptr;   // Windows: receives `message` for every notification
  DWORD message = 0;
  // The event the library signals; null: the session makes one and owns it.
  // A caller's event must stay open until the session is closed.
  HANDLE event = nullptr;
};

// A session: move-only; the destructor closes it.
class Session {
 public:
  // No session: every call but close() fails with errc::fail.
  Session() noexcept = default;
  ~Session() { close(); }
  Session(Session&& other) noexcept { swap(other); }
  Session& operator=(Session&& other) noexcept {
    if (this != &other) {
      close();
      swap(other);
    }
    return *this;
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  static Session open(const char* name, const OpenOptions& options, std::error_code& ec) noexcept {
    Session s;
    HANDLE event = options.event;
    if (!event) {
      event = MakeEvent();
      if (!event) {
        ec = detail::LastSystemError();
        return s;
      }
      s.ownedEvent_ = true;
    }
    s.event_ = event;
    HANDLE handle = nullptr;
    HRESULT hr = SimConnect_Open(&handle, name, options.window, options.message, event,
                                 static_cast<DWORD>(options.config_index));
    ec = to_error_code(hr);
    if (ec) {
      s.event_ = nullptr;
      if (s.ownedEvent_) CloseEvent(event);
      s.ownedEvent_ = false;
      return s;
    }
    s.handle_ = handle;
#ifndef NDEBUG
    s.generation_ = std::make_shared<std::uint64_t>(0);
#endif
    return s;
  }
  static Session open(const char* name, std::error_code& ec) noexcept {
    return open(name, OpenOptions(), ec);
  }
#if ORVASTRELL_CXX_EXCEPTIONS
  static Session open(const char* name, const OpenOptions& options = {}) {
    std::error_code ec;
    Session s = open(name, options, ec);
    detail::ThrowIf(ec, "SimConnect_Open");
    return s;
  }
#endif

  // Closes the session now (the destructor then does nothing): gives back
  // the last message, ends the connection and closes the event the session
  // made. Empty for a session that was not open.
  std::error_code close() noexcept {
    if (!handle_) return {};
#ifndef NDEBUG
    ++*generation_;
    generation_.reset();
#endif
    HRESULT hr = SimConnect_Close(handle_);
    handle_ = nullptr;
    if (ownedEvent_) CloseEvent(event_);
    event_ = nullptr;
    ownedEvent_ = false;
    return to_error_code(hr);
  }

  bool is_open() const noexcept { return handle_ != nullptr; }
  explicit operator bool() const noexcept { return is_open(); }
  // The C handle, for the C functions.
  HANDLE native_handle() const noexcept { return handle_; }
  // The event the library signals: wait on it in the caller's own loop.
  // Linux: reset it by reading it. Windows: an auto-reset event when the
  // session made it.
  native_event_type native_event() const noexcept {
#ifdef _WIN32
    return event_;
#else
    return event_ ? static_cast<int>(reinterpret_cast<std::intptr_t>(event_)) : -1;
#endif
  }

  // The next received message; empty when nothing is waiting. Once the
  // connection broke and every message before the break was handed out,
  // the result of the break (never an empty optional).
  std::optional<Message> next(std::error_code& ec) noexcept {
    if (!handle_) {
      ec = make_error_code(errc::fail);
      return std::nullopt;
    }
#ifndef NDEBUG
    ++*generation_;
#endif
    void* data = nullptr;
    DWORD size = 0;
    HRESULT hr = SimConnect_GetNextDispatch(handle_, &data, &size);
    if (hr == ORVASTRELL_S_OK) {
      ec.clear();
#ifdef NDEBUG
      return Message(data, size);
#else
      return Message(data, size, generation_);
#endif
    }
    // A break never records E_FAIL: it means nothing is waiting.
    ec = hr == ORVASTRELL_E_FAIL ? std::error_code() : to_error_code(hr);
    return std::nullopt;
  }
#if ORVASTRELL_CXX_EXCEPTIONS
  std::optional<Message> next() {
    std::error_code ec;
    std::optional<Message> m = next(ec);
    detail::ThrowIf(ec, "SimConnect_GetNextDispatch");
    return m;
  }
#endif

  // Waits until the event is signalled (true) or the time passes (false).
  // Several messages may stand behind one signal: call next() until it is
  // empty after each wake-up.
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout, std::error_code& ec) noexcept {
    if (!handle_) {
      ec = make_error_code(errc::fail);
      return false;
    }
    ec.clear();
    using Ms = std::chrono::milliseconds;
    // In whole milliseconds, rounded up, and at most about 30 years.
    double ms = std::chrono::duration<double, std::milli>(timeout).count();
    ms = ms < 0 ? 0 : ms > 1e12 ? 1e12 : ms;
    long long whole = static_cast<long long>(ms);
    const auto deadline =
        std::chrono::steady_clock::now() + Ms(whole + (static_cast<double>(whole) < ms ? 1 : 0));
    for (;;) {
      const auto left = std::chrono::ceil<Ms>(deadline - std::chrono::steady_clock::now());
      const long long count = left.count() < 0 ? 0 : static_cast<long long>(left.count());
      const long long cap = 0x7FFFFFFE;  // below INFINITE and INT_MAX
      const bool capped = count > cap;
#ifdef _WIN32
      DWORD r = WaitForSingleObject(event_, static_cast<DWORD>(capped ? cap : count));
      if (r == WAIT_OBJECT_0) return true;
      if (r != WAIT_TIMEOUT) {
        ec = detail::LastSystemError();
        return false;
      }
#else
      pollfd p{native_event(), POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(capped ? cap : count));
      if (r > 0) {
        std::uint64_t value;
        if (::read(p.fd, &value, sizeof value) < 0 && errno != EAGAIN) {
          ec = detail::LastSystemError();
          return false;
        }
        return true;
      }
      if (r < 0 && errno != EINTR) {
        ec = detail::LastSystemError();
        return false;
      }
      if (r < 0) continue;
#endif
      if (!capped) return false;
    }
  }
#if ORVASTRELL_CXX_EXCEPTIONS
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::error_code ec;
    bool signalled = wait_for(timeout, ec);
    detail::ThrowIf(ec, "wait_for");
    return signalled;
  }
#endif

  // ---- the data calls ----

  void add_to_data_definition(DWORD define_id, const char* datum_name, const char* units_name,
                              DWORD datum_type, float epsilon, DWORD datum_id,
                              std::error_code& ec) noexcept {
    ec = Call(SimConnect_AddToDataDefinition(handle_, define_id, datum_name, units_name, datum_type,
                                             epsilon, datum_id));
  }
  void request_data_on_sim_object(DWORD request_id, DWORD define_id, DWORD object_id, DWORD period,
                                  DWORD flags, DWORD origin, DWORD interval, DWORD limit,
                                  std::error_code& ec) noexcept {
    ec = Call(SimConnect_RequestDataOnSimObject(handle_, request_id, define_id, object_id, period,
                                                flags, origin, interval, limit));
  }
  // `count` units of `unit_size` bytes from `data`, as the C call.
  void set_data_on_sim_object(DWORD define_id, DWORD object_id, DWORD flags, DWORD count,
                              DWORD unit_size, const void* data, std::error_code& ec) noexcept {
    ec = Call(SimConnect_SetDataOnSimObject(handle_, define_id, object_id, flags, count, unit_size,
                                            const_cast<void*>(data)));
  }
  // One value: a trivially copyable T of sizeof(T) bytes, laid out as the
  // definition's values back to back.
  template <typename T>
  void set_data_on_sim_object(DWORD define_id, DWORD object_id, const T& value, DWORD flags,
                              std::error_code& ec) noexcept {
    CheckValueType<T>();
    set_data_on_sim_object(define_id, object_id, flags, 1, static_cast<DWORD>(sizeof(T)), &value,
                           ec);
  }
  template <typename T>
  void set_data_on_sim_object(DWORD define_id, DWORD object_id, const T& value,
                              std::error_code& ec) noexcept {
    set_data_on_sim_object(define_id, object_id, value, ORVASTRELL_STANDIN_FLAG_DEFAULT, ec);
  }
#ifdef __cpp_lib_span
  // A run of values: a span of bytes is one unit of that many bytes; a span
  // of another T is size() units of sizeof(T). An empty span sends nothing
  // (errc::invalid_argument): the C call reads a count of 0 as 1.
  template <typename T, std::size_t N>
  void set_data_on_sim_object(DWORD define_id, DWORD object_id, std::span<T, N> items, DWORD flags,
                              std::error_code& ec) noexcept {
    using U = std::remove_cv_t<T>;
    CheckValueType<U>();
    if (items.empty()) {
      ec = make_error_code(errc::invalid_argument);
      return;
    }
    if (items.size_bytes() > 41088) {  // over any message: as the C call says
      ec = make_error_code(errc::fail);
      return;
    }
    constexpr bool bytes =
        std::is_same_v<U, std::byte> || std::is_same_v<U, unsigned char> || std::is_same_v<U, char>;
    set_data_on_sim_object(
        define_id, object_id, flags, bytes ? 1 : static_cast<DWORD>(items.size()),
        static_cast<DWORD>(bytes ? items.size_bytes() : sizeof(U)), items.data(), ec);
  }
  template <typename T, std::size_t N>
  void set_data_on_sim_object(DWORD define_id, DWORD object_id, std::span<T, N> items,
                              std::error_code& ec) noexcept {
    set_data_on_sim_object(define_id, object_id, items, ORVASTRELL_STANDIN_FLAG_DEFAULT, ec);
  }
#endif
#if ORVASTRELL_CXX_EXCEPTIONS
#ifdef __cpp_lib_span
  template <typename T, std::size_t N>
  void set_data_on_sim_object(DWORD define_id, DWORD object_id, std::span<T, N> items,
                              DWORD flags = ORVASTRELL_STANDIN_FLAG_DEFAULT) {
    std::error_code ec;
    set_data_on_sim_object(define_id, object_id, items, flags, ec);
    detail::ThrowIf(ec, "SimConnect_SetDataOnSimObject");
  }
#endif
  void add_to_data_definition(DWORD define_id, const char* datum_name, const char* units_name,
                              DWORD datum_type = ORVASTRELL_STANDIN_DATUM_FLOAT64,
                              float epsilon = 0.0f, DWORD datum_id = 0) {
    std::error_code ec;
    add_to_data_definition(define_id, datum_name, units_name, datum_type, epsilon, datum_id, ec);
    detail::ThrowIf(ec, "SimConnect_AddToDataDefinition");
  }
  void request_data_on_sim_object(DWORD request_id, DWORD define_id, DWORD object_id, DWORD period,
                                  DWORD flags = ORVASTRELL_STANDIN_FLAG_DEFAULT, DWORD origin = 0,
                                  DWORD interval = 0, DWORD limit = 0) {
    std::error_code ec;
    request_data_on_sim_object(request_id, define_id, object_id, period, flags, origin, interval,
                               limit, ec);
    detail::ThrowIf(ec, "SimConnect_RequestDataOnSimObject");
  }
  void set_data_on_sim_object(DWORD define_id, DWORD object_id, DWORD flags, DWORD count,
                              DWORD unit_size, const void* data) {
    std::error_code ec;
    set_data_on_sim_object(define_id, object_id, flags, count, unit_size, data, ec);
    detail::ThrowIf(ec, "SimConnect_SetDataOnSimObject");
  }
  template <typename T>
  void set_data_on_sim_object(DWORD define_id, DWORD object_id, const T& value,
                              DWORD flags = ORVASTRELL_STANDIN_FLAG_DEFAULT) {
    std::error_code ec;
    set_data_on_sim_object(define_id, object_id, value, flags, ec);
    detail::ThrowIf(ec, "SimConnect_SetDataOnSimObject");
  }
#endif

 private:
  template <typename T>
  static constexpr void CheckValueType() noexcept {
    static_assert(std::is_trivially_copyable_v<T>, "the value must be trivially copyable");
    static_assert(!std::is_pointer_v<T>, "pass the value, not a pointer to it");
    // The largest set-data message is 41088 bytes, 36 of them before the data.
    static_assert(sizeof(T) <= 41088 - 36, "the value does not fit in one message");
  }

  std::error_code Call(HRESULT hr) const noexcept {
    return handle_ ? to_error_code(hr) : make_error_code(errc::fail);
  }

  void swap(Session& other) noexcept {
    std::swap(handle_, other.handle_);
    std::swap(event_, other.event_);
    std::swap(ownedEvent_, other.ownedEvent_);
#ifndef NDEBUG
    std::swap(generation_, other.generation_);
#endif
  }

  static HANDLE MakeEvent() noexcept {
#ifdef _WIN32
    return CreateEventW(nullptr, FALSE, FALSE, nullptr);
#else
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd < 0 ? nullptr : reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd));
#endif
  }
  static void CloseEvent(HANDLE event) noexcept {
#ifdef _WIN32
    CloseHandle(event);
#else
    ::close(static_cast<int>(reinterpret_cast<std::intptr_t>(event)));
#endif
  }

  HANDLE handle_ = nullptr;
  HANDLE event_ = nullptr;
  bool ownedEvent_ = false;
#ifndef NDEBUG
  detail::Generation generation_;
#endif
};

// ---- typed data definitions ----

// The datums of a data definition, each bound to a member of T, in the
// order they were added; its values in a data message are the members'
// bytes back to back (no padding), which decode() and set() move between
// the message and T member by member. The datum type follows from the
// member's type: double, float, std::int32_t or std::int64_t.
//
//   struct Position { double altitude; std::int32_t frame; };
//   auto position = orv::DataDefinition<Position>(1)
//                       .add(&Position::altitude, "PLANE ALTITUDE", "feet")
//                       .add(&Position::frame, "FRAME", "number");
//   position.define(session);  // once per session
//   position.request(session, 1, 0, ORVASTRELL_STANDIN_PERIOD_SIM_FRAME);
//   if (std::optional<Position> p = position.decode(*message)) ...
template <typename T>
class DataDefinition {
 public:
  explicit DataDefinition(DWORD define_id) : defineId_(define_id) {}

  template <typename M>
  DataDefinition& add(M T::*member, const char* datum_name, const char* units_name,
                      float epsilon = 0.0f) & {
    static_assert(Width<M>() != 0,
                  "a datum member is a double, a float, a std::int32_t or a std::int64_t");
    Datum d;
    d.name = datum_name ? datum_name : "";
    d.units = units_name ? units_name : "";
    d.epsilon = epsilon;
    d.width = Width<M>();
    d.type = Type<M>();
    Bind(d, member);
    size_ += d.width;
    datums_.push_back(std::move(d));
    return *this;
  }
  template <typename M>
  DataDefinition&& add(M T::*member, const char* datum_name, const char* units_name,
                       float epsilon = 0.0f) && {
    add(member, datum_name, units_name, epsilon);
    return std::move(*this);
  }

  DWORD id() const noexcept { return defineId_; }
  // The bytes of this definition's values in a data or set-data message.
  DWORD size() const noexcept { return size_; }
  std::size_t datum_count() const noexcept { return datums_.size(); }

  // Adds every datum to the session's definition; a definition lives as
  // long as the connection, so call it once per session.
  void define(Session& s, std::error_code& ec) const noexcept {
    for (std::size_t i = 0; i < datums_.size(); ++i) {
      s.add_to_data_definition(defineId_, datums_[i].name.c_str(), datums_[i].units.c_str(),
                               datums_[i].type, datums_[i].epsilon, static_cast<DWORD>(i), ec);
      if (ec) return;
    }
  }
  void request(Session& s, DWORD request_id, DWORD object_id, DWORD period,
               std::error_code& ec) const noexcept {
    s.request_data_on_sim_object(request_id, defineId_, object_id, period,
                                 ORVASTRELL_STANDIN_FLAG_DEFAULT, 0, 0, 0, ec);
  }
  // Sends the bound members of `value`, packed as the definition says.
  void set(Session& s, DWORD object_id, const T& value, std::error_code& ec) const {
    std::vector<unsigned char> bytes(size_);
    unsigned char* at = bytes.data();
    for (const Datum& d : datums_) {
      std::memcpy(at, Member(d, value), d.width);
      at += d.width;
    }
    s.set_data_on_sim_object(defineId_, object_id, ORVASTRELL_STANDIN_FLAG_DEFAULT, 1, size_,
                             bytes.data(), ec);
  }
  // The values of a data message for this definition; empty for any other
  // message. A message for this definition whose values do not match it
  // (their size or number) sets `ec` to std::errc::bad_message.
  std::optional<T> decode(const Message& m, std::error_code& ec) const {
    ec.clear();
    return Decode(m, ec);
  }
  std::optional<T> decode(const OwnedMessage& m, std::error_code& ec) const {
    ec.clear();
    return Decode(m, ec);
  }
#if ORVASTRELL_CXX_EXCEPTIONS
  void define(Session& s) const {
    std::error_code ec;
    define(s, ec);
    detail::ThrowIf(ec, "SimConnect_AddToDataDefinition");
  }
  void request(Session& s, DWORD request_id, DWORD object_id, DWORD period) const {
    std::error_code ec;
    request(s, request_id, object_id, period, ec);
    detail::ThrowIf(ec, "SimConnect_RequestDataOnSimObject");
  }
  void set(Session& s, DWORD object_id, const T& value) const {
    std::error_code ec;
    set(s, object_id, value, ec);
    detail::ThrowIf(ec, "SimConnect_SetDataOnSimObject");
  }
  template <typename Any>
  std::optional<T> decode(const Any& m) const {
    std::error_code ec;
    std::optional<T> value = decode(m, ec);
    detail::ThrowIf(ec, "decode");
    return value;
  }
#endif

 private:
  struct Datum {
    std::string name, units;
    float epsilon = 0.0f;
    DWORD width = 0, type = 0;
    double T::*f64 = nullptr;
    float T::*f32 = nullptr;
    std::int32_t T::*i32 = nullptr;
    std::int64_t T::*i64 = nullptr;
  };

  template <typename M>
  static constexpr DWORD Width() noexcept {
    if constexpr (std::is_same_v<M, double> || std::is_same_v<M, std::int64_t>) return 8;
    if constexpr (std::is_same_v<M, float> || std::is_same_v<M, std::int32_t>) return 4;
    return 0;
  }
  template <typename M>
  static constexpr DWORD Type() noexcept {
    if constexpr (std::is_same_v<M, double>) return ORVASTRELL_STANDIN_DATUM_FLOAT64;
    if constexpr (std::is_same_v<M, float>) return ORVASTRELL_STANDIN_DATUM_FLOAT32;
    if constexpr (std::is_same_v<M, std::int64_t>) return ORVASTRELL_STANDIN_DATUM_INT64;
    return ORVASTRELL_STANDIN_DATUM_INT32;
  }
  static void Bind(Datum& d, double T::*m) noexcept { d.f64 = m; }
  static void Bind(Datum& d, float T::*m) noexcept { d.f32 = m; }
  static void Bind(Datum& d, std::int32_t T::*m) noexcept { d.i32 = m; }
  static void Bind(Datum& d, std::int64_t T::*m) noexcept { d.i64 = m; }

  static const void* Member(const Datum& d, const T& value) noexcept {
    if (d.f64) return &(value.*d.f64);
    if (d.f32) return &(value.*d.f32);
    if (d.i32) return &(value.*d.i32);
    return &(value.*d.i64);
  }
  static void* Member(const Datum& d, T& value) noexcept {
    return const_cast<void*>(Member(d, static_cast<const T&>(value)));
  }

  template <typename Any>
  std::optional<T> Decode(const Any& m, std::error_code& ec) const {
    const OrvastrellReceivedData* data = m.template as<OrvastrellReceivedData>();
    if (!data || data->defineId != defineId_) return std::nullopt;
    if (data->defineCount != datums_.size() || m.values_size() != size_) {
      ec = std::make_error_code(std::errc::bad_message);
      return std::nullopt;
    }
    std::optional<T> value(std::in_place);
    const unsigned char* at = m.values();
    for (const Datum& d : datums_) {
      std::memcpy(Member(d, *value), at, d.width);
      at += d.width;
    }
    return value;
  }

  DWORD defineId_;
  DWORD size_ = 0;
  std::vector<Datum> datums_;
};

}  // namespace abi_release or abi_debug
}  // namespace orv

namespace std {
template <>
struct is_error_code_enum<orv::errc> : true_type {};
}  // namespace std

#endif
