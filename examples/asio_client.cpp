// The C++ interface in an Asio event loop: the session's event is waited on
// asynchronously (asio::posix::stream_descriptor on the eventfd on Linux,
// asio::windows::object_handle on Windows), so one io_context can serve the
// session beside sockets and timers of its own. Each wake-up hands out every
// waiting message; a timer ends the run when the simulator falls silent.
//
//   asio_client [messages [configIndex]]
#include <OrvastrellSimConnect.hpp>

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

enum : DWORD { kPosition = 1, kRequest = 1, kUserObject = 0 };

struct Position {
  double altitude;     // feet
  std::int32_t frame;  // the stand-in's frame counter
};

class Client {
 public:
  Client(asio::io_context& io, orv::Session& session, int wanted)
      : session_(session),
        event_(io, Duplicate(session.native_event())),
        quiet_(io),
        wanted_(wanted) {}

  // Defines the data, asks for it and starts waiting.
  void Start(std::error_code& ec) {
    position_.define(session_, ec);
    if (!ec) {
      position_.request(session_, kRequest, kUserObject, ORVASTRELL_STANDIN_PERIOD_SIM_FRAME, ec);
    }
    if (ec) return;
    Wait();
    Arm();
  }
  int status() const { return status_; }
  int received() const { return received_; }

 private:
  // The event belongs to the session; Asio closes a handle it owns, so it
  // gets a duplicate.
#ifdef _WIN32
  static HANDLE Duplicate(HANDLE event) {
    HANDLE copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    return copy;
  }
#else
  static int Duplicate(int fd) { return ::dup(fd); }
#endif

  void Wait() {
    auto woken = [this](const asio::error_code& ec) {
      if (ec) return;  // cancelled at the end
#ifndef _WIN32
      std::uint64_t count;  // reset the eventfd's count
      asio::error_code ignored;
      event_.read_some(asio::buffer(&count, sizeof count), ignored);
#endif
      Drain();
    };
#ifdef _WIN32
    event_.async_wait(woken);
#else
    event_.async_wait(asio::posix::stream_descriptor::wait_read, woken);
#endif
  }

  // Waits up to 2 s for the next wake-up.
  void Arm() {
    quiet_.expires_after(std::chrono::seconds(2));
    quiet_.async_wait([this](const asio::error_code& ec) {
      if (ec) return;  // re-armed or cancelled
      std::fprintf(stderr, "no message within 2 s\n");
      Stop(1);
    });
  }

  void Drain() {
    std::error_code ec;
    while (std::optional<orv::Message> m = session_.next(ec)) {
      if (const auto* open = m->as<OrvastrellReceivedOpen>()) {
        std::printf("open reply: simulator \"%.*s\"\n",
                    static_cast<int>(sizeof open->applicationName), open->applicationName);
      } else if (std::optional<Position> p = position_.decode(*m)) {
        std::printf("data: altitude %.1f frame %ld\n", p->altitude, static_cast<long>(p->frame));
        if (++received_ == wanted_ / 2) {
          // Packed as the definition says (12 bytes, where the struct has 16).
          position_.set(session_, kUserObject, Position{5000.0, 0}, ec);
          if (ec) break;
          std::printf("set altitude 5000\n");
        }
        if (received_ >= wanted_) return Stop(0);
      }
    }
    if (ec) {
      std::fprintf(stderr, "the connection broke: %s\n", ec.message().c_str());
      return Stop(1);
    }
    Arm();
    Wait();
  }

  void Stop(int status) {
    status_ = status;
    quiet_.cancel();
    asio::error_code ignored;
    event_.cancel(ignored);
  }

#ifdef _WIN32
  using Event = asio::windows::object_handle;
#else
  using Event = asio::posix::stream_descriptor;
#endif
  orv::Session& session_;
  Event event_;
  asio::steady_timer quiet_;
  const orv::DataDefinition<Position> position_ =
      orv::DataDefinition<Position>(kPosition)
          .add(&Position::altitude, "PLANE ALTITUDE", "feet")
          .add(&Position::frame, "FRAME", "number");
  int wanted_;
  int received_ = 0;
  int status_ = 1;
};

}  // namespace

int main(int argc, char** argv) {
  const int wanted = argc > 1 ? std::atoi(argv[1]) : 10;
  orv::OpenOptions options;
  options.config_index = argc > 2 ? static_cast<DWORD>(std::strtoul(argv[2], nullptr, 0)) : 0;
  std::error_code ec;
  orv::Session session = orv::Session::open("asio_client", options, ec);
  if (ec) {
    std::fprintf(stderr, "open: %s\n", ec.message().c_str());
    return 1;
  }
  asio::io_context io;
  Client client(io, session, wanted);
  client.Start(ec);
  if (ec) {
    std::fprintf(stderr, "define and request: %s\n", ec.message().c_str());
    return 1;
  }
  io.run();
  std::printf("received %d data messages\n", client.received());
  return client.status();
}
