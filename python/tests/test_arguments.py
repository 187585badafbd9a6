import pytest

import orvastrell_simconnect as osc

LONG = "x" * 256


@pytest.mark.parametrize("call, error, match", [
    (lambda s: s.add_to_data_definition(-1, "A"), ValueError, "define_id"),
    (lambda s: s.add_to_data_definition(2**32, "A"), ValueError, "define_id"),
    (lambda s: s.add_to_data_definition("1", "A"), TypeError, "define_id"),
    (lambda s: s.add_to_data_definition(1, 5), TypeError, "datum_name"),
    (lambda s: s.add_to_data_definition(1, "A\0B"), ValueError, "NUL"),
    (lambda s: s.add_to_data_definition(1, "A", epsilon="0.5"), TypeError, "epsilon"),
    (lambda s: s.request_data_on_sim_object(1, 1, period=1.0), TypeError, "period"),
    (lambda s: s.request_data_on_sim_object(1, 1, limit=True), TypeError, "limit"),
    (lambda s: s.set_data_on_sim_object(1, 0, b"abc", count=2), ValueError, "3 bytes"),
    (lambda s: s.set_data_on_sim_object(1, 0, b"abc", count=0), ValueError, "0 units"),
    (lambda s: s.set_data_on_sim_object(1, 0, b"abc", 1), TypeError, "struct format"),
    (lambda s: s.set_data_on_sim_object(1, 0, 42), TypeError, ""),
    (lambda s: s.set_data_on_sim_object(1, 0, "d", "x"), Exception, ""),
], ids=lambda v: v if isinstance(v, str) else None)
def test_bad_arguments_are_refused_before_anything_is_sent(orvsim, session, call, error, match):
    with pytest.raises(error, match=match):
        call(session)
    session.request_data_on_sim_object(99, 99, period=osc.STANDIN_PERIOD_NEVER)
    # The marker is the session's second message: nothing was sent before it.
    orvsim.wait_for(r"recv RequestDataOnSimObject size=48 sendId=2 request=99")


@pytest.mark.parametrize("call, result", [
    (lambda s: s.add_to_data_definition(1, LONG, "feet"), osc.E_INSUFFICIENT_BUFFER),
    (lambda s: s.add_to_data_definition(1, "A", LONG), osc.E_INSUFFICIENT_BUFFER),
    (lambda s: s.set_data_on_sim_object(1, 0, bytes(41088)), osc.E_FAIL),
], ids=["long-datum", "long-units", "oversize-data"])
def test_the_library_refuses_what_it_cannot_send(orvsim, session, call, result):
    with pytest.raises(osc.SimConnectError) as caught:
        call(session)
    assert caught.value.hresult == result and not caught.value.connection_broken
    session.add_to_data_definition(1, "x" * 255, "y" * 255)  # the longest that fits
    orvsim.wait_for(r'recv AddToDataDefinition size=544 .* name="x{255}" units="y{255}"')
    assert len(orvsim.matching(r"recv (AddToDataDefinition|SetDataOnSimObject)")) == 1


@pytest.mark.parametrize("name, config_index, result", [
    (LONG, 0, osc.E_INSUFFICIENT_BUFFER),
    ("app", 7, osc.E_INVALIDARG),
], ids=["long-name", "no-such-section"])
def test_open_failures_carry_the_result_and_its_name(orvsim, name, config_index, result):
    with pytest.raises(osc.SimConnectError) as caught:
        osc.open_session(name, config_index=config_index)
    error = caught.value
    assert (error.hresult, error.name, error.function) == (
        result, osc.result_name(result), "SimConnect_Open")
    assert f"0x{result:08X}" in str(error)


def test_open_without_a_simulator_fails(orvsim):
    orvsim.stop()
    with pytest.raises(osc.SimConnectError) as caught:
        osc.open_session("alone", config_index=osc.CONFIG_INDEX_NONE)
    assert caught.value.name == "E_FAIL"
