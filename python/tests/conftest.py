import pytest

import orvastrell_simconnect as osc


@pytest.fixture
def session(orvsim):
    """A session to the test's stand-in, its Open reply already taken."""
    with osc.open_session("pytest", config_index=orvsim.config_index) as s:
        reply = s.receive(timeout=5)
        assert isinstance(reply, osc.ReceivedOpen), reply
        yield s


def data_messages(session, count, timeout=5):
    """The next `count` data messages, in order (other messages skipped)."""
    found = []
    while len(found) < count:
        message = session.receive(timeout)
        assert message is not None, f"only {len(found)} of {count} data messages came"
        if isinstance(message, osc.ReceivedData):
            found.append(message)
    return found
