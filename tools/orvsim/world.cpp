#include "orvsim/world.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "orvsim/log.h"

namespace orvsim {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr size_t kSetLogLimit = 4096;  // the oldest records go first
// The furthest wake-up: beyond it the clock's nanoseconds would overflow.
constexpr uint64_t kFarSeconds = 100ull * 366 * 24 * 3600;

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t SaturatingMultiply(uint64_t a, uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

std::string Upper(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool Contains(const std::string& upper, const char* word) {
  return upper.find(word) != std::string::npos;
}

// Rounds to the nearest integer, halves away from zero (2.5 gives 3), and clamps to lo and hi: 3e9
// becomes 2147483647 for a 32-bit datum. The range is tested before llround(), whose result is
// unspecified outside it. INT64_MAX turns into 2^63 as a double, so the test must be >= and not >.
int64_t ToInteger(double v, int64_t lo, int64_t hi) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(lo)) return lo;
  if (v >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(std::llround(v));
}

}  // namespace

// ApplySetData() and EncodeData() step through their buffers by this size, so their switches must
// copy exactly as many bytes, the 8-byte default included.
uint32_t DatumSize(uint32_t type) { return (type == kDatumInt32 || type == kDatumFloat32) ? 4 : 8; }

void ClientState::AddDatum(const wire::AddDatum& m) {
  // The first datum creates the definition, so an id found in definitions_ has at least one datum;
  // Request() relies on that. The cast drops the send and definition ids. A datum added twice is
  // kept twice and takes two places in the data.
  definitions_[m.defineId].push_back(static_cast<const Datum&>(m));
}

// The pointer leads into definitions_, where entries are not erased, but a later AddDatum()
// changes the vector behind it.
const std::vector<Datum>* ClientState::Definition(uint32_t defineId) const {
  auto it = definitions_.find(defineId);
  return it == definitions_.end() ? nullptr : &it->second;
}

std::string ClientState::Request(const wire::RequestData& m, uint64_t frame, uint32_t rate,
                                 wire::Refusal* refusal) {
  uint64_t step = 0;
  switch (m.period) {
    case wire::kPeriodNever:
      return requests_.erase(m.requestId) ? Format("request %u cancelled", m.requestId)
                                          : std::string();
    case wire::kPeriodOnce: step = 0; break;
    case wire::kPeriodVisualFrame:
    case wire::kPeriodSimFrame: step = 1; break;
    case wire::kPeriodSecond: step = rate; break;
    default:
      requests_.erase(m.requestId);
      *refusal = {wire::kExceptionUnknownPeriod, wire::kArgumentRequestPeriod};
      return Format("request %u has unknown period %u: refused, nothing will be sent", m.requestId,
                    m.period);
  }
  if (definitions_.find(m.defineId) == definitions_.end()) {
    requests_.erase(m.requestId);
    *refusal = {wire::kExceptionUnknownDefinition, wire::kArgumentRequestDefinition};
    return Format("request %u names definition %u, which has no datums: refused", m.requestId,
                  m.defineId);
  }
  ActiveRequest& r = requests_[m.requestId];
  r.request = m;
  r.step = step;
  r.sent = 0;
  r.nextFrame = SaturatingAdd(frame, SaturatingMultiply(m.origin, step));
  return std::string();
}

World::World(uint32_t rate, size_t setLogBytes)
    : rate_(rate), setLogLimit_(setLogBytes), start_(std::chrono::steady_clock::now()) {}

uint64_t World::FrameNow() const {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                 start_)
                .count();
  if (ns < 0) return 0;
  // Works in whole microseconds: at rate 30, 33333 us gives 999990 / 1000000 = frame 0, and 33334
  // us gives frame 1.
  return static_cast<uint64_t>(ns) / 1000 * rate_ / 1000000;
}

std::chrono::steady_clock::time_point World::FrameTime(uint64_t frame) const {
  // Rounded up to the microsecond, so that FrameNow() at this moment is at least `frame`.
  uint64_t seconds = frame / rate_;
  if (seconds >= kFarSeconds) return start_ + std::chrono::seconds(kFarSeconds);
  uint64_t us = seconds * 1000000 + ((frame % rate_) * 1000000 + rate_ - 1) / rate_;
  return start_ + std::chrono::microseconds(us);
}

