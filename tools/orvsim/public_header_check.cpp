// The public header names the stand-in's messages and values for callers;
// these checks keep its records and constants equal to what the stand-in
// sends and understands.
#include <cstddef>

#include "OrvastrellSimConnect.h"
#include "orvsim/protocol.h"
#include "orvsim/world.h"

namespace orvsim {

// The size takes in any padding and any added member: 12 + 256 + 8 x 4 + 4 + 4 = 308 bytes. A
// mismatch stops the build instead of shifting fields at run time.
static_assert(sizeof(OrvastrellReceivedOpen) == wire::kOpenReplySize);
static_assert(offsetof(OrvastrellReceivedOpen, hostId) == wire::kOpenReplyHostIdOffset);
static_assert(ORVASTRELL_RECV_ID_OPEN == wire::kIdOpen);
// Just the 40 fixed bytes count here, because the values start right behind the record.
static_assert(sizeof(OrvastrellReceivedData) == wire::kDataHeaderSize);
static_assert(ORVASTRELL_RECV_ID_SIMOBJECT_DATA == wire::kIdSimObjectData);
static_assert(sizeof(OrvastrellReceivedException) == wire::kExceptionSize);
static_assert(ORVASTRELL_RECV_ID_EXCEPTION == wire::kIdException);
// Size alone would not notice two swapped 32-bit fields, so this offset is pinned too.
static_assert(offsetof(OrvastrellReceivedException, argument) == 20);

// If a type number drifted apart, DatumSize() could give 4 bytes instead of 8 and shift the values
// behind that datum.
static_assert(ORVASTRELL_STANDIN_DATUM_INT32 == kDatumInt32);
static_assert(ORVASTRELL_STANDIN_DATUM_INT64 == kDatumInt64);
static_assert(ORVASTRELL_STANDIN_DATUM_FLOAT32 == kDatumFloat32);
static_assert(ORVASTRELL_STANDIN_DATUM_FLOAT64 == kDatumFloat64);
static_assert(ORVASTRELL_STANDIN_PERIOD_NEVER == wire::kPeriodNever);
static_assert(ORVASTRELL_STANDIN_PERIOD_ONCE == wire::kPeriodOnce);
static_assert(ORVASTRELL_STANDIN_PERIOD_VISUAL_FRAME == wire::kPeriodVisualFrame);
static_assert(ORVASTRELL_STANDIN_PERIOD_SIM_FRAME == wire::kPeriodSimFrame);
static_assert(ORVASTRELL_STANDIN_PERIOD_SECOND == wire::kPeriodSecond);
static_assert(ORVASTRELL_STANDIN_EXCEPTION_UNKNOWN_DEFINITION == wire::kExceptionUnknownDefinition);
static_assert(ORVASTRELL_STANDIN_EXCEPTION_UNKNOWN_PERIOD == wire::kExceptionUnknownPeriod);

}  // namespace orvsim
