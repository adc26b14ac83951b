// tagwire_compat.h: every interpreter-version-specific call of the module, in one place,
// and the one allowance newer Expat headers need.
//
// The module is written against CPython 3.9, where a few of the routines it relies on
// are internal ones. Later versions moved, renamed or hid them; each wrapper below picks
// the routine the running interpreter has, with one line on why.
#ifndef TAGWIRE_COMPAT_H
#define TAGWIRE_COMPAT_H

// Expat 2.8 and later mark XML_SetHashSalt and the 32-bit position and input-context queries
// deprecated. The module's attributes and the capsule expose exactly those entry points, so
// only the statements between these two macros may name them without a warning.
#define TAGWIRE_DEPRECATED_EXPAT_BEGIN \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wdeprecated-declarations\"")
#define TAGWIRE_DEPRECATED_EXPAT_END _Pragma("GCC diagnostic pop")

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <atomic>
#include <cstdint>

#if PY_VERSION_HEX >= 0x030D0000
// 3.13 moved these to internal headers but still exports them; their signatures are
// unchanged since 3.9, so declaring them here keeps the interpreter's own behaviour.
extern "C" {
PyAPI_FUNC(int) _PyArg_CheckPositional(const char *, Py_ssize_t, Py_ssize_t, Py_ssize_t);
PyAPI_FUNC(void) _PyArg_BadArgument(const char *, const char *, const char *, PyObject *);
PyAPI_FUNC(void) _PyTraceback_Add(const char *, const char *, int);
PyAPI_FUNC(int) _PyImport_SetModule(PyObject *, PyObject *);
// Only its address is used: Expat reads the first 16 bytes as its hash salt.
PyAPI_DATA(unsigned char) _Py_HashSecret[];
}
#endif

namespace tagwire::compat {

// The object member that reads a null field as None: only the legacy member header has it
// (3.12's public Py_T_OBJECT_EX raises AttributeError instead).
inline constexpr int member_object = T_OBJECT;
inline constexpr int member_readonly = READONLY;

// The type flag that lets a match statement's mapping patterns take an object (3.10+);
// registering a static type with collections.abc.Mapping does not set it.
#ifdef Py_TPFLAGS_MAPPING
inline constexpr unsigned long mapping_type_flag = Py_TPFLAGS_MAPPING;
#else
inline constexpr unsigned long mapping_type_flag = 0;
#endif

// The interpreter's per-process hash secret; Expat salts its tables with it.
inline const void *hash_secret() noexcept { return &_Py_HashSecret; }

// Positional-count check with the interpreter's own wording.
inline bool check_positional(const char *name, Py_ssize_t nargs, Py_ssize_t min,
                             Py_ssize_t max) noexcept {
    return _PyArg_CheckPositional(name, nargs, min, max) != 0;
}

// "f() argument must be T, not U" with the interpreter's own wording.
inline void bad_argument(const char *fname, const char *displayname, const char *expected,
                         PyObject *arg) noexcept {
    _PyArg_BadArgument(fname, displayname, expected, arg);
}

inline int long_as_int(PyObject *obj) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyLong_AsInt(obj);  // the public successor of _PyLong_AsInt
#else
    return _PyLong_AsInt(obj);
#endif
}

// Looks up obj.name: 1 with a new reference in *result; a missing attribute is 0 with
// *result null and no error set; -1 with the error set.
inline int lookup_attribute(PyObject *obj, PyObject *name, PyObject **result) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, result);  // public since 3.13
#else
    return _PyObject_LookupAttr(obj, name, result);
#endif
}

// A dictionary with room for n items: attribute dictionaries are sized once. The routine is
// private but exported, with the same signature, on every supported version.
inline PyObject *new_presized_dict(Py_ssize_t n) noexcept { return _PyDict_NewPresized(n); }

