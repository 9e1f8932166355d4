// A test-only extension module over the binding toolkit. Its class methods are bound to the
// module's real parameter tables (KAV.fit and friends), but their bodies only report what the
// binder produced, so the binding and conversion rules can be checked before, and independently
// of, the library code behind those methods.
#include <stdexcept>
#include <string>
#include <variant>

#include "binding.hpp"
#include "common/errors.hpp"
#include "method_tables.hpp"
#include "py_class.hpp"

namespace kav::python {
namespace {

// Converts each alternative of a bound Value into a Python object. Views become tagged tuples
// ("vector", size, stride, values) and ("matrix", rows, cols, row lists), so Python tests can
// check shape and stride as well as the copied numbers. Absent optionals and unset object handles
// become None.
PyRef to_python(const Value& value) {
    struct Visitor {
        PyRef operator()(std::monostate) const { return PyRef::borrow(Py_None); }
        PyRef operator()(const VectorView& v) const {
            std::vector<PyRef> items;
            items.push_back(py_str("vector"));
            items.push_back(py_int(v.size()));
            // The stride goes through the signed Py_ssize_t conversion, unlike the size.
            items.push_back(checked(PyLong_FromSsize_t(v.stride())));
            items.push_back(py_float_list(v.to_vector()));
            return py_tuple(std::move(items));
        }
        PyRef operator()(const MatrixView& m) const {
            std::vector<PyRef> rows;
            for (std::size_t i = 0; i < m.rows(); ++i) {
                std::vector<double> row;
                // Elements are read through m(i, j), so the rows come out in logical order
                // whatever the view's memory layout.
                for (std::size_t j = 0; j < m.cols(); ++j) row.push_back(m(i, j));
                rows.push_back(py_float_list(row));
            }
            std::vector<PyRef> items;
            items.push_back(py_str("matrix"));
            items.push_back(py_int(m.rows()));
            items.push_back(py_int(m.cols()));
            items.push_back(py_list(std::move(rows)));
            return py_tuple(std::move(items));
        }
        PyRef operator()(std::uint64_t v) const { return py_int(v); }
        // Signed 64-bit values use the long long conversion, not py_int.
        PyRef operator()(std::int64_t v) const { return checked(PyLong_FromLongLong(v)); }
        PyRef operator()(std::uint8_t v) const { return py_int(v); }
        PyRef operator()(double v) const { return py_float(v); }
        PyRef operator()(bool v) const { return PyRef::borrow(v ? Py_True : Py_False); }
        PyRef operator()(const std::string& v) const { return py_str(v); }
        PyRef operator()(const std::optional<std::string>& v) const {
            return v ? py_str(*v) : PyRef::borrow(Py_None);
        }
        PyRef operator()(const std::optional<double>& v) const {
            return v ? py_float(*v) : PyRef::borrow(Py_None);
        }
        PyRef operator()(const std::optional<VectorView>& v) const {
            return v ? (*this)(*v) : PyRef::borrow(Py_None);
        }
        PyRef operator()(const std::optional<MatrixView>& v) const {
            return v ? (*this)(*v) : PyRef::borrow(Py_None);
        }
        PyRef operator()(const std::optional<std::uint64_t>& v) const {
            return v ? (*this)(*v) : PyRef::borrow(Py_None);
        }
        PyRef operator()(const std::optional<std::uint16_t>& v) const {
            return v ? py_int(*v) : PyRef::borrow(Py_None);
        }
        PyRef operator()(const std::vector<std::uint64_t>& v) const { return py_uint_list(v); }
        PyRef operator()(const OptCallable& v) const {
            // Callable and object parameters hand back the very object that was passed in, or None
            // when none was given.
            return PyRef::borrow(v.object != nullptr ? v.object : Py_None);
        }
        PyRef operator()(const OptObject& v) const {
            return PyRef::borrow(v.object != nullptr ? v.object : Py_None);
        }
        // Byte vectors are copied into a new Python bytes object of the same length.
        PyRef operator()(const std::vector<std::uint8_t>& v) const {
            return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()),
                                                     static_cast<Py_ssize_t>(v.size())));
        }
    };
    // std::visit calls the overload for the active alternative; an alternative with no matching
    // overload would fail to compile.
    return std::visit(Visitor{}, value);
}

