// The completion engine that stands in for the Windows thread pool's I/O
// completions (BindIoCompletionCallback). Three small pieces:
//
// - the reactor (reactor.cpp): one epoll set watching every bound descriptor
//   edge-triggered; one worker at a time waits in it and reports the
//   readiness to the channels on its own thread;
// - the worker pool (worker_pool.cpp): a few threads; the one that holds the
//   reactor runs the completions its wake-ups finished, the others run work
//   queued from other threads and take the reactor over when it is left
//   unwatched, so the read and the write completion of one descriptor can
//   run at the same moment on two threads;
// - the channels (completion.cpp): one record per bound descriptor with its
//   bound routine and at most one outstanding read and one outstanding write.
//   An operation is tried at once when it is submitted and again whenever
//   the reactor reports readiness; once it finishes (or is cancelled) it is
//   queued to the workers, which call the bound routine with
//   (NTSTATUS, bytes, OVERLAPPED*). A routine never runs inside the call that
//   submitted the operation.
//
// Closing a bound descriptor (closesocket, CloseHandle) cancels its pending
// operations and defers the real close() until their completions have been
// delivered, so the descriptor number cannot be reused while a completion
// for it is still on its way.
//
// The engine starts when the first descriptor is bound (engine.cpp): the
// epoll set, its wake-up eventfd and the workers, all or nothing, so a start
// that fails leaves nothing behind and the next bind tries again. An epoll
// set that cannot be waited on any more fails the operations of every
// descriptor it watched, and the next bind makes a new set. Once
// started, the threads live until the process ends. A child made by fork()
// has no engine: its inherited descriptors are closed, and its first bind
// starts an engine of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace orv::posix {

// ---- worker pool -----------------------------------------------------------

// A unit of work for the pool. The owner keeps it alive until run is called;
// the pool never allocates.
struct WorkItem {
  WorkItem* next = nullptr;
  void (*run)(WorkItem* item) = nullptr;
};

// Queues item; a pool thread calls item->run(item). Posted on a pool thread,
// the item runs on that thread once what it runs now has returned.
void PostWork(WorkItem* item);
// Queues item for whichever pool thread is free, even when posted on one:
// for a completion that must be able to run beside the poster's.
void PostWorkToAnother(WorkItem* item);
// Starts the pool's threads (the engine's start calls it once); 0 or ENOMEM.
int StartWorkers();
// The engine's start made a new epoll set after the last one was lost: a
// worker takes it.
void WorkersReactorBack();
void WorkersBeforeFork();
void WorkersAfterForkInParent();
void WorkersAfterForkInChild();

// ---- reactor ---------------------------------------------------------------

// Makes the epoll set and its wake-up eventfd; 0 or an errno value, with
// neither left open on failure.
int ReactorOpen();
void ReactorClose();
// In a forked child: closes the child's copies of both, leaving the set,
// which the parent shares, as it is.
void ReactorForgetAfterFork();
// Watches fd for input, output, hang-up and errors, edge-triggered; each
// readiness is reported with key to OnDescriptorReady on the worker that
// waited. Returns 0 or an errno value.
int ReactorWatch(int fd, uint64_t key);
void ReactorForget(int fd);
// Called by a worker: waits for one batch of readiness (or a wake-up) and
// reports it, waiting again when interrupted. Lost when the set cannot be
// waited on: a wait failed otherwise (or there is no set); the caller then
// stops polling and calls ChannelsReactorLost.
enum class PollResult { Reported, Lost };
PollResult ReactorPoll();
// Makes one waiting worker return from ReactorPoll. False when there is no
// set.
bool ReactorWake();
// Whether there is a set to watch descriptors in.
bool ReactorUsable();
// After a lost wait: forgets the set and its eventfd, closing them unless
// the failure says their numbers are no longer the reactor's.
void ReactorForgetLost();

// Defined by the channels; called on a worker thread.
void OnDescriptorReady(uint64_t key, uint32_t events);

// ---- the engine's start and fork() -----------------------------------------

// Starts the engine if it is not running; 0 or an errno value (EMFILE when
// the epoll set or its eventfd cannot be made, ENOMEM for threads or
// memory). Safe to call from any thread at once.
int StartEngine();
// The process id, kept up to date across fork().
DWORD CurrentProcessId();

// ---- channels --------------------------------------------------------------

inline constexpr NTSTATUS kStatusPending = 0x00000103;

enum class Direction { Read, Write };

enum class SubmitOutcome {
  Pending,   // the operation waits; it completes later through the routine
  Finished,  // it finished at once; the completion is queued all the same
  Failed,    // it could not be issued; nothing will be delivered
};

struct SubmitResult {
  SubmitOutcome outcome;
  DWORD bytes;  // for Finished
  int err;      // errno value for Failed
};

// Binds fd to routine. Unix-domain sockets are treated as pipes (end of
// stream is a broken pipe), others as TCP sockets. Returns 0 or an errno.
int BindDescriptor(int fd, LPOVERLAPPED_COMPLETION_ROUTINE routine);

// Starts an overlapped read or write on a bound descriptor. For a pipe, a
// read or write on a pipe whose server has gone fails at once with EPIPE.
SubmitResult SubmitOperation(int fd, Direction direction, void* buffer, size_t length,
                             OVERLAPPED* overlapped);

// Delivers every pending operation of fd as STATUS_CANCELLED. Returns false
// when fd is not an open descriptor.
bool CancelDescriptor(int fd);

// shutdown() for a bound or unbound socket. On a bound one, operations of a
// direction that was shut down stay pending until cancelled or closed, as
// they do on Windows, instead of finishing with end of stream.
int ShutdownDescriptor(int fd, int how);

// Around fork(): the parent holds the channel table's lock while the child
// is made. In the child every bound descriptor is closed with close() alone
// (a shutdown would end the parent's connection too) and the table is
// emptied; the channel records are left, unreachable, as the inherited
// sessions may still point at them.
void ChannelsBeforeFork();
void ChannelsAfterForkInParent();
void ChannelsAfterForkInChild();

// On the worker whose wait for readiness failed for good: every bound
// channel fails its pending operations with an error status (their
// completions queued as usual) and everything issued on it later, since no
// report will ever move it on; then the reactor forgets the lost set, so
// the next bind makes a new one. Channels bound from then on work.
void ChannelsReactorLost();

// Closes fd: at once when it is unbound or has nothing outstanding,
// otherwise after its cancelled completions have been delivered. Returns 0
// or an errno value.
int CloseDescriptor(int fd);

}  // namespace orv::posix