// Versions of the intern dictionaries, which tell the name cache and the end events whether
// a name's earlier answer still stands: read one before the lookup whose answer it is to
// vouch for, and compare it with one read later; equal, no value of a key that the
// dictionary held at the first reading has changed since. Up to 3.13 that is the
// dictionary's own version tag (deprecated for extensions in 3.12, still kept up to date on
// every change through 3.13). 3.14 removed the tag, so there a dictionary watcher (3.12+)
// counts the changes of every dictionary the module watches, all in one counter: a change
// in one parser's dictionary makes the others look theirs up again, which costs a lookup,
// never a wrong answer. A key added counts for nothing, as it changes no existing key's
// value; nor does a watched dictionary that goes away, which no parser holds any longer.
//
// The counter is atomic, and so are the watcher's registration and its id. In the
// free-threaded build the watcher hears of a change under the dictionary's lock, before the
// change is made; DictLock holds that lock around a version's reading and its lookup, so
// that the two see the dictionary both before or both after any change.
#if PY_VERSION_HEX >= 0x030E0000
inline std::atomic<uint64_t> watched_dict_changes{0};
inline std::atomic<int> dict_watcher{-1};
// Watchers belong to one interpreter: a subinterpreter's parsers go without versions.
inline std::atomic<PyInterpreterState *> dict_watcher_interpreter{nullptr};

inline int count_dict_change(PyDict_WatchEvent event, PyObject *, PyObject *, PyObject *) noexcept {
    if (event != PyDict_EVENT_ADDED && event != PyDict_EVENT_DEALLOCATED)
        watched_dict_changes.fetch_add(1, std::memory_order_seq_cst);
    return 0;
}
#endif

// At module initialisation: the watcher, where the interpreter needs one and has a free
// slot for it (without one, names are looked up every time). Never fails.
inline void start_dict_versions() noexcept {
#if PY_VERSION_HEX >= 0x030E0000
    if (dict_watcher.load() >= 0)
        return;  // a second initialisation of the module
    const int id = PyDict_AddWatcher(count_dict_change);
    if (id < 0) {
        PyErr_Clear();
        return;
    }
    dict_watcher_interpreter.store(PyInterpreterState_Get());
    dict_watcher.store(id);
#endif
}

// Makes dict's changes count; whether dict_version may be asked for its versions from now
// on (false: never). Never fails.
inline bool watch_dict(PyObject *dict) noexcept {
#if PY_VERSION_HEX >= 0x030E0000
    const int id = dict_watcher.load();
    if (id < 0 || dict_watcher_interpreter.load() != PyInterpreterState_Get())
        return false;
    if (PyDict_Watch(id, dict) < 0) {
        PyErr_Clear();
        return false;
    }
#else
    (void)dict;
#endif
    return true;
}

// The version of a dictionary that watch_dict accepted; false when the interpreter has none
// to offer for it.
inline bool dict_version(PyObject *dict, uint64_t *version) noexcept {
#if PY_VERSION_HEX < 0x030E0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    *version = reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
#if PY_VERSION_HEX >= 0x030D0000
    // 3.13 stores an attribute in its object's inline values without a new version for the
    // object's __dict__ (seen on 3.13.0), whose table is then split from its keys.
    if (reinterpret_cast<PyDictObject *>(dict)->ma_values != nullptr)
        return false;
#endif
    return true;
#else
    (void)dict;
    *version = watched_dict_changes.load(std::memory_order_acquire);
    return true;
#endif
}

// See above: a dictionary's lock in the free-threaded build, nothing in the others.
class DictLock {
public:
#ifdef Py_GIL_DISABLED
    explicit DictLock(PyObject *dict) noexcept { PyCriticalSection_Begin(&section_, dict); }
    ~DictLock() { PyCriticalSection_End(&section_); }
#else
    explicit DictLock(PyObject *) noexcept {}
#endif
    DictLock(const DictLock &) = delete;
    DictLock &operator=(const DictLock &) = delete;

private:
#ifdef Py_GIL_DISABLED
    PyCriticalSection section_;
#endif
};

