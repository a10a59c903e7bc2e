"""On interpreters other than CPython 3.11, the package brings ludra_chains and `import ludra`
fails with the version message that the 3.11 module gives."""

import re
import sys

import pytest

import ludra_chains  # noqa: F401 - the production path imports everywhere


@pytest.mark.skipif(sys.version_info[:2] == (3, 11), reason="the ludra module is built for this interpreter")
def test_ludra_refuses_this_interpreter_with_the_version_message():
    expected = (
        "Python version mismatch: module was compiled for Python 3.11, but the interpreter version "
        f"is incompatible: {sys.version}."
    )
    with pytest.raises(ImportError, match="^" + re.escape(expected)):
        import ludra  # noqa: F401
