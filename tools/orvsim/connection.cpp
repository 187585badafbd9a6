/*
 * Runs one client's conversation on two threads that meet at an outbox under one mutex. The reader
 * frames and checks messages, lets Handle update the client's state and queues replies; the sender
 * writes the queue and adds data frames as the world reports them due. End records the first
 * reason and sets a flag that the sender acts on. The sender then shuts the stream down, joins the
 * reader, destroys the stream and logs the reason, so the reader has to be started before the
 * sender.
 */
#include "orvsim/connection.h"

#include <algorithm>

#include "orvsim/protocol.h"
#include "orvsim/thread_start.h"

namespace orvsim {

Connection::Connection(uint32_t id, std::string peer, std::unique_ptr<Stream> stream,
                       const Options& options, World* world, Log* log)
    : id_(id),
      peer_(std::move(peer)),
      stream_(std::move(stream)),
      options_(options),
      world_(world),
      log_(log) {}

Connection::~Connection() {
  Stop("server stopping");
  Join();
}

bool Connection::Start() {
  log_->Linef("[conn %u] accepted %s", id_, peer_.c_str());
  std::string error;
  bool ok = StartThread([this] { ReadLoop(); }, &reader_, &error);
  if (ok && !StartThread([this] { SendLoop(); }, &sender_, &error)) {
    // The reader already runs and may sit in a read. End's shutdown makes that read fail, so the
    // join returns; there is no sender to do this.
    End(error, false);
    reader_.join();
    ok = false;
  }
  if (ok) return true;
  // Closed at once, without waiting for the client to close its side.
  stream_->SetAbortiveClose();
  stream_.reset();
  log_->Linef("[conn %u] closed: %s", id_, error.c_str());
  finished_.store(true);
  return false;
}

void Connection::Stop(const std::string& reason) { End(reason, false); }

// Joining the sender is enough, because it joins the reader before it finishes; a failed Start has
// joined the reader itself.
void Connection::Join() {
  if (sender_.joinable()) sender_.join();
}

void Connection::End(const std::string& reason, bool graceful) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first cause wins: a write that fails because of this shutdown does not replace the
    // reason given here.
    if (reason_.empty()) reason_ = reason;
    if (graceful) {
      closing_ = true;
    } else {
      ending_ = true;
      // A write that waits on a client that reads nothing must end too.
      if (stream_) stream_->Shutdown();
    }
  }
  wake_.notify_all();
}

void Connection::Trace(const std::string& text) {
  if (options_.trace) log_->Linef("[conn %u] %s", id_, text.c_str());
}

// Loops because one Read may return fewer bytes than asked. *got lets ReadLoop tell an end between
// messages (0) from one inside a field.
bool Connection::ReadFully(uint8_t* buffer, size_t n, size_t* got) {
  *got = 0;
  while (*got < n) {
    long r = stream_->Read(buffer + *got, n - *got);
    if (r <= 0) return false;
    *got += static_cast<size_t>(r);
  }
  return true;
}

void Connection::ReadLoop() {
  std::vector<uint8_t> message;
  for (;;) {
    uint8_t sizeField[4];
    size_t got = 0;
    if (!ReadFully(sizeField, 4, &got)) {
      // The stream was shut down by code that has already recorded why, so this failure is not a
      // reason of its own.
      if (stream_->IsShutdown()) return;
      if (got == 0 && stream_->readError().empty()) {
        End("the client closed the connection", false);
      } else if (got == 0) {
        End("read failed: " + stream_->readError(), false);
      } else {
        End(Format("the client closed the connection inside a size field (%zu of 4 bytes)", got),
            false);
      }
      return;
    }
    // The size counts its own 4 bytes. CheckSize must pass before it is used: it rules out sizes
    // below the header, so size - 4 cannot wrap and the type at offset 8 exists.
    uint32_t size = wire::Get32(sizeField);
    std::string broken = wire::CheckSize(size);
    if (!broken.empty()) {
      End("bad message: " + broken, false);
      return;
    }
    message.resize(size);
    std::copy(sizeField, sizeField + 4, message.begin());
    if (!ReadFully(message.data() + 4, size - 4, &got)) {
      if (stream_->IsShutdown()) return;
      End(Format("the client closed the connection inside a message (%zu of %u bytes)", got + 4,
                 size),
          false);
      return;
    }
    broken = wire::CheckMessage(message.data(), size);
    uint32_t type = wire::Get32(message.data() + 8);
    // opened_ is read without the lock here; only this thread writes it, in Handle.
    if (broken.empty() && !opened_ && type != wire::kTypeOpen) {
      broken = Format("the first message is %s, not Open", wire::TypeName(type));
    } else if (broken.empty() && opened_ && type == wire::kTypeOpen) {
      broken = "a second Open";
    }
    if (!broken.empty()) {
      End("bad message: " + broken, false);
      return;
    }
    Trace("recv " + wire::DescribeMessage(message.data(), size));
    if (!Handle(message.data(), size)) return;
  }
}

