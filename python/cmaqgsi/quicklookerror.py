"""The quick look's one fault and the libraries it needs, shared by its parts and loading nothing."""

NEEDS = "needs Debian's python3-matplotlib and python3-netcdf4 (scripts/setup installs them)"


class QuicklookError(Exception):
    """A fault of the input or the output that ends the run with one message."""


def cannotwrite(path: str, err: OSError) -> QuicklookError:
    """The fault of an output that cannot be written, with the system's reason."""
    return QuicklookError(f"cannot write {path}: {err.strerror or err}")