// {name: converted value} for every parameter of the table, read back through get<>().
template <const MethodSpec& Spec>
PyRef report(PyObject*, const Arguments& args) {
    // Walks the table's parameters in order and reads each one back with the C++ type that matches
    // its declared kind, so every conversion path in get<>() is exercised. The dictionary key is
    // the parameter name.
    PyRef dict = checked(PyDict_New());
    for (const Param& p : Spec.params) {
        PyRef item;
        switch (p.kind) {
            case Kind::Vector:
                item = to_python(args.get<VectorView>(p.name));
                break;
            case Kind::Matrix:
                item = to_python(args.get<MatrixView>(p.name));
                break;
            case Kind::U64:
                item = to_python(args.get<std::uint64_t>(p.name));
                break;
            case Kind::I64:
                item = to_python(args.get<std::int64_t>(p.name));
                break;
            case Kind::U8:
                item = to_python(args.get<std::uint8_t>(p.name));
                break;
            case Kind::F64:
                item = to_python(args.get<double>(p.name));
                break;
            case Kind::Bool:
                item = to_python(args.get<bool>(p.name));
                break;
            case Kind::Str:
                item = to_python(args.get<std::string>(p.name));
                break;
            case Kind::OptStr:
                item = to_python(args.get<std::optional<std::string>>(p.name));
                break;
            case Kind::OptF64:
                item = to_python(args.get<std::optional<double>>(p.name));
                break;
            case Kind::U64Sequence:
                item = to_python(args.get<std::vector<std::uint64_t>>(p.name));
                break;
        }
        // A failed insertion is turned into an error by check_status instead of being dropped.
        check_status(PyDict_SetItemString(dict.get(), p.name, item.get()));
    }
    return dict;
}

// A class-level method with a single string parameter, kind, and an empty doc string.
const MethodSpec kFail{"Probe", "fail", Receiver::Class, {param::str("kind")}, ""};

// Throws the failure named by `kind`, to check what each becomes in Python.
PyRef fail(PyObject*, const Arguments& args) {
    // Each kind takes a different failure path: the library's own error types, internal_error, a
    // standard exception, a thrown int, a get with the wrong type, a get with an unknown name, and
    // a null result with no Python error set. Any other kind returns None.
    const std::string& kind = args.get<std::string>("kind");
    if (kind == "value") throw kav::ValueError("bad value");
    if (kind == "io") throw kav::IoError("Failed to read from file nowhere: No such file");
    if (kind == "internal") kav::internal_error("Cannot aggregate empty grid list");
    if (kind == "std") throw std::out_of_range("vector::_M_range_check");
    if (kind == "unknown") throw 42;
    if (kind == "wrong_type") (void)args.get<double>("kind");
    if (kind == "wrong_name") (void)args.get<std::string>("other");
    if (kind == "silent_null") return PyRef();
    return PyRef::borrow(Py_None);
}

// Declared ahead because the method list in class_spec names make, and make needs the complete
// ProbePy to allocate it.
struct ProbePy;
const MethodSpec kMake{"Probe", "make", Receiver::Class, {}, ""};
PyRef make(PyObject*, const Arguments&);

// A Python object with only the standard header and no state of its own.
struct ProbePy {
    PyObject_HEAD

        static void
        dealloc(PyObject* self) noexcept {
        // The type is read before the object is freed because self is invalid afterwards; the
        // instance's reference to its type is released last.
        PyTypeObject* type = Py_TYPE(self);
        type->tp_free(self);
        Py_DECREF(type);
    }

    // Binds each real parameter table to report, so calling Probe.fit and the others returns the
    // converted arguments instead of running the library.
    static ClassSpec class_spec() {
        return {
            "_kav_binding_probe.Probe",
            sizeof(ProbePy),
            &ProbePy::dealloc,
            {},
            {
                method_def<kKavFit, report<kKavFit>>(),
                method_def<kKavLoad, report<kKavLoad>>(),
                method_def<kKavSave, report<kKavSave>>(),
                method_def<kKavCombinedFeatureImportance, report<kKavCombinedFeatureImportance>>(),
                method_def<kKavPartialDependenceFunction, report<kKavPartialDependenceFunction>>(),
                method_def<kKavIceCurves, report<kKavIceCurves>>(),
                method_def<kFail, fail>(),
                method_def<kMake, make>(),
            }};
    }
};

// An instance, so that the instance-method tables can be called too.
PyRef make(PyObject*, const Arguments&) { return allocate_instance<ProbePy>(); }

// Module definition with an empty doc, no methods table and m_size −1, so there is no per-module
// state.
PyModuleDef g_probe_def = {PyModuleDef_HEAD_INIT,
                           "_kav_binding_probe",
                           "",
                           -1,
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr};

}  // namespace
}  // namespace kav::python

PyMODINIT_FUNC PyInit__kav_binding_probe() {
    using namespace kav::python;
    // The body runs inside guard, and every CPython status is passed through checked or
    // check_status.
    return guard([] {
        PyRef module = checked(PyModule_Create(&g_probe_def));
        PyObject* probe = reinterpret_cast<PyObject*>(class_object<ProbePy>());
        // PyModule_AddObject steals a reference only on success, so an extra reference is taken
        // first and the class object keeps its own.
        Py_INCREF(probe);
        check_status(PyModule_AddObject(module.get(), "Probe", probe));
        // Exports InternalError so that Python tests can match what the "internal" failure kind
        // raises.
        PyObject* internal = internal_error_type();
        Py_INCREF(internal);
        check_status(PyModule_AddObject(module.get(), "InternalError", internal));
        return module;
    });
}