// Whether depth more nested levels of native recursion still fit under the recursion
// limit that sys.setrecursionlimit sets. Up to 3.11 Py_EnterRecursiveCall counts against
// that limit itself; from 3.12 it guards only the native stack, with a fixed limit of its
// own, so the remaining Python depth is checked here to keep the same behaviour.
inline bool within_recursion_limit(int depth) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return depth <= PyThreadState_Get()->py_recursion_remaining;
#else
    (void)depth;
    return true;
#endif
}

// Strings are always in their indexable form from 3.12 on.
inline int unicode_ready(PyObject *s) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    (void)s;
    return 0;
#else
    return PyUnicode_READY(s);
#endif
}

// The pending exception as one object with its traceback, cleared from the indicator; null
// when none is pending. 3.12 replaced the (type, value, traceback) triple by the object.
inline PyObject *take_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr)
        return nullptr;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr)
        PyException_SetTraceback(value, traceback);
    Py_DECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

// Raises exc (taken over; null raises nothing) as it was when take_exception took it.
inline void restore_exception(PyObject *exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    if (exc == nullptr)
        return;
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(exc));
    Py_INCREF(type);
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}

// Registers module in sys.modules under name, replacing what was there.
inline int import_set_module(PyObject *name, PyObject *module) noexcept {
    return _PyImport_SetModule(name, module);
}

// Adds a synthetic frame (function name, file, line) to the pending exception's traceback.
inline void traceback_add(const char *funcname, const char *filename, int lineno) noexcept {
    _PyTraceback_Add(funcname, filename, lineno);
}

// ---------------------------------------------------------------------------------------
// Free-threaded interpreters (3.13t and later)

// Tells a free-threaded interpreter that the module needs no GIL, so importing it leaves the
// GIL off; 0, or -1 with the error set. A module made by single-phase initialisation says so
// with this call (the Py_mod_gil slot is multi-phase initialisation's).
inline int declare_no_gil(PyObject *module) noexcept {
#ifdef Py_GIL_DISABLED
    return PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED);
#else
    (void)module;
    return 0;
#endif
}

// Whether the thread's innermost critical section already holds op's lock. 3.13 takes such a
// lock a second time the slow way: it suspends the section that holds it, parks the thread
// and locks again; a handler that reads its own parser meets that on every call. 3.14 skips
// the second lock itself. The bits (the mutex's 1: locked; the tag's 1: suspended, 2: two
// objects) are 3.13's; an unlocked mutex answers without a look at the thread.
inline bool holds_critical_section(PyObject *op) noexcept {
#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX < 0x030E0000
    if ((_Py_atomic_load_uint8_relaxed(&op->ob_mutex._bits) & 1) == 0)
        return false;
    const uintptr_t tag = PyThreadState_Get()->critical_section;
    if (tag == 0 || (tag & 1) != 0)
        return false;
    const auto *section = reinterpret_cast<const PyCriticalSection *>(tag & ~uintptr_t{3});
    if (section->_cs_mutex == &op->ob_mutex)
        return true;
    return (tag & 2) != 0 &&
           reinterpret_cast<const PyCriticalSection2 *>(section)->_cs_mutex2 == &op->ob_mutex;
#else
    (void)op;
    return false;
#endif
}

// Whether the only reference to op is the caller's, so that op may be changed in place. A
// free-threaded interpreter counts references from other threads apart; an object another
// thread made may be reached from there without a count of its own, so it never qualifies.
inline bool is_uniquely_referenced(PyObject *op) noexcept {
#if PY_VERSION_HEX >= 0x030E0000
    return PyUnstable_Object_IsUniquelyReferenced(op) != 0;
#elif defined(Py_GIL_DISABLED)
    return _Py_IsOwnedByCurrentThread(op) && Py_REFCNT(op) == 1;
#else
    return Py_REFCNT(op) == 1;
#endif
}

