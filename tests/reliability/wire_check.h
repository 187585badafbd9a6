// Numbered traffic for the reliability tests, so that loss, duplication,
// reordering and torn messages show in both directions:
// - frames that a peer sends carry a stream tag and a sequence number, and
//   their remaining bytes follow from those two;
// - messages that the caller sends carry their own expected send id in a
//   field of their payload, and the peer's parser checks each message's
//   header, size and payload against it.
// Also a notification event that a test can wait on, on both platforms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// The platform header first: on Windows it sets up the system headers that
// the public header also includes.
#include "platform/platform.h"

#include "OrvastrellSimConnect.h"
#include "wire/message_format.h"

#ifndef _WIN32
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

namespace orv::reliability {

inline uint32_t U32At(const void* data, size_t at) {
  return GetU32(static_cast<const uint8_t*>(data) + at);
}
inline void PutU32At(uint8_t* p, uint32_t v) { PutU32(p, v); }

// ------------------------------------------------------------ peer frames --

// 0 length, 4 version, 8 id, 12 tag, 16 sequence, then pattern bytes.
inline constexpr uint32_t kFrameId = 0x5EC0;
inline constexpr uint32_t kFrameHeader = 20;

inline uint8_t FrameByte(uint32_t tag, uint32_t seq, uint32_t at) {
  return static_cast<uint8_t>(tag * 7 + seq * 31 + at);
}

inline std::vector<uint8_t> NumberedFrame(uint32_t tag, uint32_t seq, uint32_t length) {
  if (length < kFrameHeader) length = kFrameHeader;
  std::vector<uint8_t> f(length);
  PutU32At(f.data(), length);
  PutU32At(f.data() + kVersionOffset, kProtocolVersion);
  PutU32At(f.data() + 8, kFrameId);
  PutU32At(f.data() + 12, tag);
  PutU32At(f.data() + 16, seq);
  for (uint32_t i = kFrameHeader; i < length; ++i) f[i] = FrameByte(tag, seq, i);
  return f;
}

// A numbered frame of tag as handed out: true and its sequence number when it
// is whole and intact.
inline bool CheckFrame(const void* data, DWORD size, uint32_t tag, uint32_t* seq,
                       std::string* why) {
  if (size < kFrameHeader) {
    *why = "short message of " + std::to_string(size) + " bytes";
    return false;
  }
  if (U32At(data, 0) != size || U32At(data, 8) != kFrameId || U32At(data, 12) != tag) {
    *why = "header does not match (size " + std::to_string(size) + ", length field " +
           std::to_string(U32At(data, 0)) + ", tag " + std::to_string(U32At(data, 12)) + ")";
    return false;
  }
  *seq = U32At(data, 16);
  const auto* p = static_cast<const uint8_t*>(data);
  for (uint32_t i = kFrameHeader; i < size; ++i) {
    if (p[i] != FrameByte(tag, *seq, i)) {
      *why = "frame " + std::to_string(*seq) + " torn at byte " + std::to_string(i);
      return false;
    }
  }
  return true;
}

// The next frame of a run of which *seen have been handed out, in order:
// true, with *seen advanced, when it is whole and numbered *seen + 1.
inline bool CheckNextFrame(const void* data, DWORD size, uint32_t tag, int* seen, std::string* why,
                           const char* noun = "frame") {
  uint32_t seq = 0;
  if (!CheckFrame(data, size, tag, &seq, why)) return false;
  if (seq != static_cast<uint32_t>(*seen + 1)) {
    *why = std::string(noun) + " " + std::to_string(seq) + " where " + std::to_string(*seen + 1) +
           " was due";
    return false;
  }
  ++*seen;
  return true;
}

// --------------------------------------------------------- caller messages --

inline constexpr uint32_t kTypeAddDatum = kTypeAddToDataDefinition;
inline constexpr uint32_t kTypeRequest = kTypeRequestDataOnSimObject;
inline constexpr uint32_t kTypeSetData = kTypeSetDataOnSimObject;

// The payload byte at `at` of a set-data message whose send id is id.
inline uint8_t SetDataByte(uint32_t id, uint32_t at) { return static_cast<uint8_t>(id * 13 + at); }

// Makes the caller's messages, each numbered with the send id it will carry:
// the datum name of an add-to-definition, the request id of a request, the
// first four data bytes of a set-data message.
class NumberedCalls {
 public:
  // Send id that the next message will carry (the Open message took 1).
  uint32_t nextId = 2;

  HRESULT AddDatum(HANDLE h) {
    std::string name = "datum-" + std::to_string(nextId);
    HRESULT hr = SimConnect_AddToDataDefinition(h, 1, name.c_str(), "number", 4, 0.0f, nextId);
    ++nextId;
    return hr;
  }
  HRESULT Request(HANDLE h) {
    HRESULT hr = SimConnect_RequestDataOnSimObject(h, nextId, 1, 0, 1, 0, 0, 0, 0);
    ++nextId;
    return hr;
  }
  // A set-data message with `bytes` data bytes (at least 4).
  HRESULT SetData(HANDLE h, uint32_t bytes) {
    if (bytes < 4) bytes = 4;
    data_.resize(bytes);
    PutU32At(data_.data(), nextId);
    for (uint32_t i = 4; i < bytes; ++i) data_[i] = SetDataByte(nextId, i);
    HRESULT hr = SimConnect_SetDataOnSimObject(h, 1, 0, 0, 1, bytes, data_.data());
    ++nextId;
    return hr;
  }