bool Connection::Handle(const uint8_t* message, uint32_t size) {
  uint32_t type = wire::Get32(message + 8);
  std::string note;
  wire::Refusal refusal;
  bool overflow = false;  // the next reply would pass the bound
  size_t unread = 0;      // bytes queued then
  {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (type) {
      case wire::kTypeOpen: {
        opened_ = true;
        Outgoing reply;
        reply.bytes = wire::EncodeOpenReply(options_.hostId);
        reply.trace = Format("OpenReply size=%u id=%u hostId=%u", wire::kOpenReplySize,
                             wire::kIdOpen, options_.hostId);
        // Queue order is sending order, so the fault frames follow the reply. The sender stops at
        // the reset item, so that one must come last.
        Queue(std::move(reply));
        if (options_.badLength) {
          Outgoing bad;
          bad.bytes = {2, 0, 0, 0};
          bad.trace = "fault: a frame whose length field is 2 (--bad-length)";
          Queue(std::move(bad));
        }
        if (options_.oversize != 0) {
          Outgoing big;
          big.kind = Outgoing::kOversize;
          big.oversize = options_.oversize;
          big.trace = Format("fault: a frame of %u bytes (--oversize)", options_.oversize);
          Queue(std::move(big));
        }
        if (options_.reset) {
          Outgoing reset;
          reset.kind = Outgoing::kReset;
          Queue(std::move(reset));
        }
        break;
      }
      case wire::kTypeAddToDataDefinition: client_.AddDatum(wire::DecodeAddDatum(message)); break;
      case wire::kTypeRequestData:
        note = client_.Request(wire::DecodeRequestData(message), world_->FrameNow(), world_->rate(),
                               &refusal);
        break;
      case wire::kTypeSetData: {
        wire::SetData m = wire::DecodeSetData(message, size);
        const std::vector<Datum>* definition = client_.Definition(m.defineId);
        note = world_->ApplySetData(id_, m, definition);
        if (definition == nullptr)
          refusal = {wire::kExceptionUnknownDefinition, wire::kArgumentSetDefinition};
        break;
      }
      default: break;
    }
    if (refusal.exception != wire::kExceptionNone) {
      uint32_t sendId = wire::Get32(message + 12);
      Outgoing answer;
      answer.bytes = wire::EncodeException(refusal, sendId);
      answer.trace = wire::DescribeException(refusal, sendId);
      // Bounds what a client that does not read can pile up. Queued data frames count too, but the
      // item being written has already left outboxBytes_.
      if (outboxBytes_ + Cost(answer) > options_.outboxBytes) {
        overflow = true;
        unread = outboxBytes_;
      } else {
        Queue(std::move(answer));
      }
    }
    ++received_;
  }
  // Needed even when nothing was queued: a new request may be due sooner than the frame the sender
  // waits for.
  wake_.notify_all();
  if (!note.empty()) Trace(note);
  if (overflow) {
    // Reset, not closed: a client that reads nothing gets nothing more, and
    // what it still sends is not read for the close's grace period.
    stream_->SetAbortiveClose();
    End(Format("the client reads nothing: %zu bytes of replies wait for it (bound %zu)", unread,
               options_.outboxBytes),
        false);
    return false;
  }
  // Graceful, so replies already queued still go out: with 1, the Open reply is written before the
  // close.
  if (options_.closeAfter != 0 && received_ >= options_.closeAfter) {
    End(Format("closing after %u messages (--close-after)", received_), true);
    return false;
  }
  if (options_.stopReading && type == wire::kTypeOpen) {
    log_->Linef("[conn %u] reading stopped after the Open message (--stop-reading)", id_);
    return false;
  }
  return true;
}

