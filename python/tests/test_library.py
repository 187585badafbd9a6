import os
import re
import subprocess
import sys

import pytest

import orvastrell_simconnect as osc


@pytest.fixture
def library_path():
    path = os.environ.get("ORVASTRELL_LIBRARY")
    if not path:
        pytest.skip("ORVASTRELL_LIBRARY names no library")
    return path


def load_in_child(env):
    """What a fresh interpreter loads with `env`: the loaded name or the error."""
    code = ("import orvastrell_simconnect as o\n"
            "try: print(o.load_library()._name)\n"
            "except o.LibraryNotFoundError as e: print('not found:', e)\n")
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                          text=True, check=True).stdout.strip()


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("ORVASTRELL_LIBRARY", "LD_LIBRARY_PATH")}
    env.update(extra)
    return env


def test_an_explicit_path_is_loaded_once_and_opens_sessions(orvsim, library_path):
    lib = osc.load_library(library_path)
    assert osc.load_library(library_path) is lib
    with osc.open_session("explicit", config_index=orvsim.config_index,
                          library=library_path) as s:
        assert isinstance(s.receive(5), osc.ReceivedOpen)


def test_the_environment_variable_names_the_library(library_path, tmp_path):
    assert load_in_child(clean_env(ORVASTRELL_LIBRARY=library_path)) == library_path
    missing = str(tmp_path / "nowhere.so")
    out = load_in_child(clean_env(ORVASTRELL_LIBRARY=missing))
    assert out.startswith("not found:") and missing in out and "ORVASTRELL_LIBRARY" in out


def test_the_installed_library_is_found_by_its_soname(library_path):
    folder = os.path.dirname(os.path.abspath(library_path))
    if not os.path.exists(os.path.join(folder, "libOrvastrellSimConnect.so.1")):
        pytest.skip("the library's folder has no libOrvastrellSimConnect.so.1")
    out = load_in_child(clean_env(LD_LIBRARY_PATH=folder))
    assert out == "libOrvastrellSimConnect.so.1"


@pytest.mark.parametrize("raw, kind, fields", [
    (bytes.fromhex("0c000000 06000000 63000000"), osc.ReceivedMessage, {"id": 99, "size": 12}),
    (bytes.fromhex("18000000 06000000 02000000") + bytes(12), osc.ReceivedMessage, {"id": 2}),
    (bytes.fromhex("18000000 06000000 01000000 02000000 05000000 04000000"),
     osc.ReceivedException, {"exception": 2, "send_id": 5, "argument": 4}),
    (bytes.fromhex("24000000 06000000 08000000") + bytes(24), osc.ReceivedMessage, {"id": 8}),
    (bytes.fromhex("0500"), osc.ReceivedMessage, {"size": 2, "id": 0}),
], ids=["unknown-id", "short-open", "exception", "short-data", "shorter-than-a-header"])
def test_messages_shorter_than_their_record_keep_only_their_bytes(raw, kind, fields):
    message = osc.decode(raw)
    assert type(message) is kind and message.raw == raw
    assert {k: getattr(message, k) for k in fields} == fields


@pytest.mark.parametrize("hresult, name", [
    (0, "S_OK"),
    (-2147467259, "E_FAIL"),
    (0x8007007A, "E_INSUFFICIENT_BUFFER"),
    (0xC000013E, "E_PEER_CLOSED"),
    (0x80070718, "E_SEND_QUEUE_FULL"),
    (0x8000FFFF, "E_UNEXPECTED"),
    (osc.system_error(10054), "E_SYSTEM_CONNECTION_RESET"),
    (osc.system_error(10061), "E_SYSTEM_ERROR(10061)"),
    (0xC0001234, "0xC0001234"),
])
def test_results_are_named(hresult, name):
    assert osc.result_name(hresult) == name


HEADER = os.path.join(os.path.dirname(__file__), "..", "..", "include", "OrvastrellSimConnect.h")
DEFINE = re.compile(r"^#define ORVASTRELL_(\w+)\s+(?:ORVASTRELL_CAST\(\w+,\s*|\(\(\w+\))?"
                    r"(0x[0-9A-Fa-f]+|\d+)[UL]*\)*\s*(?:/\*.*)?$")


def test_every_value_of_the_public_header_is_mirrored_by_name():
    with open(HEADER) as f:
        values = {m.group(1): int(m.group(2), 0) for m in map(DEFINE.match, f) if m}
    assert {"S_OK", "E_FAIL", "E_INVALIDARG"} <= values.keys()
    assert {name: getattr(osc, name, None) for name in values} == values
