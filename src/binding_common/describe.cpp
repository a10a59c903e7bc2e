/*
 * Turns a Python value into a short phrase for messages: its type name, followed by a shape, a
 * length or a shortened repr where the kind of value has one.
 */
#include "binding_common/describe.hpp"

namespace ludra::binding {

std::string shape_of(const py::array& array)
{
    std::string shape = "(";
    for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
        shape += (axis > 0 ? ", " : "") + std::to_string(array.shape(axis));
    }
    // One axis needs the trailing comma, as in (3,); no axes give ().
    return shape + (array.ndim() == 1 ? ",)" : ")");
}

std::string describe(py::handle value)
{
    if (value.is_none()) {
        return "None";
    }
    std::string text;
    try {
        const py::handle type = py::type::handle_of(value);
        const auto module = py::str(type.attr("__module__")).cast<std::string>();
        text = py::str(type.attr("__qualname__")).cast<std::string>();
        if (module != "builtins") {
            text = module + "." + text;
        }
        if (py::isinstance<py::array>(value)) {
            const auto array = py::reinterpret_borrow<py::array>(value);
            text += " of shape " + shape_of(array);
            if (!array.dtype().is(py::dtype::of<double>())) {
                text += " and dtype " + py::str(array.dtype()).cast<std::string>();
            }
        } else if (PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr())) {
            // The exact checks leave out subclasses, whose own __len__ could run user code.
            text += " of length " + std::to_string(py::len(value));
        } else if (PyLong_CheckExact(value.ptr()) || PyFloat_CheckExact(value.ptr()) || PyBool_Check(value.ptr())
                   || PyUnicode_CheckExact(value.ptr())) {
            // Cut in characters, not bytes, so the message stays valid UTF-8.
            const py::str shown = py::repr(value);
            // A repr of up to 40 characters is kept whole; a longer one becomes 37 plus the dots,
            // again 40.
            text += " " + (py::len(shown) > 40 ? py::str(shown[py::slice(0, 37, 1)]).cast<std::string>() + "..."
                                                : shown.cast<std::string>());
        }
    } catch (const py::error_already_set&) {
        // Replaces whatever was built so far with the C-level type name, which needs no Python
        // lookup that could fail again.
        text = Py_TYPE(value.ptr())->tp_name;
    }
    return text;
}

}  // namespace ludra::binding
