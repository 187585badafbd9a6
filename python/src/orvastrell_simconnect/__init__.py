"""Python access to the OrvastrellSimConnect client library.

    from orvastrell_simconnect import open_session
    with open_session("my app") as s:
        for message in s.iter_messages(timeout=1.0):
            print(message)

The library is found through open_session's `library` argument, else the
package's own copy (a wheel carries one), else the ORVASTRELL_LIBRARY
environment variable (a path that loads nothing is an error), else the
system's library.
"""

from .library import LibraryNotFoundError, load_library
from .messages import (
    RECEIVED_DATA_SIZE,
    RECEIVED_EXCEPTION_SIZE,
    RECEIVED_HEADER_SIZE,
    RECEIVED_OPEN_SIZE,
    RECV_ID_EXCEPTION,
    RECV_ID_OPEN,
    RECV_ID_SIMOBJECT_DATA,
    ReceivedData,
    ReceivedException,
    ReceivedMessage,
    ReceivedOpen,
    decode,
)
from .results import *  # noqa: F401,F403  (the result codes)
from .results import SimConnectError, result_name
from .session import (
    CONFIG_INDEX_NONE,
    MAX_TEXT_LENGTH,
    STANDIN_DATUM_FLOAT32,
    STANDIN_DATUM_FLOAT64,
    STANDIN_DATUM_INT32,
    STANDIN_DATUM_INT64,
    STANDIN_EXCEPTION_UNKNOWN_DEFINITION,
    STANDIN_EXCEPTION_UNKNOWN_PERIOD,
    STANDIN_FLAG_DEFAULT,
    STANDIN_PERIOD_NEVER,
    STANDIN_PERIOD_ONCE,
    STANDIN_PERIOD_SECOND,
    STANDIN_PERIOD_SIM_FRAME,
    STANDIN_PERIOD_VISUAL_FRAME,
    Session,
    open_session,
)
from .standin import Standin, StandinError, find_orvsim

__version__ = "1.2.0"
