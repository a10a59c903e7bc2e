"""Installed as `ludra` on interpreters other than CPython 3.11.

The ludra classes are an exact interface built for CPython 3.11 alone; elsewhere the package
brings ludra_chains, and importing ludra fails with the message the 3.11 module gives there.
"""

import sys

raise ImportError(
    "Python version mismatch: module was compiled for Python 3.11, but the interpreter version "
    f"is incompatible: {sys.version}. The ludra classes run on CPython 3.11 only; ludra_chains "
    "runs on this interpreter."
)
