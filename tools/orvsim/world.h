// The simulated world: a clock counting simulated frames, the values of the
// datums that clients ask for, the values clients set, and each client's data
// definitions and requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "orvsim/protocol.h"

namespace orvsim {

enum DatumType : uint32_t {
  kDatumInt32 = 1,
  kDatumInt64 = 2,
  kDatumFloat32 = 3,
  kDatumFloat64 = 4,
};

// Bytes a datum of this type takes in a data message; any type but the four
// above is sent as a 64-bit float.
uint32_t DatumSize(uint32_t type);

using wire::Datum;

// One set-data message as it arrived, and the connection it came on.
struct SetDataRecord : wire::SetData {
  uint32_t connection = 0;
};

// A frame to send, with its trace line.
struct OutFrame {
  std::vector<uint8_t> bytes;
  std::string trace;
};

// One client's data definitions and requests. Its connection serialises
// access to it.
class ClientState {
 public:
  void AddDatum(const wire::AddDatum& m);
  const std::vector<Datum>* Definition(uint32_t defineId) const;
  // Starts or replaces the request with the message's request id; period 0
  // cancels it. `frame` is the current simulated frame. A request for a
  // definition with no datums or with an unknown period is refused (any
  // request of that id ends) and *refusal says why. Returns a note for the
  // trace, or empty.
  std::string Request(const wire::RequestData& m, uint64_t frame, uint32_t rate,
                      wire::Refusal* refusal);
  bool HasRequests() const { return !requests_.empty(); }

 private:
  friend class World;
  struct ActiveRequest {
    wire::RequestData request;
    uint64_t nextFrame = 0;  // due at this frame or later
    uint64_t step = 0;       // frames per period; 0 for once
    uint32_t sent = 0;
  };
  std::map<uint32_t, std::vector<Datum>> definitions_;
  std::map<uint32_t, ActiveRequest> requests_;
};

class World {
 public:
  // The set-data log keeps its newest records, up to `setLogBytes` of data
  // and 4096 records.
  explicit World(uint32_t rate, size_t setLogBytes = 16u << 20);

  uint32_t rate() const { return rate_; }
  uint64_t FrameNow() const;
  // The moment at which simulated frame `frame` begins; a frame further away
  // than about a hundred years begins then.
  std::chrono::steady_clock::time_point FrameTime(uint64_t frame) const;

  // Appends the data messages due at `frame` for the client's requests and
  // moves each of them on to its next period.
  void CollectDue(ClientState* client, uint64_t frame, std::vector<OutFrame>* out);
  // The earliest frame at which one of the client's requests is due.
  bool NextDue(const ClientState& client, uint64_t* frame) const;

  // Records a set-data message and applies its first element to the datums of
  // the definition (null: unknown definition). Returns a note for the trace.
  std::string ApplySetData(uint32_t connection, const wire::SetData& m,
                           const std::vector<Datum>* definition);
  std::vector<SetDataRecord> SetDataLog() const;

 private:
  struct SetValue {
    bool isInteger = false;
    int64_t integer = 0;
    double real = 0;
  };
  static std::string Key(uint32_t objectId, const std::string& name);
  double SimulatedValue(const Datum& datum, size_t index, uint64_t frame) const;
  // The value of a datum (the `index`th of its definition) for an object at a
  // frame: the value last set by a client, or the simulated one. mutex_ held.
  double Value(const Datum& datum, size_t index, uint32_t objectId, uint64_t frame) const;
  OutFrame EncodeData(const wire::RequestData& r, const std::vector<Datum>& definition,
                      uint64_t frame) const;

  const uint32_t rate_;
  const size_t setLogLimit_;
  size_t setLogBytes_ = 0;  // data bytes in setLog_
  const std::chrono::steady_clock::time_point start_;
  mutable std::mutex mutex_;  // guards setValues_, setLog_ and setLogBytes_
  std::map<std::string, SetValue> setValues_;
  std::deque<SetDataRecord> setLog_;
};

}  // namespace orvsim
