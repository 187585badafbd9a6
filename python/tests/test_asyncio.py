import asyncio
import threading

import pytest

import orvastrell_simconnect as osc


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 10))


def test_the_stream_hands_out_messages_as_they_come_without_a_thread(orvsim):
    async def main():
        threads = set(threading.enumerate())
        found = []
        with osc.open_session("async", config_index=orvsim.config_index) as s:
            s.add_to_data_definition(1, "COUNTER", "number", osc.STANDIN_DATUM_INT32)
            s.request_data_on_sim_object(5, 1, period=osc.STANDIN_PERIOD_SIM_FRAME, limit=4)
            stream = s.messages()
            async for message in stream:
                found.append(message)
                if len(found) == 5:
                    break
            await stream.aclose()
            # The loop's reader went with the stream: nothing is left watching.
            assert not s._readers
            assert set(threading.enumerate()) == threads  # no thread waits for the stream
        return found

    found = run(main())
    assert isinstance(found[0], osc.ReceivedOpen)
    assert [m.request_id for m in found[1:]] == [5] * 4


def test_the_stream_waits_until_a_message_comes(orvsim):
    async def main():
        with osc.open_session("async", config_index=orvsim.config_index) as s:
            stream = s.messages()
            assert isinstance(await stream.__anext__(), osc.ReceivedOpen)
            waiting = asyncio.ensure_future(stream.__anext__())
            await asyncio.sleep(0.1)
            assert not waiting.done()
            s.add_to_data_definition(1, "A", "number")
            s.request_data_on_sim_object(6, 1)
            message = await waiting
            await stream.aclose()
            return message

    message = run(main())
    assert isinstance(message, osc.ReceivedData) and message.request_id == 6


@pytest.mark.orvsim(close_after=3)
def test_the_stream_ends_with_the_break(orvsim):
    async def main():
        with osc.open_session("async", config_index=orvsim.config_index) as s:
            s.add_to_data_definition(1, "A", "number")
            s.request_data_on_sim_object(6, 1)
            found = []
            with pytest.raises(osc.SimConnectError) as caught:
                async for message in s.messages():
                    found.append(type(message))
            return found, caught.value.hresult

    found, result = run(main())
    assert result == osc.E_PEER_CLOSED
    assert found[0] is osc.ReceivedOpen
