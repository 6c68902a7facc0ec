"""Files the operations tools write, whole or not at all: a kill, a full disk
or a power cut leaves the old file or the new one, never half of either."""

import fcntl
import os
import tempfile
from typing import BinaryIO, Callable, Optional, Union


def umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def syncfolder(folder: str) -> None:
    """Puts a folder's entries on disk: a rename or a new file survives a power cut."""
    fd = os.open(folder or ".", os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def writewhole(path: str, content: Union[bytes, str, Callable[[BinaryIO], object]]) -> None:
    """Writes a file through a partial file of a name no other run holds,
    synced and renamed over the final name, and syncs the folder. content is
    the bytes or text, or a function that writes them into the open file.
    Raises OSError; the partial file is then gone."""
    folder = os.path.dirname(path) or "."
    fd, partial = tempfile.mkstemp(prefix=os.path.basename(path) + ".partial-", dir=folder)
    try:
        os.fchmod(fd, 0o666 & ~umask())
        with open(fd, "wb") as out:
            if callable(content):
                content(out)
            else:
                out.write(content.encode() if isinstance(content, str) else content)
            out.flush()
            os.fsync(out.fileno())
        os.replace(partial, path)
        partial = None
        syncfolder(folder)
    finally:
        if partial is not None:
            try:
                os.remove(partial)
            except FileNotFoundError:
                pass


class NotAppended(Exception):
    """The file is not one that lines of this kind may be appended to."""


def appendlines(path: str, text: str, header: Optional[str] = None, kind: str = "file", endcut: bool = False) -> None:
    """Appends whole lines (text ends with a newline) in one write under an
    exclusive lock, with header first into an empty file, and syncs them.
    A write cut short (a full disk) is taken back, so the file only ever holds
    whole lines. A last line cut by a kill is ended with a newline first when
    endcut is set (it then stands alone, for readers to skip) and refused
    otherwise. Raises NotAppended when the file's header differs or (without
    endcut) it ends inside a line, OSError when it cannot be written."""
    new = not os.path.exists(path)
    fd = os.open(path, os.O_RDWR | os.O_APPEND | os.O_CREAT, 0o666)
    try:
        # Two runs at once would both write the header.
        fcntl.flock(fd, fcntl.LOCK_EX)
        size = os.fstat(fd).st_size
        cut = ""
        if size:
            if header is not None and os.pread(fd, len(header), 0).decode(errors="replace") != header:
                raise NotAppended(f"{path} is not a {kind} of this layout (its header differs)")
            if os.pread(fd, 1, size - 1) != b"\n":
                if not endcut:
                    raise NotAppended(f"{path} ends inside a line: not appended to")
                cut = "\n"
        data = (cut + text if size or header is None else header + text).encode()
        try:
            if os.write(fd, data) != len(data):
                raise OSError(28, "written only in part")
            os.fsync(fd)
        except OSError:
            os.ftruncate(fd, size)
            raise
    finally:
        os.close(fd)
    if new:
        syncfolder(os.path.dirname(path) or ".")
