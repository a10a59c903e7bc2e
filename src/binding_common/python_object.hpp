// What every extension class of `ludra` and of `ludra_chains._engine` needs beside its own
// fields: a `self` that refuses an instance whose C++ object was never built, and pickling that
// treats every protocol as protocol 2.
#pragma once

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

namespace ludra::binding {

namespace py = pybind11;

// The RuntimeError for an instance made by __new__ alone (or left so by a failed __setstate__):
// pybind11 would hand its methods uninitialised memory.
inline std::runtime_error not_initialised(py::handle instance)
{
    const py::handle type = py::type::handle_of(instance);
    const auto name = py::str(type.attr("__name__")).cast<std::string>();
    const bool restorable = py::hasattr(type, "__setstate__");
    return std::runtime_error(name + " object is not initialised; construct it"
                              + (restorable ? " or restore it with __setstate__" : ""));
}

// The object behind `instance`, refused (RuntimeError) while it is not built. For objects that
// arrive inside other arguments, such as a list of chains.
template <typename T>
T& initialised(py::handle instance)
{
    if (!py::isinstance<T>(instance)) {
        throw py::type_error("expected a " + py::str(py::type::handle_of<T>().attr("__name__")).cast<std::string>()
                             + ", got " + py::str(py::type::handle_of(instance).attr("__name__")).cast<std::string>()
                             + ".");
    }
    if (!py::detail::is_holder_constructed(instance.ptr())) {
        throw not_initialised(instance);
    }
    return instance.cast<T&>();
}

// The `self` of every method and property: pybind11 loads it only once the object is built.
template <typename T>
struct bound {
    T* object = nullptr;
    py::handle instance;
    T& operator*() const { return *object; }
    T* operator->() const { return object; }
};

// Protocols 0 and 1 would go through copyreg's fallback, which cannot build a pybind11 object
// (the process aborts); every protocol gets what protocol 2 gives.
template <typename T, typename... Options>
void def_every_pickle_protocol(py::class_<T, Options...>& cls)
{
    cls.def("__reduce_ex__", [](bound<T> self, int protocol) {
        return py::module_::import("builtins").attr("object").attr("__reduce_ex__")(self.instance,
                                                                                    std::max(protocol, 2));
    });
}

// __setstate__ that also replaces the state of a live object, where pybind11's own (defined by
// py::pickle, which must come first) is a constructor and would silently do nothing. The state
// is restored into a fresh instance first, so a bad state leaves the live object as it was.
template <typename T, typename... Options>
void def_setstate_on_live_objects(py::class_<T, Options...>& cls)
{
    const py::object construct = cls.attr("__setstate__");
    const py::object type = cls;
    // Set by hand, not by `def`, and under another function name: pybind11 treats any function
    // named __setstate__ as a constructor, which ignores a live self.
    cls.attr("__setstate__") = py::cpp_function(
        [construct, type](py::handle self, const py::object& state) {
            if (!py::detail::is_holder_constructed(self.ptr())) {
                construct(self, state);
                return;
            }
            const py::object fresh = type.attr("__new__")(type);
            construct(fresh, state);
            initialised<T>(self) = std::move(initialised<T>(fresh));
        },
        py::name("setstate"), py::is_method(cls), py::arg("state"),
        "Restores a pickled state, replacing the state of a live object.");
}

}  // namespace ludra::binding

namespace pybind11::detail {

template <typename T>
struct type_caster<ludra::binding::bound<T>> {
    PYBIND11_TYPE_CASTER(ludra::binding::bound<T>, make_caster<T>::name);
    bool load(handle src, bool convert)
    {
        if (!isinstance<T>(src)) {
            return false;
        }
        if (!is_holder_constructed(src.ptr())) {
            throw ludra::binding::not_initialised(src);
        }
        make_caster<T> caster;
        if (!caster.load(src, convert)) {
            return false;
        }
        value.object = &cast_op<T&>(caster);
        value.instance = src;
        return true;
    }
};

}  // namespace pybind11::detail
