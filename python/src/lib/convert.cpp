/*
 * Converts each supplied Python argument to the Value kind its Param declares, dispatching on the
 * kind to a single-kind converter. A converter that fails sets a Python error and throws
 * PythonError. convert_argument catches it and re-raises a TypeError with the argument's name,
 * using the original as the cause. Integer kinds go through __index__, so floats are refused.
 * Flags take only Python or NumPy bools, and bin counts must lie in [2, 255] or a ValueError is
 * raised.
 */
#include "convert.hpp"

#include "common/errors.hpp"
#include "numpy_api.hpp"

namespace kav::python {
namespace {

[[noreturn]] void type_error(const std::string& message) { raise(PyExc_TypeError, message); }

// Re-raises the pending TypeError as "argument 'name': ..." caused by the original, the way
// `raise TypeError(...) from original` would; any other pending error stays as it is.
[[noreturn]] void name_argument_in_error(const Param& param) {
    // Errors other than TypeError, such as OverflowError or the bin count's ValueError, are
    // rethrown with the indicator untouched.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PythonError{};
    // Fetching clears the indicator, so the new TypeError can be built while the old one is held.
    PyRef cause = fetch_exception();
    const std::string message =
        std::string("argument '") + param.name + "': " + str_of(cause.get());
    PyRef text = py_str(message);
    PyRef error = checked(PyObject_CallOneArg(PyExc_TypeError, text.get()));
    // PyException_SetCause steals a reference, and cause.release() hands over the other one to
    // SetContext. Both links then point at the original error.
    Py_INCREF(cause.get());
    PyException_SetCause(error.get(), cause.get());  // steals; also suppresses the context
    PyException_SetContext(error.get(), cause.release());
    // The new error is set as the pending one before throwing, so the boundary reports it.
    restore_exception(std::move(error));
    throw PythonError{};
}

VectorView to_vector_view(PyObject* object) {
    if (auto view = vector_view(object)) return *view;
    type_error(describe_array_candidate(object) +
               " cannot be converted to a 1-dimensional float64 array");
}

MatrixView to_matrix_view(PyObject* object) {
    if (auto view = matrix_view(object)) return *view;
    type_error(describe_array_candidate(object) +
               " cannot be converted to a 2-dimensional float64 array");
}

std::optional<std::string> to_optional_str(PyObject* object) {
    // None is checked before the type test, so it never reaches the str error.
    if (object == Py_None) return std::nullopt;
    if (!PyUnicode_Check(object)) type_error("must be str or None, not " + type_name(object));
    return to_str(object);
}

std::optional<double> to_optional_f64(PyObject* object) {
    if (object == Py_None) return std::nullopt;
    return to_f64(object);
}

std::vector<std::uint8_t> to_bytes(PyObject* object) {
    if (!PyBytes_Check(object)) type_error("must be bytes, not " + type_name(object));
    // The bytes are copied, so the Value owns its data independently of the Python object.
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object));
    return std::vector<std::uint8_t>(data, data + PyBytes_GET_SIZE(object));
}

OptCallable to_optional_callable(PyObject* object) {
    if (object == Py_None) return {};
    if (!PyCallable_Check(object)) type_error("must be callable or None, not " + type_name(object));
    return {object};
}

// A bool is an int to Python, and a float with an integral value is easily mistaken for one;
// neither is taken as a bin count.
std::optional<std::uint16_t> to_optional_bins(const Param& param, PyObject* object) {
    if (object == Py_None) return std::nullopt;
    // Without this test, True would pass __index__ as 1. Example: 2.0 and True give the ValueError
    // below, 16 or a NumPy 16 is accepted, and 300 falls through.
    if (!PyBool_Check(object) && !is_numpy_bool(object) && !PyFloat_Check(object)) {
        // Integers and integer-like objects (NumPy integers); anything else falls through.
        if (PyRef index = PyRef::steal(PyNumber_Index(object))) {
            int overflow = 0;
            const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
            // A failure of the conversion itself propagates unchanged.
            if (value == -1 && PyErr_Occurred()) throw PythonError{};
            // Out-of-range values, including any overflow, fall through to the ValueError.
            if (overflow == 0 && value >= 2 && value <= 255)
                return static_cast<std::uint16_t>(value);
        } else {
            // An object without __index__ leaves a TypeError set; clearing it lets the ValueError
            // be the only report.
            PyErr_Clear();
        }
    }
    PyRef shown = checked(PyObject_Repr(object));
    // This is a ValueError, so convert_argument leaves it as it is. The message names the
    // parameter itself instead.
    raise(PyExc_ValueError, std::string(param.name) +
                                " must be an integer in [2, 255] or None, got " +
                                str_of(shown.get()));
}

