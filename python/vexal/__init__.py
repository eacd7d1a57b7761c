"""vexal: least squares with several high-dimensional categorical fixed effects.

Everything lives in the native module ``vexal._vexal``; this package
re-exports its public names.
"""
import warnings as _warnings

with _warnings.catch_warnings():
    # The native classes carry bare type names (no module part); CPython
    # warns about that while creating them. It is intended, not news to users.
    _warnings.simplefilter("ignore", DeprecationWarning)
    from . import _vexal

from ._vexal import *  # noqa: E402,F401,F403

__all__ = _vexal.__all__
