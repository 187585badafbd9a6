import pytest

import orvastrell_simconnect as osc

BREAKS = [
    pytest.param({"close_after": 2}, {osc.E_PEER_CLOSED}, id="tcp-closed"),
    pytest.param({"transport": "ipv6", "close_after": 2}, {osc.E_PEER_CLOSED}, id="ipv6-closed"),
    pytest.param({"reset": True}, {osc.E_CONNECTION_RESET}, id="tcp-reset"),
    pytest.param({"oversize": 2_000_000}, {osc.E_ABORT}, id="oversize"),
    pytest.param({"bad_length": True}, {osc.E_ABORT}, id="bad-length"),
    pytest.param({"transport": "pipe", "oversize": 2_000_000}, {osc.E_ABORT}, id="pipe-oversize"),
    pytest.param({"transport": "pipe", "close_after": 2},
                 {osc.E_PIPE_BROKEN, osc.E_SYSTEM_BROKEN_PIPE}, id="pipe-closed"),
]


@pytest.mark.parametrize("orvsim, results", BREAKS, indirect=["orvsim"])
def test_a_break_is_reported_after_the_messages_before_it(orvsim, results):
    with osc.open_session("breaking", config_index=orvsim.config_index) as s:
        s.add_to_data_definition(1, "A", "number")
        messages = []
        with pytest.raises(osc.SimConnectError) as caught:
            for message in s.iter_messages(timeout=5):
                messages.append(message)
        assert [type(m) for m in messages] == [osc.ReceivedOpen]
        error = caught.value
        assert error.hresult in results and error.name == osc.result_name(error.hresult)
        assert error.function == "SimConnect_GetNextDispatch" and error.connection_broken
        # Every later call reports the same break.
        with pytest.raises(osc.SimConnectError) as again:
            s.request_data_on_sim_object(1, 1)
        assert again.value.hresult == error.hresult


@pytest.mark.orvsim(byte_at_a_time=True)
def test_a_reply_written_one_byte_at_a_time_arrives_whole(orvsim):
    with osc.open_session("slow", config_index=orvsim.config_index) as s:
        reply = s.receive(timeout=10)
    assert isinstance(reply, osc.ReceivedOpen) and reply.application_name == "orvsim"
