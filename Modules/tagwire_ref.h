// tagwire_ref.h: the owner of one Python reference, and guards of the same shape.
#ifndef TAGWIRE_REF_H
#define TAGWIRE_REF_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tagwire {

// Move-only owner of one strong reference (or none).
class OwnedRef {
public:
    OwnedRef() noexcept = default;
    OwnedRef(OwnedRef &&other) noexcept : ptr_(other.release()) {}
    OwnedRef &operator=(OwnedRef &&other) noexcept {
        reset(other.release());
        return *this;
    }
    OwnedRef(const OwnedRef &) = delete;
    OwnedRef &operator=(const OwnedRef &) = delete;
    ~OwnedRef() { reset(); }

    static OwnedRef steal(PyObject *p) noexcept { return OwnedRef(p); }
    static OwnedRef borrow(PyObject *p) noexcept {
        Py_XINCREF(p);
        return OwnedRef(p);
    }

    PyObject *get() const noexcept { return ptr_; }
    PyObject *release() noexcept {
        PyObject *p = ptr_;
        ptr_ = nullptr;
        return p;
    }
    // Install first, drop second: the old object's finaliser may read this owner.
    void reset(PyObject *p = nullptr) noexcept {
        PyObject *old = ptr_;
        ptr_ = p;
        Py_XDECREF(old);
    }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

private:
    explicit OwnedRef(PyObject *p) noexcept : ptr_(p) {}
    PyObject *ptr_ = nullptr;
};

// Releases a buffer view taken with PyObject_GetBuffer.
class BufferView {
public:
    BufferView() noexcept { view_.obj = nullptr; }
    BufferView(const BufferView &) = delete;
    BufferView &operator=(const BufferView &) = delete;
    ~BufferView() {
        if (view_.obj != nullptr)
            PyBuffer_Release(&view_);
    }
    // 0 on success, -1 with the error set.
    int acquire(PyObject *obj) noexcept { return PyObject_GetBuffer(obj, &view_, PyBUF_SIMPLE); }
    const char *data() const noexcept { return static_cast<const char *>(view_.buf); }
    Py_ssize_t size() const noexcept { return view_.len; }

private:
    Py_buffer view_;
};

// One level of the interpreter's recursion guard; entered() is false once the limit is hit.
class RecursionGuard {
public:
    explicit RecursionGuard(const char *where) noexcept
        : entered_(Py_EnterRecursiveCall(where) == 0) {}
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
    ~RecursionGuard() {
        if (entered_)
            Py_LeaveRecursiveCall();
    }
    bool entered() const noexcept { return entered_; }

private:
    bool entered_;
};

}  // namespace tagwire

#endif  // TAGWIRE_REF_H