Value convert(const Param& param, PyObject* object) {
    switch (param.kind) {
        case Kind::Vector:
            return to_vector_view(object);
        case Kind::Matrix:
            return to_matrix_view(object);
        case Kind::U64:
            return to_u64(object);
        case Kind::I64:
            return to_i64(object);
        case Kind::U8:
            return to_u8(object);
        case Kind::F64:
            return to_f64(object);
        case Kind::Bool:
            return to_bool(object);
        case Kind::Str:
            return to_str(object);
        case Kind::OptStr:
            return to_optional_str(object);
        case Kind::OptF64:
            return to_optional_f64(object);
        case Kind::U64Sequence:
            return to_u64_sequence(object);
        case Kind::Bytes:
            return to_bytes(object);
        case Kind::OptCallable:
            return to_optional_callable(object);
        case Kind::OptBins:
            return to_optional_bins(param, object);
        case Kind::OptVector:
            // None gives an empty optional; any other object must convert or fail like a plain
            // vector.
            if (object == Py_None) return std::optional<VectorView>{};
            return std::optional<VectorView>(to_vector_view(object));
        case Kind::OptMatrix:
            if (object == Py_None) return std::optional<MatrixView>{};
            return std::optional<MatrixView>(to_matrix_view(object));
        case Kind::OptU64:
            if (object == Py_None) return std::optional<std::uint64_t>{};
            return std::optional<std::uint64_t>(to_u64(object));
        case Kind::OptObject:
            // No conversion happens here: the object is kept as given, with None stored as null.
            return OptObject{object == Py_None ? nullptr : object};
    }
    // Reached only for a kind value outside the cases above.
    internal_error("unknown parameter kind");
}

}  // namespace

std::uint64_t to_u64(PyObject* object) {
    // __index__ accepts ints and integer-like objects (NumPy integers) but never floats.
    PyRef index = checked(PyNumber_Index(object));
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // -1 is also a valid result, so only a pending error marks failure. A negative int fails here
    // with OverflowError.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
    return static_cast<std::uint64_t>(value);
}

std::int64_t to_i64(PyObject* object) {
    PyRef index = checked(PyNumber_Index(object));
    const long long value = PyLong_AsLongLong(index.get());
    if (value == -1 && PyErr_Occurred()) throw PythonError{};
    return static_cast<std::int64_t>(value);
}

std::uint8_t to_u8(PyObject* object) {
    PyRef index = checked(PyNumber_Index(object));
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw PythonError{};
    // This raises the same OverflowError message that Python uses for a value that does not fit.
    if (overflow != 0 || value < 0 || value > 255)
        raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    return static_cast<std::uint8_t>(value);
}

double to_f64(PyObject* object) {
    // Exact floats skip the call. Other objects go through PyFloat_AsDouble, which also accepts
    // ints.
    if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
    const double value = PyFloat_AsDouble(object);
    // -1.0 can be a real value, so only a pending error marks failure.
    if (value == -1.0 && PyErr_Occurred()) throw PythonError{};
    return value;
}

bool to_bool(PyObject* object) {
    // Strict on purpose: 0, 1 or None passed for a flag are more likely mistakes than intent.
    if (object == Py_True) return true;
    if (object == Py_False) return false;
    if (is_numpy_bool(object)) {
        // A NumPy bool is read through its truth value, and an error from that is thrown.
        const int truth = PyObject_IsTrue(object);
        check_status(truth);
        return truth != 0;
    }
    type_error("must be bool, not " + type_name(object));
}

std::string to_str(PyObject* object) {
    if (!PyUnicode_Check(object)) type_error("must be str, not " + type_name(object));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
    // Encoding fails, for example on lone surrogates, with the error already set.
    if (utf8 == nullptr) throw PythonError{};
    // Using the returned size keeps any embedded NUL bytes in the string.
    return std::string(utf8, static_cast<std::size_t>(size));
}

std::vector<std::uint64_t> to_u64_sequence(PyObject* object) {
    // A str is a sequence of one-character strs; taking it as indices is never what was meant.
    if (PyUnicode_Check(object)) type_error("a str cannot be used as a sequence of integers");
    if (!PySequence_Check(object))
        type_error(std::string("'").append(type_name(object)).append("' object is not a sequence"));
    // A negative size means the object's length failed and an error is pending.
    const Py_ssize_t size = PySequence_Size(object);
    if (size < 0) throw PythonError{};
    std::vector<std::uint64_t> values;
    values.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyRef item = checked(PySequence_GetItem(object, i));
        // Each element must be integer-like. A failing element's TypeError is later prefixed with
        // the argument's name.
        values.push_back(to_u64(item.get()));
    }
    return values;
}

Value convert_argument(const Param& param, PyObject* object) {
    try {
        return convert(param, object);
    } catch (const PythonError&) {
        // This always throws, so the function never falls off its end.
        name_argument_in_error(param);
    }
}

const std::string& checked_path(const std::string& path, const char* name) {
    if (path.find('\0') != std::string::npos)
        throw kav::ValueError(std::string("argument '") + name + "': embedded null byte");
    return path;
}

}  // namespace kav::python
