// Pickling of the four classes: the state is the engine text, the seed, the current point,
// then the class's own fields in its table's order. Restoring converts every element with a
// message naming it; the object is installed only once all have converted.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "ludra/conversion.hpp"
#include "ludra/engine_text.hpp"
#include "binding_common/python_object.hpp"
#include "ludra/sampler_class.hpp"

namespace ludra::binding {

// One element of the pickled state after the engine text (0), the seed (1) and the current
// point (2): a field of the class's sub-record.
template <typename Field, typename SubRecord>
struct pickled {
    const char* name;
    Field SubRecord::*field;
    Field (*check)(Field) = nullptr;  // refuses values the engine cannot hold
    bool may_be_missing = false;      // absent from states written before it was stored
};

template <typename Field, typename SubRecord>
pickled<Field, SubRecord> stored(const char* name, Field SubRecord::*field, Field (*check)(Field) = nullptr)
{
    return {name, field, check};
}

// Element `index` of a state, converted; RuntimeError names it when it does not convert.
template <typename T>
T state_element(const py::tuple& state, size_t index, const char* class_name, const char* name)
{
    if (index >= state.size()) {
        throw py::index_error(std::string(class_name) + " state has " + std::to_string(state.size())
                              + " elements, so element " + std::to_string(index) + " (" + name + ") is missing.");
    }
    return convert<T, std::runtime_error>(py::object(state[index]), std::string(class_name) + " state element "
                                                           + std::to_string(index) + " (" + name + ")");
}

template <typename Field, typename SubRecord>
void restore(SubRecord& sub, const pickled<Field, SubRecord>& element, const py::tuple& state, size_t index,
             const char* class_name)
{
    if (element.may_be_missing && index >= state.size()) {
        return;
    }
    if constexpr (std::is_same_v<Field, Mat_t>) {
        // A None matrix leaves the default empty one.
        if (auto matrix = state_element<std::optional<Mat_t>>(state, index, class_name, element.name)) {
            sub.*element.field = std::move(*matrix);
        }
    } else {
        Field value = state_element<Field>(state, index, class_name, element.name);
        sub.*element.field = element.check ? element.check(value) : value;
    }
}

template <typename Sampler, typename... Elements>
void def_pickling(py::class_<Sampler>& cls, Elements... elements)
{
    cls.def(py::pickle(
        [elements...](bound<Sampler> self) {
            const auto& sub = sub_record_of(*self);
            return py::make_tuple(ludra::engine_text(self->settings.rand_engine), self->settings.rng_seed_value,
                                  self->current_val, sub.*elements.field...);
        },
        [elements...](const py::tuple& state) {
            const char* name = sampler_class<Sampler>::name;
            auto engine = ludra::parse_engine_text(state_element<std::string>(state, 0, name, "engine"));
            auto sampler = make_sampler<Sampler>(std::move(engine), state_element<size_t>(state, 1, name, "seed"));
            if (auto current_val = state_element<std::optional<ColVec_t>>(state, 2, name, "x0")) {
                sampler->current_val = std::move(current_val);
            }
            size_t index = 3;
            (restore(sub_record_of(*sampler), elements, state, index++, name), ...);
            return sampler;
        }));
    def_every_pickle_protocol(cls);
}

}  // namespace ludra::binding