void World::CollectDue(ClientState* client, uint64_t frame, std::vector<OutFrame>* out) {
  for (auto it = client->requests_.begin(); it != client->requests_.end();) {
    ClientState::ActiveRequest& r = it->second;
    if (r.nextFrame > frame) {
      ++it;
      continue;
    }
    const std::vector<Datum>* definition = client->Definition(r.request.defineId);
    if (definition != nullptr) {
      out->push_back(EncodeData(r.request, *definition, frame));
      ++r.sent;
    }
    bool done = r.step == 0 || (r.request.limit != 0 && r.sent >= r.request.limit);
    if (done) {
      it = client->requests_.erase(it);
      continue;
    }
    // Frames missed while the connection was busy writing are skipped.
    r.nextFrame =
        SaturatingAdd(frame, SaturatingMultiply(r.step, uint64_t{r.request.interval} + 1));
    ++it;
  }
}

// Returns false and leaves *frame untouched when there are no requests.
bool World::NextDue(const ClientState& client, uint64_t* frame) const {
  bool any = false;
  for (const auto& [id, r] : client.requests_) {
    if (!any || r.nextFrame < *frame) *frame = r.nextFrame;
    any = true;
  }
  return any;
}

// Case is folded, so "Plane Altitude" and "PLANE ALTITUDE" on object 1 share "1:PLANE ALTITUDE".
// Type and units are not part of the key: a value set through one definition is read through
// others without unit conversion.
std::string World::Key(uint32_t objectId, const std::string& name) {
  return std::to_string(objectId) + ":" + Upper(name);
}

std::string World::ApplySetData(uint32_t connection, const wire::SetData& m,
                                const std::vector<Datum>* definition) {
  std::lock_guard<std::mutex> lock(mutex_);
  setLog_.push_back(SetDataRecord{m, connection});
  setLogBytes_ += m.data.size();
  // The newest record stays, whatever its size.
  while (setLog_.size() > 1 && (setLog_.size() > kSetLogLimit || setLogBytes_ > setLogLimit_)) {
    setLogBytes_ -= setLog_.front().data.size();
    setLog_.pop_front();
  }

  if (definition == nullptr)
    return Format("set data for unknown definition %u recorded, not applied", m.defineId);
  size_t limit = std::min<size_t>(m.unitSize, m.data.size());
  size_t offset = 0;
  std::string note = "set";
  for (const Datum& d : *definition) {
    uint32_t size = DatumSize(d.type);
    if (offset + size > limit) break;
    const uint8_t* p = m.data.data() + offset;
    SetValue v;
    switch (d.type) {
      case kDatumInt32: {
        int32_t x;
        std::memcpy(&x, p, 4);
        v.isInteger = true;
        v.integer = x;
        note += Format(" %s=%d", wire::Printable(d.name).c_str(), x);
        break;
      }
      case kDatumInt64: {
        int64_t x;
        std::memcpy(&x, p, 8);
        v.isInteger = true;
        v.integer = x;
        note += Format(" %s=%lld", wire::Printable(d.name).c_str(), static_cast<long long>(x));
        break;
      }
      case kDatumFloat32: {
        float x;
        std::memcpy(&x, p, 4);
        v.real = x;
        note += Format(" %s=%g", wire::Printable(d.name).c_str(), v.real);
        break;
      }
      default: {
        double x;
        std::memcpy(&x, p, 8);
        v.real = x;
        note += Format(" %s=%g", wire::Printable(d.name).c_str(), v.real);
        break;
      }
    }
    setValues_[Key(m.objectId, d.name)] = v;
    offset += size;
  }
  if (offset == 0) note += " nothing (the data is shorter than the first datum)";
  return note;
}

std::vector<SetDataRecord> World::SetDataLog() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<SetDataRecord>(setLog_.begin(), setLog_.end());
}

double World::SimulatedValue(const Datum& datum, size_t index, uint64_t frame) const {
  // Seconds of simulated time, so the same frame gives the same value to each client: frame 90 at
  // rate 30 is 3.0.
  double t = static_cast<double>(frame) / rate_;
  std::string name = Upper(datum.name);
  // The first matching word wins, so the order of these tests matters for names that hold two of
  // them. The altitude swings between 1250 and 1750 every 10 seconds.
  if (Contains(name, "ALTITUDE")) return 1500.0 + 250.0 * std::sin(2 * kPi * t / 10.0);
  if (Contains(name, "HEADING")) {
    // Turns 6 degrees a second, a full circle a minute: 120 degrees at 20 seconds, or about 2.094
    // if the units ask for radians.
    double degrees = std::fmod(t * 6.0, 360.0);
    return Contains(Upper(datum.units), "RADIAN") ? degrees * kPi / 180.0 : degrees;
  }
  if (Contains(name, "SPEED")) return 120.0 + 10.0 * std::sin(2 * kPi * t / 7.0);
  if (Contains(name, "LATITUDE")) return 47.0 + 0.0001 * t;
  if (Contains(name, "LONGITUDE")) return 8.0 + 0.0001 * t;
  // Other names get the frame plus the place in the definition, so neighbours can be told apart:
  // index 2 at frame 100 gives 102.
  return static_cast<double>(frame) + static_cast<double>(index);
}

