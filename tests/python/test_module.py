import ludra
import pytest

from conftest import CLASS_NAMES


def test_module_docstring():
    assert ludra.__doc__ == "ludra - Light-weight MCMC sampling in Python"


def test_module_defines_exactly_the_four_classes_in_registration_order():
    public = [name for name in vars(ludra) if not name.startswith("_")]
    assert public == CLASS_NAMES
    assert all(isinstance(getattr(ludra, name), type) for name in public)


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_class_has_no_docstring_and_the_expected_methods(name):
    cls = getattr(ludra, name)
    assert cls.__doc__ is None
    for method in ("sample", "__getstate__", "__setstate__"):
        assert callable(getattr(cls, method))
