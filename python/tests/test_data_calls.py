import struct
import subprocess

import pytest

import orvastrell_simconnect as osc
from conftest import data_messages


@pytest.mark.parametrize("call, trace", [
    (lambda s: s.add_to_data_definition(3, "PLANE ALTITUDE", "feet", osc.STANDIN_DATUM_FLOAT32,
                                        0.25, 9),
     r'recv AddToDataDefinition size=544 sendId=2 define=3 name="PLANE ALTITUDE" units="feet" '
     r'type=3 epsilon=0.25 datumId=9'),
    (lambda s: s.add_to_data_definition(4, "STATE", None),
     r'recv AddToDataDefinition .* define=4 name="STATE" units="" type=4 epsilon=0 datumId=0'),
    (lambda s: s.request_data_on_sim_object(11, 3, 5, osc.STANDIN_PERIOD_NEVER, 0x10, 6, 7, 8),
     r"recv RequestDataOnSimObject size=48 sendId=2 request=11 define=3 object=5 period=0 "
     r"flags=0x10 origin=6 interval=7 limit=8"),
    (lambda s: s.set_data_on_sim_object(3, 2, b"\1\2\3\4\5\6", count=3, flags=1),
     r"recv SetDataOnSimObject size=42 sendId=2 define=3 object=2 flags=0x1 count=3 "
     r"unitSize=2 bytes=6"),
    (lambda s: s.set_data_on_sim_object(3, 0, "id", 1, 2.0),
     r"recv SetDataOnSimObject size=48 .* count=1 unitSize=12 bytes=12"),
], ids=["add", "add-null-units", "request", "set-bytes", "set-format"])
def test_each_data_call_reaches_the_standin_as_given(orvsim, session, call, trace):
    call(session)
    orvsim.wait_for(trace)


def test_data_at_a_period_honours_interval_and_limit(orvsim, session):
    session.add_to_data_definition(1, "COUNTER", "number", osc.STANDIN_DATUM_INT64)
    session.request_data_on_sim_object(21, 1, period=osc.STANDIN_PERIOD_SIM_FRAME, interval=4,
                                       limit=3)
    messages = data_messages(session, 3)
    assert [(m.request_id, m.define_id, m.define_count) for m in messages] == [(21, 1, 1)] * 3
    frames = [int(m.group(1)) for m in orvsim.wait_for(r"send Data .* request=21 .*frame=(\d+)",
                                                        count=3)]
    assert [b - a for a, b in zip(frames, frames[1:])] == [5, 5]
    # The counter is the frame number, so the values are as far apart as the frames.
    values = [m.unpack("q")[0] for m in messages]
    assert [b - a for a, b in zip(values, values[1:])] == [5, 5]
    assert session.wait(0.2) is False  # the limit ended the request
    session.request_data_on_sim_object(21, 1, period=osc.STANDIN_PERIOD_NEVER)


@pytest.mark.parametrize("datum_type, fmt, value", [
    (osc.STANDIN_DATUM_INT32, "i", -123456),
    (osc.STANDIN_DATUM_INT64, "q", -(2**62) - 1),
    (osc.STANDIN_DATUM_FLOAT32, "f", 0.5),
    (osc.STANDIN_DATUM_FLOAT64, "d", 1234.125),
])
def test_set_data_is_read_back(orvsim, session, datum_type, fmt, value):
    session.add_to_data_definition(7, "SOME VALUE", "number", datum_type)
    session.set_data_on_sim_object(7, 0, fmt, value)
    orvsim.wait_for(r"set SOME VALUE=")
    session.request_data_on_sim_object(8, 7)
    (message,) = data_messages(session, 1)
    assert message.unpack(fmt) == (value,)
    assert len(message.data) == struct.calcsize("<" + fmt)


def test_set_data_of_two_datums_from_bytes_is_read_back(orvsim, session):
    session.add_to_data_definition(2, "A", "number", osc.STANDIN_DATUM_INT32)
    session.add_to_data_definition(2, "B", "number", osc.STANDIN_DATUM_FLOAT64)
    session.set_data_on_sim_object(2, 4, struct.pack("<id", 5, -2.5))
    orvsim.wait_for(r"set A=5 B=-2.5")
    session.request_data_on_sim_object(3, 2, object_id=4)
    (message,) = data_messages(session, 1)
    assert (message.object_id, message.unpack("id")) == (4, (5, -2.5))


@pytest.fixture(scope="session")
def standin_sends_exceptions():
    help_text = subprocess.run([osc.find_orvsim(), "--help"], capture_output=True, text=True,
                               check=True).stdout
    if "Exception" not in help_text:
        pytest.skip("this stand-in answers no request with an exception")


@pytest.mark.parametrize("call, exception, argument", [
    (lambda s: s.request_data_on_sim_object(1, 42), osc.STANDIN_EXCEPTION_UNKNOWN_DEFINITION, 2),
    (lambda s: s.request_data_on_sim_object(1, 1, period=77), osc.STANDIN_EXCEPTION_UNKNOWN_PERIOD,
     4),
], ids=["unknown-definition", "unknown-period"])
def test_a_refused_request_comes_back_as_an_exception(standin_sends_exceptions, session, call,
                                                      exception, argument):
    session.add_to_data_definition(1, "A", "number")
    call(session)
    message = session.receive(5)
    assert isinstance(message, osc.ReceivedException)
    assert (message.size, message.id) == (osc.RECEIVED_EXCEPTION_SIZE, osc.RECV_ID_EXCEPTION)
    assert (message.exception, message.send_id, message.argument) == (exception, 3, argument)
