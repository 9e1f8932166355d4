/*
 * Binds a Python call to a MethodSpec's parameter table with CPython's rules and messages, then
 * converts each supplied value. The tuple-and-dict form is flattened into vectorcall form and
 * takes the same path. That path fills positional slots, places keywords by name, checks for
 * surplus positionals, reports missing required parameters, and finally converts in signature
 * order. Each binding failure is a TypeError that begins with the qualified call name. Rendered
 * docstrings are kept alive for the whole process.
 */
#include "binding.hpp"

#include <cstring>
#include <forward_list>

#include "convert.hpp"

namespace kav::python {
namespace {

[[noreturn]] void binding_error(const MethodSpec& spec, const std::string& message) {
    // raise sets the Python error and throws, so callers never continue past this.
    raise(PyExc_TypeError, qualified_call_name(spec) + " " + message);
}

std::string quoted_list(const std::vector<const char*>& names) {
    // Python's own form: 'a' / 'a' and 'b' / 'a', 'b', and 'c'
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Example: with three names, i = 1 adds ", " and i = 2 adds ", and ". With exactly two
        // names, only " and " appears.
        if (i > 0) text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        text.append("'").append(names[i]).append("'");
    }
    return text;
}

[[noreturn]] void too_many_positional(const MethodSpec& spec, Py_ssize_t given) {
    std::size_t required = 0;
    // Every parameter can be given positionally, so the maximum is the full count. Example: 3
    // parameters with 1 required and 4 given reads "takes from 1 to 3 positional arguments but 4
    // were given".
    for (const Param& p : spec.params) required += p.required() ? 1 : 0;
    const std::size_t total = spec.params.size();
    std::string takes;
    if (required == total)
        takes = std::to_string(total) + " positional argument" + (total == 1 ? "" : "s");
    else
        takes = "from " + std::to_string(required) + " to " + std::to_string(total) +
                " positional arguments";
    binding_error(spec, "takes " + takes + " but " + std::to_string(given) +
                            (given == 1 ? " was" : " were") + " given");
}

std::size_t find_param(const MethodSpec& spec, PyObject* keyword) {
    if (!PyUnicode_Check(keyword)) binding_error(spec, "keywords must be strings");
    Py_ssize_t size = 0;
    const char* name = PyUnicode_AsUTF8AndSize(keyword, &size);
    if (name == nullptr) {
        // A name that cannot be encoded cannot be one of ours.
        PyErr_Clear();
        binding_error(spec, "got an unexpected keyword argument '" + str_of(keyword) + "'");
    }
    for (std::size_t i = 0; i < spec.params.size(); ++i) {
        const char* candidate = spec.params[i].name;
        // Comparing the length first keeps a prefix from matching, for example "x" against "x_".
        if (std::strlen(candidate) == static_cast<std::size_t>(size) &&
            std::memcmp(candidate, name, static_cast<std::size_t>(size)) == 0)
            return i;
    }
    binding_error(spec, "got an unexpected keyword argument '" + std::string(name, size) + "'");
}

}  // namespace

std::size_t Arguments::index_of(std::string_view name) const {
    for (std::size_t i = 0; i < spec_->params.size(); ++i)
        if (name == spec_->params[i].name) return i;
    // This lookup is by the code's own parameter names, so a miss is an internal error rather than
    // a TypeError.
    internal_error(qualified_call_name(*spec_) + " has no parameter " + std::string(name));
}

Arguments bind(const MethodSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const std::size_t n_params = spec.params.size();
    // A null slot means the caller did not supply that parameter.
    std::vector<PyObject*> slots(n_params, nullptr);
    // Surplus positional arguments are not copied, which keeps slots in bounds. They are reported
    // only after the keywords.
    const std::size_t n_positional = std::min(static_cast<std::size_t>(nargs), n_params);
    for (std::size_t i = 0; i < n_positional; ++i) slots[i] = args[i];

    // Keywords before the positional count, as CPython does: f(1, 2, a=3) reports the
    // duplicate 'a' rather than the surplus positional argument.
    const Py_ssize_t n_keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < n_keywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        const std::size_t index = find_param(spec, keyword);
        // The index < nargs test catches a keyword naming a parameter already given positionally,
        // even when the positional count exceeds the table.
        if (slots[index] != nullptr || index < static_cast<std::size_t>(nargs))
            binding_error(spec, std::string("got multiple values for argument '") +
                                    spec.params[index].name + "'");
        // In vectorcall form the keyword values follow the positional ones in args, in kwnames
        // order.
        slots[index] = args[nargs + k];
    }
    if (static_cast<std::size_t>(nargs) > n_params) too_many_positional(spec, nargs);

    std::vector<const char*> missing;
    for (std::size_t i = 0; i < n_params; ++i)
        if (slots[i] == nullptr && spec.params[i].required())
            missing.push_back(spec.params[i].name);
    if (!missing.empty())
        binding_error(spec, "missing " + std::to_string(missing.size()) +
                                " required positional argument" + (missing.size() == 1 ? "" : "s") +
                                ": " + quoted_list(missing));

    std::vector<Value> values;
    values.reserve(n_params);
    for (std::size_t i = 0; i < n_params; ++i) {
        const Param& p = spec.params[i];
        // Defaults are used as stored and never converted. slots keeps null for them, which is
        // what Arguments::object reports.
        values.push_back(slots[i] != nullptr ? convert_argument(p, slots[i]) : p.default_value);
    }
    return Arguments(spec, std::move(values), std::move(slots));
}

Arguments bind(const MethodSpec& spec, PyObject* args, PyObject* kwargs) {
    std::vector<PyObject*> items;  // borrowed from the tuple and the dict, alive for the call
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < nargs; ++i) items.push_back(PyTuple_GET_ITEM(args, i));
    PyRef kwnames;
    // An empty dict is treated like no keywords, so kwnames stays null.
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
        kwnames = checked(PyTuple_New(PyDict_GET_SIZE(kwargs)));
        Py_ssize_t position = 0;
        Py_ssize_t k = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &key, &value)) {
            // PyTuple_SET_ITEM steals a reference, so the key gains one for the tuple while the
            // dict keeps its own.
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames.get(), k++, key);
            // Values are appended in the same order as keys enter kwnames, which keeps args[nargs
            // + k] matched to key k.
            items.push_back(value);
        }
    }
    return bind(spec, items.data(), nargs, kwnames.get());
}

const char* stored_docstring(const MethodSpec& spec) {
    // push_front never moves the strings already stored, so every pointer returned earlier stays
    // valid.
    static std::forward_list<std::string> docstrings;
    docstrings.push_front(docstring(spec));
    return docstrings.front().c_str();
}

}  // namespace kav::python
