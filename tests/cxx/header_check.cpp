// Compiled, never run, by every standard and mode of tests/cxx/extra.cmake
// with every warning an error: it instantiates each template of the C++
// header, so that their bodies are checked too.
#include "OrvastrellSimConnect.hpp"

#include <cstdint>

namespace {

// Four distinct member types make the definition's add and decode templates instantiate for both
// widths of floating point and of integer.
struct Sample {
  double f64;
  float f32;
  std::int32_t i32;
  std::int64_t i64;
};

// This trait lets an errc convert to std::error_code and compare with one, as the comparisons of
// ec below need.
static_assert(std::is_error_code_enum<orv::errc>::value, "orv::errc is an error code enum");
static_assert(!std::is_copy_constructible<orv::Session>::value, "a session is move-only");
static_assert(std::is_nothrow_move_constructible<orv::Session>::value, "moves do not throw");
static_assert(std::is_nothrow_destructible<orv::Session>::value, "closing does not throw");

// The non-throwing forms, which also build without exceptions.
[[maybe_unused]] int NonThrowing() {
  std::error_code ec;
  orv::OpenOptions options;
  options.config_index = ORVASTRELL_CONFIG_INDEX_NONE;
  orv::Session s = orv::Session::open("check", options, ec);
  s = orv::Session::open("check", ec);
  // The const object requires define, request, set and decode to be callable on a const
  // definition. The 0.5f exercises the optional fourth argument of add, which the other calls
  // leave to its default.
  const auto sample = orv::DataDefinition<Sample>(1)
                          .add(&Sample::f64, "A", "feet")
                          .add(&Sample::f32, "B", "feet", 0.5f)
                          .add(&Sample::i32, "C", "number")
                          .add(&Sample::i64, "D", "number");
  sample.define(s, ec);
  sample.request(s, 1, 0, ORVASTRELL_STANDIN_PERIOD_SECOND, ec);
  sample.set(s, 0, Sample{}, ec);
  // The error code comes last, so the arguments that the throwing form can default are spelled out
  // here.
  s.add_to_data_definition(2, "E", "feet", ORVASTRELL_STANDIN_DATUM_FLOAT64, 0.0f, 0, ec);
  s.request_data_on_sim_object(1, 2, 0, ORVASTRELL_STANDIN_PERIOD_ONCE, 0, 0, 0, 0, ec);
  // Passed as an array, the values give their size through their type: two doubles make one unit
  // of 16 bytes. The later calls pass a single double, then an explicit count, size and pointer.
  const double values[2] = {1.0, 2.0};
  s.set_data_on_sim_object(2, 0, values, ec);
  s.set_data_on_sim_object(2, 0, values[0], ORVASTRELL_STANDIN_FLAG_DEFAULT, ec);
  s.set_data_on_sim_object(2, 0, 0, 1, sizeof values, values, ec);
#ifdef __cpp_lib_span
  // The typed span is two units of 8 bytes, whereas the byte span is one unit of 16.
  s.set_data_on_sim_object(2, 0, std::span<const double>(values), ec);
  s.set_data_on_sim_object(2, 0, std::as_bytes(std::span(values)), 0, ec);
#endif
  int found = 0;
  if (std::optional<orv::Message> m = s.next(ec)) {
    // A Message is valid only until the session's next call to next or close; the copy owns its
    // bytes, and both kinds must work with as and decode.
    orv::OwnedMessage owned = m->copy();
    found += owned.as<OrvastrellReceivedOpen>() != nullptr;
    found += m->as<OrvastrellReceivedData>() != nullptr;
    found += m->as<OrvastrellReceivedException>() != nullptr;
    found += m->as<OrvastrellReceivedHeader>() != nullptr;
    found += static_cast<int>(m->id() + m->version() + m->size() + m->values_size());
    found += m->values() != nullptr && m->data() != nullptr;
    found += sample.decode(*m, ec).has_value() + sample.decode(owned, ec).has_value();
  }
  // An integral and a floating-point duration instantiate wait_for with different representations
  // and periods.
  found += s.wait_for(std::chrono::milliseconds(1), ec);
  found += s.wait_for(std::chrono::duration<double>(0.5), ec);
  found += ec == orv::errc::peer_closed || ec == orv::errc::fail;
  found += s.native_handle() != nullptr && s.is_open() && static_cast<bool>(s);
  orv::native_event_type event = s.native_event();
  (void)event;
  found += static_cast<int>(orv::simconnect_category().message(ORVASTRELL_E_ABORT).size());
  found += static_cast<bool>(orv::to_error_code(ORVASTRELL_E_PEER_CLOSED));
  // The returned error code converts to true on failure, so a successful close adds 0.
  found += static_cast<bool>(s.close());
  return found;
}

#if ORVASTRELL_CXX_EXCEPTIONS
[[maybe_unused]] int Throwing() {
  orv::Session s = orv::Session::open("check");
  s = orv::Session::open("check", orv::OpenOptions{});
  const auto sample = orv::DataDefinition<Sample>(1).add(&Sample::f64, "A", "feet");
  sample.define(s);
  sample.request(s, 1, 0, ORVASTRELL_STANDIN_PERIOD_SECOND);
  sample.set(s, 0, Sample{});
  s.add_to_data_definition(2, "E", "feet");
  s.request_data_on_sim_object(1, 2, 0, ORVASTRELL_STANDIN_PERIOD_ONCE);
  s.set_data_on_sim_object(2, 0, 1.0);
  const Sample one{};
  // The untyped form takes one unit of sizeof one bytes through a pointer.
  s.set_data_on_sim_object(2, 0, 0, 1, sizeof one, &one);
#ifdef __cpp_lib_span
  s.set_data_on_sim_object(2, 0, std::span<const Sample>(&one, 1));
#endif
  int found = s.wait_for(std::chrono::seconds(1));
  try {
    if (std::optional<orv::Message> m = s.next()) found += sample.decode(*m).has_value();
  } catch (const orv::Error& e) {
    found += e.result() == ORVASTRELL_E_PEER_CLOSED;
  }
  return found;
}
#endif

}  // namespace
