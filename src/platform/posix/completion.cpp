// The channels of the completion engine (see completion_engine.h), and the
// two Win32 calls that sit directly on them: BindIoCompletionCallback and
// CancelIoEx.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/posix/completion_engine.h"
#include "platform/posix/descriptors.h"
#include "platform/posix/engine_mutex.h"
#include "platform/posix/engine_state.h"
#include "platform/posix/errors.h"
#include "platform/posix/standin.h"

namespace orv::posix {

namespace {

constexpr NTSTATUS kStatusIoTimeout = static_cast<NTSTATUS>(0xC00000B5);
constexpr NTSTATUS kStatusUnexpectedNetworkError = static_cast<NTSTATUS>(0xC00000C4);
constexpr NTSTATUS kStatusUnexpectedIoError = static_cast<NTSTATUS>(0xC00000E9);

struct Channel;

// Whether a read on a socket tries a recv as it is issued, or waits for the
// reactor's next report of the descriptor. A read that found the input
// drained (a short read, or nothing) waits: a recv would find nothing until
// a report says something came. Until the first report, or once a report
// said the input may have ended (hang-up, error), every read tries at once,
// so an end of stream already there is found when the read is issued. A
// pipe's read always tries at once (see SubmitOperation).
enum class ReadPolicy : uint8_t {
  Unreported,  // no report yet: try
  Flowing,     // reported, and no read found the input drained since: try
  Drained,     // a read found the input drained, no report since: wait
  MayEnd,      // a report said the input may have ended: try, from now on
};

constexpr bool IsLegalTransition(ReadPolicy from, ReadPolicy to) {
  switch (from) {
    case ReadPolicy::Unreported: return to == ReadPolicy::Flowing || to == ReadPolicy::MayEnd;
    case ReadPolicy::Flowing:
    case ReadPolicy::Drained:
      return to == ReadPolicy::Flowing || to == ReadPolicy::Drained || to == ReadPolicy::MayEnd;
    case ReadPolicy::MayEnd: return to == ReadPolicy::MayEnd;
  }
  return false;
}

// One direction of a channel. It is its own work item, so delivering a
// completion allocates nothing.
struct Operation : WorkItem {
  Channel* channel = nullptr;
  OVERLAPPED* overlapped = nullptr;
  uint8_t* buffer = nullptr;
  size_t length = 0;
  size_t done = 0;       // bytes written so far (writes complete whole)
  bool pending = false;  // submitted, waiting for readiness
  bool queued = false;   // finished, waiting for a worker
  NTSTATUS status = 0;
  DWORD bytes = 0;
};

struct Channel {
  EngineMutex mutex{LockRank::EngineChannel};
  int fd = -1;
  uint64_t key = 0;
  bool isPipe = false;
  LPOVERLAPPED_COMPLETION_ROUTINE routine = nullptr;
  ReadPolicy readPolicy = ReadPolicy::Unreported;
  bool readShut = false;
  bool writeShut = false;
  bool unwatched = false;  // the epoll set that watched it was lost
  bool closing = false;    // closed by the caller; the real close may wait
  bool closed = false;     // the real close has been decided
  int delivering = 0;      // completions whose routine is running
  Operation read;
  Operation write;
  // The table's reference, one per caller between lookup and Unref, and one
  // per queued or running completion.
  std::atomic<int> refs{1};

  bool Idle() const {
    return !read.pending && !read.queued && !write.pending && !write.queued && delivering == 0;
  }

