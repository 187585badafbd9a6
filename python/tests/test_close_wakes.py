"""A close from another task or thread ends whatever waits on the session."""

import asyncio
import threading

import pytest

import orvastrell_simconnect as osc


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 10))


async def _waiting_stream(s):
    """A stream past the Open reply, and a task waiting for its next message."""
    stream = s.messages()
    assert isinstance(await stream.__anext__(), osc.ReceivedOpen)
    # Its notification, so that the event is quiet: only the close can wake it.
    s._notification.drain()
    waiting = asyncio.ensure_future(stream.__anext__())
    await asyncio.sleep(0)  # the task runs up to its wait
    assert not waiting.done()
    return waiting


@pytest.mark.parametrize("closer", ["task", "thread"])
def test_a_close_ends_a_waiting_stream_with_value_error(orvsim, closer):
    async def main():
        s = osc.open_session("async", config_index=orvsim.config_index)
        waiting = await _waiting_stream(s)
        if closer == "task":
            await asyncio.get_running_loop().create_task(_close(s))
        else:
            await asyncio.get_running_loop().run_in_executor(None, s.close)
        with pytest.raises(ValueError, match="closed"):
            await waiting
        assert not s._readers

    run(main())


async def _close(s):
    s.close()


def test_a_close_from_another_thread_ends_a_waiting_wait_with_value_error(orvsim):
    s = osc.open_session("waiting", config_index=orvsim.config_index)
    assert isinstance(s.receive(5), osc.ReceivedOpen)
    # The waiter says when it is about to sleep on the event.
    entered = threading.Event()
    sleep = s._notification.wait

    def observed_sleep(timeout):
        entered.set()
        sleep(timeout)

    s._notification.wait = observed_sleep
    outcome = []

    def waiter():
        try:
            outcome.append(s.wait())
        except Exception as error:  # noqa: BLE001 - the test looks at what it was
            outcome.append(error)

    thread = threading.Thread(target=waiter, daemon=True)
    thread.start()
    assert entered.wait(10)
    s.close()
    thread.join(10)
    assert not thread.is_alive(), "wait() still sleeps after the session closed"
    assert isinstance(outcome[0], ValueError) and "closed" in str(outcome[0])
