"""A target's error on its way back from a worker process, with the user's frames.

The worker pickles the exception with cloudpickle, and its traceback (and those of its cause
and context) with tblib, so the main process raises it as itself with the lines of the target
that raised it. cloudpickle sends a class defined in the user's script by value and maps it back
to the script's own class, so `except MyError` holds. Where the exception still cannot travel
(an unpicklable attribute, a class the main process cannot import), a RemoteError stands in and
keeps the type's name and the worker's traceback as text.
"""

from __future__ import annotations

import pickle
import traceback
from dataclasses import dataclass
from typing import Any

import cloudpickle
import tblib
from tblib import pickling_support

# What cloudpickle writes for the file of a function it sends by value.
_UNNAMED_FILE = "<dynamic-code>"


class RemoteError(RuntimeError):
    """Stands in for an error of a worker process whose class could not be sent back.

    `type_name` is the original type's qualified name, `remote_traceback` the worker's
    traceback as text (also shown in the notes)."""

    def __init__(self, message: str, type_name: str, remote_traceback: str):
        super().__init__(message)
        self.type_name = type_name
        self.remote_traceback = remote_traceback

    def __reduce__(self):
        return type(self), (self.args[0], self.type_name, self.remote_traceback), self.__dict__


RemoteError.__module__ = "ludra_chains"  # where users import it from


@dataclass(frozen=True)
class TravellingError:
    """An exception packed in a worker: its pickle (None if it could not be made) and its text."""

    blob: bytes | None
    type_name: str
    message: str
    traceback_text: str
    notes: tuple[str, ...]
    why_not: str  # why the exception itself could not be packed, if it could not

    @classmethod
    def pack(cls, error: BaseException) -> TravellingError:
        kind = type(error)
        type_name = kind.__qualname__ if kind.__module__ == "builtins" else f"{kind.__module__}.{kind.__qualname__}"
        text = "".join(traceback.format_exception(error))
        blob, why_not = None, ""
        try:
            pickling_support.install(error)  # tracebacks of it, its cause and its context
            blob = cloudpickle.dumps(error)
        except Exception as exc:  # noqa: BLE001 - any failure to pickle leaves the stand-in
            why_not = f"pickling it in the worker failed with {exc!r}"
        return cls(blob, type_name, str(error), text, tuple(getattr(error, "__notes__", ())), why_not)

    def unpack(self, target_file: str | None = None) -> BaseException:
        """The exception itself, or a RemoteError that says why it is not. Frames of functions
        sent by value are shown as lines of `target_file`, the file that defines the target."""
        why_not = self.why_not
        if self.blob is not None:
            try:
                error = pickle.loads(self.blob)
            except Exception as exc:  # noqa: BLE001
                why_not = f"unpickling it here failed with {exc!r}"
            else:
                _name_file(error, target_file)
                return error
        stand_in = RemoteError(
            f"{self.type_name}: {self.message} [raised in a worker process; the {self.type_name} itself could not "
            f"be sent back: {why_not}. Make it picklable to get it as itself.]",
            self.type_name,
            self.traceback_text,
        )
        for note in self.notes:
            stand_in.add_note(note)
        stand_in.add_note("The worker's traceback:\n" + self.traceback_text.rstrip())
        return stand_in


def defining_file(target: Any) -> str | None:
    """The file in which the target's function (or its class's __call__) was written, if known."""
    function = target[0] if isinstance(target, tuple) else target
    code = getattr(function, "__code__", None) or getattr(getattr(type(function), "__call__", None), "__code__", None)
    return getattr(code, "co_filename", None)


def _name_file(error: BaseException, target_file: str | None) -> None:
    """cloudpickle sends the user's functions without their file name; give their frames the
    target's file again, so the traceback shows the user's lines."""
    if error.__traceback__ is None or target_file is None:
        return
    frames = tblib.Traceback(error.__traceback__).to_dict()
    entry = frames
    while entry is not None:
        if entry["tb_frame"]["f_code"]["co_filename"] == _UNNAMED_FILE:
            entry["tb_frame"]["f_code"]["co_filename"] = target_file
        entry = entry["tb_next"]
    error.__traceback__ = tblib.Traceback.from_dict(frames).as_traceback()
