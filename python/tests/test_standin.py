import os
import tempfile

import pytest

import orvastrell_simconnect as osc

pytest_plugins = ["pytester"]


def test_the_fixture_points_the_test_at_its_private_folder(orvsim):
    assert os.getcwd() == orvsim.cwd
    for name in ("XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_RUNTIME_DIR"):
        assert os.environ[name] == orvsim.environment[name]
        assert os.environ[name].startswith(orvsim.folder + os.sep)
    registry = os.path.join(orvsim.environment["XDG_CONFIG_HOME"], "orvastrell", "registry.txt")
    with open(registry) as f:
        assert str(orvsim.port4) in f.read()
    assert os.path.exists(os.path.join(orvsim.environment["XDG_RUNTIME_DIR"],
                                       "orvastrell-pipes"))


def test_a_standin_touches_nothing_of_the_users_and_stops_cleanly(tmp_path, monkeypatch):
    user = tmp_path / "user"
    user.mkdir()
    (user / "SimConnect.cfg").write_text("[SimConnect]\nProtocol=IPv4\nPort=1\n")
    monkeypatch.setenv("XDG_CONFIG_HOME", str(user))
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(user))
    with osc.Standin(transport="pipe") as sim:
        monkeypatch.setenv("XDG_CONFIG_HOME", sim.environment["XDG_CONFIG_HOME"])
        monkeypatch.setenv("XDG_RUNTIME_DIR", sim.environment["XDG_RUNTIME_DIR"])
        with osc.open_session("private", config_index=sim.config_index) as s:
            assert isinstance(s.receive(5), osc.ReceivedOpen)
        assert sim.running
    assert sorted(p.name for p in user.iterdir()) == ["SimConnect.cfg"]
    assert not sim.running and sim.returncode == 0
    assert not os.path.exists(sim.folder)
    assert sim.lines[-1] == "stopped"


@pytest.mark.parametrize("options, error", [
    ({"transport": "carrier pigeon"}, ValueError),
    ({"executable": "/nonexistent/orvsim"}, osc.StandinError),
    ({"extra_args": ["--no-such-option"]}, osc.StandinError),
    ({"transport": "ipv6", "extra_args": ["--no-ipv6"]}, osc.StandinError),
])
def test_a_standin_that_cannot_start_says_why(options, error):
    with pytest.raises(error):
        osc.Standin(**options).start()


def test_the_fixture_takes_options_and_stops_the_standin_after_the_test(pytester, monkeypatch):
    seen = pytester.path / "seen"
    monkeypatch.setenv("SEEN_FILE", str(seen))
    pytester.makepyfile(test_outside='''
        import os, pytest
        import orvastrell_simconnect as osc

        @pytest.mark.orvsim(transport="pipe", host_id=5)
        def test_marker(orvsim):
            with open(os.environ["SEEN_FILE"], "w") as f:
                f.write(f"{orvsim.pid} {orvsim.folder}")
            with osc.open_session("x", config_index=orvsim.config_index) as s:
                assert s.receive(5).host_id == 5

        @pytest.mark.parametrize("orvsim", [{"close_after": 1}], indirect=True)
        def test_param(orvsim):
            with osc.open_session("x", config_index=orvsim.config_index) as s:
                with pytest.raises(osc.SimConnectError, match="E_PEER_CLOSED"):
                    list(s.iter_messages(5))
    ''')
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider")
    result.assert_outcomes(passed=2)
    pid, folder = seen.read_text().split(" ", 1)
    assert folder.startswith(tempfile.gettempdir()) and not os.path.exists(folder)
    with pytest.raises(ProcessLookupError):
        os.kill(int(pid), 0)


def test_the_fixture_fails_clearly_without_a_standin(pytester, monkeypatch):
    monkeypatch.setenv("ORVSIM", "/nonexistent/orvsim")
    pytester.makepyfile("def test_it(orvsim):\n    pass\n")
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider")
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(["*the stand-in '/nonexistent/orvsim' is not an executable*"])


def test_a_standin_that_dies_during_the_test_fails_its_teardown(pytester):
    pytester.makepyfile("import os, signal\n"
                        "def test_it(orvsim):\n"
                        "    os.kill(orvsim.pid, signal.SIGKILL)\n")
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider")
    result.assert_outcomes(passed=1, errors=1)
    result.stdout.fnmatch_lines(["*the stand-in ended with status -9*"])



# A recording made with orvtap against orvsim: an Open, its reply, the close.
_RECORDING = os.path.join(os.path.dirname(__file__), "data", "open_session.pcapng")


def _replaying():
    return osc.Standin(transport="pipe", replay=_RECORDING, replay_speed="fast")


def _point_at(sim, monkeypatch):
    for name, value in sim.environment.items():
        monkeypatch.setenv(name, value)


def test_a_replayed_recording_answers_the_open_with_the_recorded_reply(monkeypatch):
    with _replaying() as sim:
        _point_at(sim, monkeypatch)
        with osc.open_session("replayed", config_index=sim.config_index) as s:
            reply = s.receive(5)
            assert isinstance(reply, osc.ReceivedOpen)
            assert reply.application_name == "orvsim"
        status = sim.stop()
    assert status == 0, sim.lines
    assert not any("departs" in line for line in sim.lines), sim.lines


def test_a_client_that_departs_from_the_replay_ends_it_with_status_3(monkeypatch):
    with _replaying() as sim:
        _point_at(sim, monkeypatch)
        with osc.open_session("departing", config_index=sim.config_index) as s:
            assert isinstance(s.receive(5), osc.ReceivedOpen)
            s.add_to_data_definition(1, "PLANE ALTITUDE", "feet")
            with pytest.raises(osc.SimConnectError):
                s.receive(5)
        status = sim.stop()
    assert status == 3, sim.lines
    assert any("departs from the recording: message 2, AddToDataDefinition" in line
               for line in sim.lines), sim.lines


def test_replay_speed_needs_a_recording():
    with pytest.raises(ValueError):
        osc.Standin(replay_speed=2)
