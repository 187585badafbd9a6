"""pytest plugin: the `orvsim` fixture, a simulator stand-in for one test.

The fixture starts the stand-in in a private folder, points the test's
environment and current directory at that folder (so sessions opened in the
test reach it through `orvsim.config_index` and never read the user's
settings), yields the running Standin and stops it after the test. A
stand-in that does not end cleanly fails the test's teardown.

Options for one test come from the marker
    @pytest.mark.orvsim(transport="pipe", close_after=3)
or from indirect parametrization
    @pytest.mark.parametrize("orvsim", [{"reset": True}], indirect=True)
"""

import pytest

from .standin import Standin, StandinError

_MARKER_HELP = (
    "orvsim(**options): how the orvsim fixture runs the stand-in: "
    "transport='ipv4'|'ipv6'|'pipe', close_after=N, bad_length=True, oversize=N, "
    "byte_at_a_time=True, stop_reading=True, reset=True, host_id=N, rate=N, "
    "replay=PATH, replay_speed=X|'fast', extra_args=[...]"
)


def pytest_addoption(parser):
    group = parser.getgroup("orvsim", "simulator stand-in")
    group.addoption(
        "--orvsim", dest="orvsim_path", default=None, metavar="PATH",
        help="the stand-in to run (default: the package's own, else $ORVSIM, else orvsim on PATH)",
    )


def pytest_configure(config):
    config.addinivalue_line("markers", _MARKER_HELP)


def _options(request):
    options = {}
    marker = request.node.get_closest_marker("orvsim")
    if marker is not None:
        if marker.args:
            raise pytest.UsageError("the orvsim marker takes keyword arguments only")
        options.update(marker.kwargs)
    options.update(getattr(request, "param", None) or {})
    return options


@pytest.fixture
def orvsim(request, monkeypatch):
    """A running stand-in; see Standin for its attributes."""
    try:
        standin = Standin(request.config.getoption("orvsim_path"), **_options(request))
        standin.start()
    except StandinError as error:
        pytest.fail(str(error), pytrace=False)
    try:
        for name, value in standin.environment.items():
            monkeypatch.setenv(name, value)
        monkeypatch.chdir(standin.cwd)
        yield standin
    finally:
        status = standin.stop()
    if status != 0:
        pytest.fail(f"the stand-in ended with status {status}:\n" + "\n".join(standin.lines),
                    pytrace=False)