  // readPolicy changes only through these two (the caller holds the lock).
  // A read found the input drained. Before the first report, or once the
  // input may end, that changes nothing: reads keep trying at once.
  void ReadFoundInputDrained() {
    switch (readPolicy) {
      case ReadPolicy::Flowing:
      case ReadPolicy::Drained: Transition(readPolicy, ReadPolicy::Drained); break;
      case ReadPolicy::Unreported:
      case ReadPolicy::MayEnd: break;
    }
  }
  // The reactor reported the descriptor; inputMayEnd when it reported a
  // hang-up or an error.
  void Reported(bool inputMayEnd) {
    if (readPolicy == ReadPolicy::MayEnd) return;
    Transition(readPolicy, inputMayEnd ? ReadPolicy::MayEnd : ReadPolicy::Flowing);
  }
  bool ReadWaitsForReport() const { return !isPipe && readPolicy == ReadPolicy::Drained; }
};

void Unref(Channel* channel) {
  if (channel->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete channel;
}

// Bound descriptors by number. A descriptor stays in the table, and open,
// until its last completion has been delivered.
struct ChannelTable {
  EngineMutex mutex{LockRank::EngineTable};
  std::unordered_map<int, Channel*> byDescriptor;
  uint32_t nextGeneration = 1;
};

// Built in place, with no allocation to fail, and never destroyed: the
// workers use it until the process ends.
ChannelTable& Table() {
  alignas(ChannelTable) static unsigned char storage[sizeof(ChannelTable)];
  static ChannelTable* table = new (storage) ChannelTable();
  return *table;
}

Channel* Lookup(int fd) {
  ChannelTable& table = Table();
  std::lock_guard<EngineMutex> guard(table.mutex);
  auto it = table.byDescriptor.find(fd);
  if (it == table.byDescriptor.end()) return nullptr;
  it->second->refs.fetch_add(1, std::memory_order_relaxed);
  return it->second;
}

bool IsOpenDescriptor(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

NTSTATUS StatusFromErrno(const Channel* channel, int err) {
  switch (err) {
    case EPIPE:
    case ECONNRESET: return channel->isPipe ? STATUS_PIPE_BROKEN : STATUS_CONNECTION_RESET;
    case ECONNABORTED: return STATUS_CONNECTION_ABORTED;
    case ETIMEDOUT: return kStatusIoTimeout;
    default: return channel->isPipe ? kStatusUnexpectedIoError : kStatusUnexpectedNetworkError;
  }
}

// Marks op finished (caller holds the channel's lock); the caller posts it
// once the lock is left. The queued completion holds a channel reference.
void Finish(Channel* channel, Operation* op, NTSTATUS status, DWORD bytes) {
  op->pending = false;
  op->queued = true;
  op->status = status;
  op->bytes = bytes;
  op->overlapped->Internal = static_cast<ULONG_PTR>(static_cast<uint32_t>(status));
  op->overlapped->InternalHigh = bytes;
  channel->refs.fetch_add(1, std::memory_order_relaxed);
}

enum class Attempt { Again, Transferred, EndOfStream, Error };

Attempt TryRead(Channel* channel, Operation* op, int* err) {
  for (;;) {
    ssize_t n;
    if (op->length == 0) {
      // A zero-byte read finishes when data is waiting, without taking it.
      char probe;
      n = recv(channel->fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) {
        op->done = 0;
        return Attempt::Transferred;
      }
    } else {
      n = recv(channel->fd, op->buffer, op->length, MSG_DONTWAIT);
    }
    if (n > 0) {
      op->done = static_cast<size_t>(n);
      // Less than asked for: the stream had no more at that moment.
      if (op->done < op->length) channel->ReadFoundInputDrained();
      return Attempt::Transferred;
    }
    if (n == 0) return Attempt::EndOfStream;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      channel->ReadFoundInputDrained();
      return Attempt::Again;
    }
    *err = errno;
    return Attempt::Error;
  }
}

Attempt TryWrite(Channel* channel, Operation* op, int* err) {
  while (op->done < op->length) {
    ssize_t n = send(channel->fd, op->buffer + op->done, op->length - op->done,
                     MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      op->done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Attempt::Again;
    *err = n < 0 ? errno : EPIPE;
    return Attempt::Error;
  }
  return Attempt::Transferred;
}

// Moves a pending operation on after a readiness report. True when it
// finished.
bool Progress(Channel* channel, Operation* op, Direction direction) {
  int err = 0;
  Attempt attempt =
      direction == Direction::Read ? TryRead(channel, op, &err) : TryWrite(channel, op, &err);
  switch (attempt) {
    case Attempt::Again: return false;
    case Attempt::Transferred:
      Finish(channel, op, STATUS_SUCCESS, static_cast<DWORD>(op->done));
      break;
    case Attempt::EndOfStream:
      // A socket's end of stream is a read of 0 bytes; a pipe's is its server
      // going away.
      Finish(channel, op, channel->isPipe ? STATUS_PIPE_BROKEN : STATUS_SUCCESS, 0);
      break;
    case Attempt::Error:
      Finish(channel, op, StatusFromErrno(channel, err), static_cast<DWORD>(op->done));
      break;
  }
  return true;
}

void FinalClose(Channel* channel) {
  {
    ChannelTable& table = Table();
    std::lock_guard<EngineMutex> guard(table.mutex);
    auto it = table.byDescriptor.find(channel->fd);
    if (it != table.byDescriptor.end() && it->second == channel) table.byDescriptor.erase(it);
  }
  close(channel->fd);
  Unref(channel);  // the table's reference
}

void Deliver(WorkItem* item) {
  Operation* op = static_cast<Operation*>(item);
  Channel* channel = op->channel;
  NTSTATUS status;
  DWORD bytes;
  OVERLAPPED* overlapped;
  LPOVERLAPPED_COMPLETION_ROUTINE routine;
  {
    std::lock_guard<EngineMutex> guard(channel->mutex);
    status = op->status;
    bytes = op->bytes;
    overlapped = op->overlapped;
    op->overlapped = nullptr;
    op->queued = false;  // the routine may issue the next operation
    channel->delivering += 1;
    routine = channel->routine;
  }
  routine(static_cast<DWORD>(status), bytes, overlapped);
  bool closeNow = false;
  {
    std::lock_guard<EngineMutex> guard(channel->mutex);
    channel->delivering -= 1;
    if (channel->closing && !channel->closed && channel->Idle()) {
      channel->closed = true;
      closeNow = true;
    }
  }
  if (closeNow) FinalClose(channel);
  Unref(channel);  // the completion's reference
}

void PostFinished(Operation* const* ops, int count) {
  for (int i = 0; i < count; ++i) PostWork(ops[i]);
}

// Cancels every pending operation (caller holds the lock); returns how many
// were put in finished.
int CancelPending(Channel* channel, Operation** finished) {
  int count = 0;
  for (Operation* op : {&channel->read, &channel->write}) {
    if (op->pending) {
      Finish(channel, op, STATUS_CANCELLED, 0);
      finished[count++] = op;
    }
  }
  return count;
}

}  // namespace

int BindDescriptor(int fd, LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  // Someone must wait for what is watched.
  if (int err = StartEngine(); err != 0) return err;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return errno;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return errno;
  if ((flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;

  Channel* channel = new (std::nothrow) Channel();
  if (!channel) return ENOMEM;
  channel->fd = fd;
  channel->isPipe = address.ss_family == AF_UNIX;
  channel->routine = routine;
  channel->read.channel = channel;
  channel->read.run = &Deliver;
  channel->write.channel = channel;
  channel->write.run = &Deliver;
  {
    ChannelTable& table = Table();
    std::lock_guard<EngineMutex> guard(table.mutex);
    if (table.byDescriptor.count(fd) != 0) {
      delete channel;
      return EINVAL;  // already bound, as on Windows
    }
    channel->key =
        (static_cast<uint64_t>(table.nextGeneration++) << 32) | static_cast<uint32_t>(fd);
    try {
      table.byDescriptor.emplace(fd, channel);
    } catch (const std::bad_alloc&) {
      delete channel;
      return ENOMEM;
    }
  }
  int err = ReactorWatch(fd, channel->key);
  if (err != 0) {
    {
      ChannelTable& table = Table();
      std::lock_guard<EngineMutex> guard(table.mutex);
      table.byDescriptor.erase(fd);
    }
    delete channel;
    return err;
  }
  return 0;
}

void OnDescriptorReady(uint64_t key, uint32_t events) {
  Channel* channel = Lookup(static_cast<int>(key & 0xFFFFFFFFu));
  if (!channel) return;
  Operation* finished[2];
  int count = 0;
  if (channel->key == key) {
    std::lock_guard<EngineMutex> guard(channel->mutex);
    // Anything may have arrived since the last read.
    channel->Reported((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
    if (!channel->closing) {
      if (channel->read.pending && !channel->readShut &&
          Progress(channel, &channel->read, Direction::Read)) {
        finished[count++] = &channel->read;
      }
      if (channel->write.pending && !channel->writeShut &&
          Progress(channel, &channel->write, Direction::Write)) {
        finished[count++] = &channel->write;
      }
    }
  }
  // A read and a write of one descriptor that finished together may wait on
  // each other in their routines: the write goes to another thread.
  if (count == 2) {
    PostWork(finished[0]);
    PostWorkToAnother(finished[1]);
  } else {
    PostFinished(finished, count);
  }
  Unref(channel);
}

SubmitResult SubmitOperation(int fd, Direction direction, void* buffer, size_t length,
                             OVERLAPPED* overlapped) {
  Channel* channel = Lookup(fd);
  if (!channel) return {SubmitOutcome::Failed, 0, IsOpenDescriptor(fd) ? EINVAL : EBADF};
  SubmitResult result{SubmitOutcome::Pending, 0, 0};
  Operation* op = direction == Direction::Read ? &channel->read : &channel->write;
  bool posted = false;
  {
    std::lock_guard<EngineMutex> guard(channel->mutex);
    bool shut = direction == Direction::Read ? channel->readShut : channel->writeShut;
    if (channel->closing) {
      result = {SubmitOutcome::Failed, 0, EBADF};
    } else if (channel->unwatched) {
      result = {SubmitOutcome::Failed, 0, ENETDOWN};  // nothing would ever move it on
    } else if (op->pending || op->queued) {
      result = {SubmitOutcome::Failed, 0, EALREADY};  // one per direction
    } else if (shut) {
      result = {SubmitOutcome::Failed, 0, ESHUTDOWN};
    } else {
      op->overlapped = overlapped;
      op->buffer = static_cast<uint8_t*>(buffer);
      op->length = length;
      op->done = 0;
      op->pending = true;
      overlapped->Internal = static_cast<ULONG_PTR>(kStatusPending);
      overlapped->InternalHigh = 0;
      int err = 0;
      Attempt attempt;
      if (direction == Direction::Write) {
        attempt = TryWrite(channel, op, &err);
      } else if (channel->ReadWaitsForReport()) {
        // A socket drained with nothing reported since: the reactor's next
        // report of this descriptor tries it. A pipe always tries at once:
        // a read on a pipe whose server has gone must fail as it is issued,
        // and the hang-up may not have been reported yet.
        attempt = Attempt::Again;
      } else {
        attempt = TryRead(channel, op, &err);
      }
      switch (attempt) {
        case Attempt::Again: break;
        case Attempt::Transferred:
          Finish(channel, op, STATUS_SUCCESS, static_cast<DWORD>(op->done));
          result = {SubmitOutcome::Finished, static_cast<DWORD>(op->done), 0};
          posted = true;
          break;
        case Attempt::EndOfStream:
          if (channel->isPipe) {
            // The server has gone: the read cannot be issued.
            op->pending = false;
            result = {SubmitOutcome::Failed, 0, EPIPE};
          } else {
            Finish(channel, op, STATUS_SUCCESS, 0);
            result = {SubmitOutcome::Finished, 0, 0};
            posted = true;
          }
          break;
        case Attempt::Error:
          op->pending = false;
          result = {SubmitOutcome::Failed, 0, err};
          break;
      }
      if (result.outcome == SubmitOutcome::Failed) op->overlapped = nullptr;
    }
  }
  if (posted) PostWork(op);
  Unref(channel);
  return result;
}

bool CancelDescriptor(int fd) {
  Channel* channel = Lookup(fd);
  if (!channel) return IsOpenDescriptor(fd);
  Operation* finished[2];
  int count;
  {
    std::lock_guard<EngineMutex> guard(channel->mutex);
    count = CancelPending(channel, finished);
  }
  PostFinished(finished, count);
  Unref(channel);
  return true;
}

int ShutdownDescriptor(int fd, int how) {
  Channel* channel = Lookup(fd);
  if (!channel) return ::shutdown(fd, how) == 0 ? 0 : errno;
  int err;
  {
    std::lock_guard<EngineMutex> guard(channel->mutex);
    err = ::shutdown(fd, how) == 0 ? 0 : errno;
    if (err == 0) {
      if (how == SHUT_RD || how == SHUT_RDWR) channel->readShut = true;
      if (how == SHUT_WR || how == SHUT_RDWR) channel->writeShut = true;
    }
  }
  Unref(channel);
  return err;
}

int CloseDescriptor(int fd) {
  Channel* channel = Lookup(fd);
  if (!channel) {
    if (close(fd) == 0 || errno == EINTR) return 0;
    return errno;
  }
  Operation* finished[2];
  int count = 0;
  bool closeNow = false;
  int result = 0;
  {
    std::lock_guard<EngineMutex> guard(channel->mutex);
    if (channel->closing) {
      result = EBADF;
    } else {
      channel->closing = true;
      ReactorForget(fd);
      count = CancelPending(channel, finished);
      if (channel->Idle()) {
        channel->closed = true;
        closeNow = true;
      }
    }
  }
  PostFinished(finished, count);
  if (closeNow) FinalClose(channel);
  Unref(channel);
  return result;
}

void ChannelsReactorLost() {
  ChannelTable& table = Table();
  std::lock_guard<EngineMutex> guard(table.mutex);
  for (const auto& entry : table.byDescriptor) {
    Channel* channel = entry.second;
    Operation* finished[2];
    int count = 0;
    {
      std::lock_guard<EngineMutex> channelGuard(channel->mutex);
      channel->unwatched = true;
      for (Operation* op : {&channel->read, &channel->write}) {
        if (op->pending) {
          Finish(channel, op, StatusFromErrno(channel, ENETDOWN), static_cast<DWORD>(op->done));
          finished[count++] = op;
        }
      }
    }
    // As for a report: a read and a write of one descriptor may wait on each
    // other in their routines.
    if (count == 2) {
      PostWork(finished[0]);
      PostWorkToAnother(finished[1]);
    } else {
      PostFinished(finished, count);
    }
  }
  // Under the table's lock, so that every channel is either failed above or
  // put in the table after this and then finds no set to be watched in (its
  // bind fails, and the next bind makes a new set).
  ReactorForgetLost();
}

void ChannelsBeforeFork() { Table().mutex.lock(); }
void ChannelsAfterForkInParent() { Table().mutex.unlock(); }

void ChannelsAfterForkInChild() {
  ChannelTable& table = Table();
  table.mutex.ResetAfterFork();
  for (const auto& entry : table.byDescriptor) close(entry.first);
  table.byDescriptor.clear();
}

BOOL BindIoCompletionCallback(HANDLE handle, LPOVERLAPPED_COMPLETION_ROUTINE routine, ULONG) {
  int fd = HandleToDescriptor(handle);
  if (fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!routine) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int err = BindDescriptor(fd, routine);
  if (err != 0) {
    SetLastError(err == ENOTSOCK || err == EBADF ? ERROR_INVALID_HANDLE : Win32ErrorFromErrno(err));
    return FALSE;
  }
  return TRUE;
}

BOOL CancelIoEx(HANDLE handle, LPOVERLAPPED overlapped) {
  // Only the form that cancels every operation on the handle is needed.
  if (overlapped) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!CancelDescriptor(HandleToDescriptor(handle))) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

}  // namespace orv::posix
