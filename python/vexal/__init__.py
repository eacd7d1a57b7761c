"""vexal: least squares with several high-dimensional categorical fixed effects.

Everything lives in the native module ``vexal._vexal``; this package
re-exports its public names.
"""
from . import _vexal
from ._vexal import *  # noqa: F401,F403

__all__ = _vexal.__all__