size_t Connection::Cost(const Outgoing& item) {
  return sizeof item + item.bytes.capacity() + item.trace.capacity();
}

// Counts before the move, while item still holds its buffers. SendLoop subtracts the same Cost
// when it takes the item out.
void Connection::Queue(Outgoing item) {
  outboxBytes_ += Cost(item);
  outbox_.push_back(std::move(item));
}

bool Connection::Send(const Outgoing& item) {
  bool bytewise = options_.byteAtATime;
  if (item.kind == Outgoing::kFrame)
    return stream_->Write(item.bytes.data(), item.bytes.size(), bytewise);
  // An oversized frame: its length, version 6, then zeros, written in pieces.
  std::vector<uint8_t> piece(std::min<uint32_t>(item.oversize, 65536), 0);
  // The piece has room for this because --oversize accepts 4 at least; the version needs 8. A
  // frame of 100000 bytes goes out as pieces of 65536 and 34464.
  wire::Put32(piece.data(), item.oversize);
  if (item.oversize >= 8) wire::Put32(piece.data() + 4, wire::kVersion);
  uint64_t left = item.oversize;
  bool first = true;
  while (left > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
    if (!stream_->Write(piece.data(), n, bytewise)) return false;
    if (first) {
      std::fill(piece.begin(), piece.end(), 0);
      first = false;
    }
    left -= n;
  }
  return true;
}

void Connection::SendLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  std::vector<OutFrame> due;
  for (;;) {
    // The order of the checks matters: ending_ drops what is queued, while closing_ is looked at
    // once the outbox is empty and before new data is collected.
    if (ending_) break;
    if (!outbox_.empty()) {
      Outgoing item = std::move(outbox_.front());
      outbox_.pop_front();
      outboxBytes_ -= Cost(item);
      if (item.kind == Outgoing::kReset) {
        stream_->SetAbortiveClose();
        if (reason_.empty()) reason_ = "reset after the Open reply (--reset)";
        break;
      }
      lock.unlock();
      bool ok = Send(item);
      if (ok) Trace("send " + item.trace);
      lock.lock();
      if (!ok) {
        if (reason_.empty()) reason_ = "write failed: " + stream_->writeError();
        break;
      }
      continue;
    }
    if (closing_) break;
    due.clear();
    // Reached with an empty outbox, so a slow client gets no further data frames piled up behind
    // unsent ones.
    world_->CollectDue(&client_, world_->FrameNow(), &due);
    if (!due.empty()) {
      for (OutFrame& f : due) {
        Outgoing item;
        item.bytes = std::move(f.bytes);
        item.trace = std::move(f.trace);
        Queue(std::move(item));
      }
      continue;
    }
    uint64_t next = 0;
    if (world_->NextDue(client_, &next)) {
      wake_.wait_until(lock, world_->FrameTime(next));
    } else {
      wake_.wait(lock);
    }
  }
  std::string reason = reason_;
  // Fails a read in progress; otherwise the join below could wait for the client.
  stream_->Shutdown();
  // The reader may need mutex_ to finish, so joining it with the lock held could deadlock.
  lock.unlock();

  if (reader_.joinable()) reader_.join();
  lock.lock();
  // Taken out under the lock because End tests stream_ under it; destroyed outside it, so a slow
  // close does not block Stop.
  std::unique_ptr<Stream> closing = std::move(stream_);
  lock.unlock();
  closing.reset();
  // Finished first, so that a client that sees the line may take its place.
  finished_.store(true);
  // The owner may be destroying this object by now, but its destructor joins this thread, so the
  // members are still valid.
  log_->Linef("[conn %u] closed: %s", id_, reason.c_str());
}

}  // namespace orvsim
