import struct

import pytest

import orvastrell_simconnect as osc


@pytest.mark.parametrize(
    "orvsim", [{"transport": t, "host_id": 77} for t in ("ipv4", "ipv6", "pipe")],
    indirect=True, ids=["ipv4", "ipv6", "pipe"],
)
def test_open_reply_is_decoded_and_close_ends_the_connection(orvsim):
    with osc.open_session("my app", config_index=orvsim.config_index) as s:
        reply = s.receive(timeout=5)
        orvsim.wait_for(r'recv Open size=296 sendId=1 name="my app"')
    assert s.closed
    orvsim.wait_for(r"closed: the client closed the connection")
    assert orvsim.matching(r"accepted " + {"ipv4": "tcp 127", "ipv6": r"tcp \[?::1",
                                           "pipe": "pipe"}[orvsim.transport])
    assert isinstance(reply, osc.ReceivedOpen)
    assert (reply.size, reply.version, reply.id) == (osc.RECEIVED_OPEN_SIZE, 6, osc.RECV_ID_OPEN)
    assert reply.application_name == "orvsim"
    assert reply.host_id == 77
    assert len(reply.raw) == osc.RECEIVED_OPEN_SIZE


def test_a_closed_session_refuses_calls_and_closes_once(orvsim):
    s = osc.open_session("closing", config_index=orvsim.config_index)
    s.close()
    s.close()
    for call in (s.next_dispatch, lambda: s.wait(0), lambda: s.add_to_data_definition(1, "A"),
                 lambda: s.request_data_on_sim_object(1, 1),
                 lambda: s.set_data_on_sim_object(1, 0, b"")):
        with pytest.raises(ValueError, match="closed"):
            call()


def test_a_session_dropped_without_close_is_closed(orvsim):
    s = osc.open_session("dropped", config_index=orvsim.config_index)
    orvsim.wait_for(r'name="dropped"')
    del s
    orvsim.wait_for(r"closed: the client closed the connection")


def test_wait_times_out_when_nothing_comes_and_iteration_ends(session):
    assert session.wait(0.05) is False
    assert session.next_dispatch() is None
    assert list(session.iter_messages(timeout=0.05)) == []


def test_a_message_stays_whole_after_later_calls(session):
    session.add_to_data_definition(1, "ALTITUDE", "feet", osc.STANDIN_DATUM_FLOAT64)
    session.request_data_on_sim_object(1, 1, period=osc.STANDIN_PERIOD_SIM_FRAME, limit=3)
    first = session.receive(5)
    copy = bytes(first.raw)
    later = [session.receive(5) for _ in range(2)]
    assert all(m.raw != copy for m in later)  # the values move from frame to frame
    assert first.raw == copy
    assert first.unpack("d") == struct.unpack("<d", copy[osc.RECEIVED_DATA_SIZE:])