 private:
  std::vector<uint8_t> data_;
};

// Cuts the caller's byte stream into messages and checks each one. Feed it
// everything received so far, in order.
class MessageParser {
 public:
  // Parses whatever complete messages the new bytes finish; false once a
  // message is malformed (error() says why).
  bool Feed(const std::vector<uint8_t>& all) {
    while (error_.empty() && all.size() - offset_ >= 16) {
      const uint8_t* m = all.data() + offset_;
      uint32_t size = U32At(m, 0);
      if (size < 16 || size > 41088) return Fail("message size " + std::to_string(size));
      if (all.size() - offset_ < size) break;
      if (!Check(m, size)) return false;
      offset_ += size;
    }
    return error_.empty();
  }
  // The same for a stream that arrives in pieces: keeps only the bytes of
  // the message not yet complete.
  bool Append(const uint8_t* data, size_t n) {
    buffer_.insert(buffer_.end(), data, data + n);
    bool ok = Feed(buffer_);
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
    return ok;
  }
  const std::vector<uint32_t>& ids() const { return ids_; }
  const std::string& error() const { return error_; }
  // Bytes that belong to no complete message yet.
  size_t pending(const std::vector<uint8_t>& all) const { return all.size() - offset_; }

 private:
  bool Fail(std::string why) {
    error_ = "message " + std::to_string(ids_.size() + 1) + ": " + why;
    return false;
  }
  bool Check(const uint8_t* m, uint32_t size) {
    uint32_t type = U32At(m, kTypeOffset);
    uint32_t id = U32At(m, kSendIdOffset);
    uint32_t expected = ids_.empty() ? 1 : ids_.back() + 1;
    uint32_t version = U32At(m, kVersionOffset);
    if (version != kProtocolVersion) return Fail("version " + std::to_string(version));
    if (id != expected) {
      return Fail("send id " + std::to_string(id) + " where " + std::to_string(expected) +
                  " was due");
    }
    switch (type) {
      case kTypeOpen:
        if (size != kOpenMessageSize || id != 1) {
          return Fail("Open message of " + std::to_string(size));
        }
        break;
      case kTypeAddDatum: {
        std::string want = "datum-" + std::to_string(id);
        if (size != kAddToDataDefinitionSize ||
            std::memcmp(m + kAddDatumNameOffset, want.c_str(), want.size() + 1) != 0 ||
            U32At(m, kAddDatumIdOffset) != id) {
          return Fail("add-to-definition does not carry its id");
        }
        break;
      }
      case kTypeRequest:
        if (size != kRequestDataSize || U32At(m, kRequestFieldsOffset) != id) {
          return Fail("request does not carry its id");
        }
        break;
      case kTypeSetData: {
        uint32_t n = U32At(m, kSetCountOffset) * U32At(m, kSetUnitSizeOffset);
        if (size != kSetDataFixedSize + n || n < 4 || U32At(m, kSetDataFixedSize) != id) {
          return Fail("set-data does not carry its id");
        }
        for (uint32_t i = 4; i < n; ++i) {
          if (m[kSetDataFixedSize + i] != SetDataByte(id, i)) return Fail("set-data torn");
        }
        break;
      }
      default: return Fail("unknown type " + std::to_string(type));
    }
    ids_.push_back(id);
    return true;
  }

  size_t offset_ = 0;
  std::vector<uint8_t> buffer_;
  std::vector<uint32_t> ids_;
  std::string error_;
};

// ------------------------------------------------------------ notification --

// The event a session signals for every message it queues and every failure:
// an eventfd on Linux, an auto-reset event on Windows.
class NotifyEvent {
 public:
  NotifyEvent() {
#ifdef _WIN32
    handle_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
#else
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    handle_ = fd >= 0 ? reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)) : nullptr;
#endif
  }
  ~NotifyEvent() {
#ifdef _WIN32
    if (handle_) CloseHandle(handle_);
#else
    if (handle_) close(Fd());
#endif
  }
  NotifyEvent(const NotifyEvent&) = delete;
  NotifyEvent& operator=(const NotifyEvent&) = delete;

  HANDLE handle() const { return handle_; }
  // Waits up to ms for a signal and consumes it.
  void Wait(int ms) {
#ifdef _WIN32
    WaitForSingleObject(handle_, static_cast<DWORD>(ms));
#else
    pollfd p{Fd(), POLLIN, 0};
    if (poll(&p, 1, ms) == 1) {
      uint64_t value;
      ssize_t ignored = read(Fd(), &value, sizeof value);
      (void)ignored;
    }
#endif
  }

 private:
#ifndef _WIN32
  int Fd() const { return static_cast<int>(reinterpret_cast<intptr_t>(handle_)); }
#endif
  HANDLE handle_ = nullptr;
};

}  // namespace orv::reliability