double World::Value(const Datum& datum, size_t index, uint32_t objectId, uint64_t frame) const {
  auto it = setValues_.find(Key(objectId, datum.name));
  if (it == setValues_.end()) return SimulatedValue(datum, index, frame);
  return it->second.isInteger ? static_cast<double>(it->second.integer) : it->second.real;
}

OutFrame World::EncodeData(const wire::RequestData& r, const std::vector<Datum>& definition,
                           uint64_t frame) const {
  // Held for the whole message, so a set from another client lands before or after it and not
  // between two values. The mutex is not recursive: a caller must not hold it already.
  std::lock_guard<std::mutex> lock(mutex_);
  size_t size = wire::kDataHeaderSize;
  // The size is summed first so that the buffer is allocated once and `m` stays valid while the
  // values are written.
  for (const Datum& d : definition) size += DatumSize(d.type);
  OutFrame f;
  f.bytes.assign(size, 0);
  uint8_t* m = f.bytes.data();
  namespace data = orv::standin;
  wire::Put32(m + orv::kSizeOffset, static_cast<uint32_t>(size));
  wire::Put32(m + orv::kVersionOffset, wire::kVersion);
  wire::Put32(m + orv::peer::kMessageIdOffset, wire::kIdSimObjectData);
  wire::Put32(m + data::kDataRequestIdOffset, r.requestId);
  wire::Put32(m + data::kDataObjectIdOffset, r.objectId);
  wire::Put32(m + data::kDataDefineIdOffset, r.defineId);
  // flags: values are always untagged, in definition order
  wire::Put32(m + data::kDataFlagsOffset, 0);
  wire::Put32(m + data::kDataEntryOffset, 1);
  wire::Put32(m + data::kDataOutOfOffset, 1);
  wire::Put32(m + data::kDataCountOffset, static_cast<uint32_t>(definition.size()));
  f.trace = Format(
      "Data size=%zu id=8 request=%u object=%u define=%u flags=0 entry=1 outOf=1 defineCount=%zu "
      "frame=%llu values=[",
      size, r.requestId, r.objectId, r.defineId, definition.size(),
      static_cast<unsigned long long>(frame));
  size_t offset = wire::kDataHeaderSize;
  for (size_t i = 0; i < definition.size(); ++i) {
    const Datum& d = definition[i];
    // Names come from clients, so control bytes are escaped to keep the trace on one line.
    const std::string label = "\"" + wire::Printable(d.name) + "\"";
    double v = Value(d, i, r.objectId, frame);
    uint8_t* p = m + offset;
    // An integer value set by a client travels exactly, not through a double.
    auto set = setValues_.find(Key(r.objectId, d.name));
    // A double holds whole numbers exactly only up to 2^53: 9007199254740993 would come out as
    // 9007199254740992.
    bool exact = set != setValues_.end() && set->second.isInteger;
    switch (d.type) {
      case kDatumInt32: {
        // A set integer may be wider than this datum, as when it was set as 64-bit. It is clamped
        // and not cut off: 5000000000 is sent as 2147483647.
        int32_t x = static_cast<int32_t>(
            exact ? std::clamp<int64_t>(set->second.integer, INT32_MIN, INT32_MAX)
                  : ToInteger(v, INT32_MIN, INT32_MAX));
        std::memcpy(p, &x, 4);
        f.trace += Format("%s%s=%d", i ? " " : "", label.c_str(), x);
        break;
      }
      case kDatumInt64: {
        int64_t x = exact ? set->second.integer
                          : ToInteger(v, std::numeric_limits<int64_t>::min(),
                                      std::numeric_limits<int64_t>::max());
        std::memcpy(p, &x, 8);
        f.trace += Format("%s%s=%lld", i ? " " : "", label.c_str(), static_cast<long long>(x));
        break;
      }
      case kDatumFloat32: {
        float x = static_cast<float>(v);
        std::memcpy(p, &x, 4);
        f.trace += Format("%s%s=%g", i ? " " : "", label.c_str(), static_cast<double>(x));
        break;
      }
      default:
        std::memcpy(p, &v, 8);
        f.trace += Format("%s%s=%g", i ? " " : "", label.c_str(), v);
        break;
    }
    // Must match the sum that sized the buffer, or the later values would land in the wrong place
    // or past its end.
    offset += DatumSize(d.type);
  }
  f.trace += "]";
  return f;
}

}  // namespace orvsim
