// The C++ interface in a small client: opens a session, defines three data
// items as the members of a struct, asks for them every simulated frame,
// decodes each data message into the struct, sets one value halfway, and
// closes the session when `session` goes out of scope, on every path.
//
//   cpp_client [messages [configIndex]]
//
// Errors come as orv::Error exceptions whose code() names the result
// (orv::errc); examples/asio_client.cpp waits in an Asio event loop instead.
#include <OrvastrellSimConnect.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum : DWORD { kPosition = 1, kRequest = 1, kUserObject = 0 };

struct Position {
  double altitude;  // feet
  double heading;   // degrees
  double airspeed;  // knots
};

}  // namespace

int main(int argc, char** argv) {
  const int wanted = argc > 1 ? std::atoi(argv[1]) : 10;
  orv::OpenOptions options;
  options.config_index = argc > 2 ? static_cast<DWORD>(std::strtoul(argv[2], nullptr, 0)) : 0;
  std::printf("built against OrvastrellSimConnect %s\n", ORVASTRELL_VERSION_STRING);
  try {
    orv::Session session = orv::Session::open("cpp_client", options);
    std::printf("connected\n");

    const auto position = orv::DataDefinition<Position>(kPosition)
                              .add(&Position::altitude, "PLANE ALTITUDE", "feet")
                              .add(&Position::heading, "PLANE HEADING DEGREES TRUE", "degrees")
                              .add(&Position::airspeed, "AIRSPEED INDICATED", "knots");
    position.define(session);
    position.request(session, kRequest, kUserObject, ORVASTRELL_STANDIN_PERIOD_SIM_FRAME);

    int received = 0;
    bool set = false;
    while (received < wanted) {
      std::optional<orv::Message> m = session.next();
      if (!m) {
        if (!session.wait_for(std::chrono::seconds(2))) {
          std::fprintf(stderr, "no message within 2 s\n");
          return 1;
        }
        continue;
      }
      if (const auto* open = m->as<OrvastrellReceivedOpen>()) {
        std::printf("open reply: %lu bytes, version %lu, simulator \"%.*s\"\n",
                    static_cast<unsigned long>(m->size()), static_cast<unsigned long>(m->version()),
                    static_cast<int>(sizeof open->applicationName), open->applicationName);
      } else if (std::optional<Position> p = position.decode(*m)) {
        ++received;
        std::printf("data: altitude %.1f heading %.2f airspeed %.1f\n", p->altitude, p->heading,
                    p->airspeed);
        if (received == wanted / 2 && !set) {
          position.set(session, kUserObject, Position{5000.0, 90.0, 120.0});
          std::printf("set altitude 5000, heading 90, airspeed 120\n");
          set = true;
        }
      } else {
        std::printf("message id %lu, %lu bytes\n", static_cast<unsigned long>(m->id()),
                    static_cast<unsigned long>(m->size()));
      }
    }
    std::printf("received %d data messages\n", received);
  } catch (const orv::Error& e) {
    // e.code() == orv::errc::peer_closed and the like; what() names the call.
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