// The value for key in dict as a new reference; null with no error when absent, or with the
// error set. 3.13 added the form that takes the reference inside the dictionary's own
// lookup, so that another thread cannot drop the value in between.
inline PyObject *dict_get_ref(PyObject *dict, PyObject *key) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *value;
    PyDict_GetItemRef(dict, key, &value);
    return value;
#else
    PyObject *value = PyDict_GetItemWithError(dict, key);
    Py_XINCREF(value);
    return value;
#endif
}

// dict[key] as a new reference, inserting value there first when absent, in one step as far
// as other threads can tell; null with the error set.
inline PyObject *dict_setdefault_ref(PyObject *dict, PyObject *key, PyObject *value) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *result;
    PyDict_SetDefaultRef(dict, key, value, &result);
    return result;
#else
    PyObject *result = PyDict_SetDefault(dict, key, value);
    Py_XINCREF(result);
    return result;
#endif
}

// Unpacks ParserCreate's (encoding, namespace_separator, intern) into out (borrowed; absent
// ones stay null). Returns false with the interpreter's own TypeError for bad counts or keywords.
inline bool unpack_parser_create(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                                 PyObject *out[3]) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    // 3.13 hid the fast-call keyword unpacker; its public tuple-and-dict form makes the same
    // checks with the same wording, except for an unknown keyword, which is reported here
    // as the unpacker does once every other check has passed.
    static const char *const keywords[] = {"encoding", "namespace_separator", "intern", nullptr};
    PyObject *tuple = PyTuple_New(nargs);
    if (tuple == nullptr)
        return false;
    for (Py_ssize_t i = 0; i < nargs; i++) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple, i, args[i]);
    }
    PyObject *kwargs = nullptr;
    PyObject *unknown = nullptr;
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (nkw > 0) {
        kwargs = PyDict_New();
        for (Py_ssize_t i = 0; kwargs != nullptr && i < nkw; i++) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, i);
            bool known = false;
            for (const char *const *k = keywords; *k != nullptr; k++)
                known = known || PyUnicode_CompareWithASCIIString(key, *k) == 0;
            if (!known) {
                if (unknown == nullptr)
                    unknown = key;
            } else if (PyDict_SetItem(kwargs, key, args[nargs + i]) < 0) {
                Py_CLEAR(kwargs);
            }
        }
        if (kwargs == nullptr) {
            Py_DECREF(tuple);
            return false;
        }
    }
    out[0] = out[1] = out[2] = nullptr;
    int ok = PyArg_ParseTupleAndKeywords(tuple, kwargs, "|OOO:ParserCreate",
                                         const_cast<char **>(keywords), &out[0], &out[1],
                                         &out[2]);
    if (ok && unknown != nullptr) {
        PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for ParserCreate()",
                     unknown);
        ok = 0;
    }
    // The values stay alive through the caller's argument array.
    Py_XDECREF(kwargs);
    Py_DECREF(tuple);
    return ok != 0;
#else
    static const char *const keywords[] = {"encoding", "namespace_separator", "intern", nullptr};
    static _PyArg_Parser parser = {.keywords = keywords, .fname = "ParserCreate"};
    PyObject *argsbuf[3] = {nullptr, nullptr, nullptr};
    PyObject *const *got =
        _PyArg_UnpackKeywords(args, nargs, static_cast<PyObject *>(nullptr), kwnames, &parser, 0, 3, 0, argsbuf);
    if (got == nullptr)
        return false;
    // Without keywords the unpacker hands back the caller's array of nargs items.
    const Py_ssize_t valid = got == args ? nargs : 3;
    for (Py_ssize_t i = 0; i < 3; i++)
        out[i] = i < valid ? got[i] : nullptr;
    return true;
#endif
}

}  // namespace tagwire::compat

#endif  // TAGWIRE_COMPAT_H
