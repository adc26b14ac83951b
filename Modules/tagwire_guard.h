// tagwire_guard.h: how the module's objects stay sound when several threads use one of them:
// the per-object lock every entry point takes, and the claim that keeps a call which runs
// Python code halfway through from being interleaved with another thread's.
//
// How an object takes them (the records iterator or any new type):
//
//   1. Every entry point, that is every function the interpreter calls on the object (a
//      method, a getter or setter, a mapping, sequence, comparison or iterator slot, repr),
//      holds a Guard on the object whose state it reads or writes, from its first statement
//      to its end. Wrap the function where its table names it: guarded<Guard, fn> (or
//      guarded<ParserGuard, fn> for a parser), e.g.
//          .tp_iternext = guarded<Guard, records_next>,
//          {"close", as_cfunction(guarded<Guard, records_close>), METH_NOARGS, close__doc__},
//      and write the Guard out inside the function only where it locks another object than
//      the one called: read_events()'s iterator locks its EventParser, a comparison of two
//      mappings both (Guard(a, b)). Functions called only from guarded ones take none, nor
//      do tp_dealloc, tp_traverse, tp_clear and tp_finalize: no other thread reaches the
//      object then (a sub-parser's dealloc locks its root, whose Expat state it frees).
//   2. Objects that share state share one lock: a parser and every sub-parser made from it
//      share their root creator's, since Expat lets them share document type state and
//      allocation accounting (ParserGuard). An object that is never handed to Python code
//      (an EventParser's parser, iterparse's EventParser) is covered by its owner's Guard.
//   3. The interpreter gives the lock up whenever the thread blocks or waits for another
//      lock, which Python code (a handler, read(), a key's __eq__, a finaliser) may do at
//      any time. So the object's fields are consistent at every point where Python code can
//      run, as they must be anyway for a handler that re-enters the object; and a call that
//      must not be interleaved with another thread's while it runs Python code (feeding
//      Expat, delivering buffered text, reading a source) enters a re-entry guard that
//      refuses the other thread with RuntimeError "... while another call is using ...":
//      FeedingGuard with the parsers' ThreadClaim, iterparse's reading flag.
//
// With a GIL both compile to plain code: the Guard to nothing (the GIL is the lock, given up
// at the same points), the claim to plain loads and stores.
#ifndef TAGWIRE_GUARD_H
#define TAGWIRE_GUARD_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#ifdef Py_GIL_DISABLED
#include <atomic>
#endif

#include "tagwire_compat.h"

namespace tagwire {

// The critical section of one object, or of two taken together (the same one twice is one).
class Guard {
public:
    explicit Guard(PyObject *op) noexcept {
#ifdef Py_GIL_DISABLED
        if (!compat::holds_critical_section(op)) {
            PyCriticalSection_Begin(&one_, op);
            kind_ = Kind::one;
        }
#else
        (void)op;
#endif
    }
    Guard(PyObject *a, PyObject *b) noexcept {
#ifdef Py_GIL_DISABLED
        PyCriticalSection2_Begin(&two_, a, b);
        kind_ = Kind::two;
#else
        (void)a;
        (void)b;
#endif
    }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
    ~Guard() {
#ifdef Py_GIL_DISABLED
        if (kind_ == Kind::one)
            PyCriticalSection_End(&one_);
        else if (kind_ == Kind::two)
            PyCriticalSection2_End(&two_);
#endif
    }

private:
#ifdef Py_GIL_DISABLED
    enum class Kind : unsigned char { none, one, two };
    union {
        PyCriticalSection one_;
        PyCriticalSection2 two_;
    };
    Kind kind_ = Kind::none;
#endif
};

// The entry point Entry with Lock (a Guard, or a type made from one) held on its first
// argument, as a function of Entry's own type for the type's tables.
template <typename Lock, auto Entry>
struct Guarded;
template <typename Lock, typename R, typename... Args, R (*Entry)(PyObject *, Args...) noexcept>
struct Guarded<Lock, Entry> {
    static R call(PyObject *self, Args... args) noexcept {
        Lock lock(self);
        return Entry(self, args...);
    }
};
template <typename Lock, auto Entry>
inline constexpr auto guarded = &Guarded<Lock, Entry>::call;

// Which thread is inside a call that runs Python code halfway through and must not be
// interleaved with another thread's: none, or one, which may nest calls of its own (a
// handler that feeds a sub-parser). Kept beside the state it protects, under the same lock;
// taken with an atomic exchange all the same, so that no two threads can ever both hold it.
class ThreadClaim {
public:
    void clear() noexcept {
        store(0);
        depth_ = 0;
    }
    /// Enters the claim (again, one level deeper, for the thread that holds it): false while
    /// another thread holds it.
    bool enter() noexcept {
        const uintptr_t me = current_thread();
        if (load() == me) {
            depth_++;
            return true;
        }
        if (!exchange_free(me))
            return false;
        depth_ = 1;
        return true;
    }
    /// Leaves one level entered by this thread.
    void leave() noexcept {
        if (--depth_ == 0)
            store(0);
    }

private:
    static uintptr_t current_thread() noexcept {
        return reinterpret_cast<uintptr_t>(PyThreadState_Get());
    }
#ifdef Py_GIL_DISABLED
    // The record is plain memory that the interpreter's allocator hands out, so the owner is
    // a plain word, reached atomically.
    uintptr_t load() noexcept {
        return std::atomic_ref<uintptr_t>(owner_).load(std::memory_order_relaxed);
    }
    void store(uintptr_t v) noexcept {
        std::atomic_ref<uintptr_t>(owner_).store(v, std::memory_order_release);
    }
    bool exchange_free(uintptr_t me) noexcept {
        uintptr_t free = 0;
        return std::atomic_ref<uintptr_t>(owner_).compare_exchange_strong(
            free, me, std::memory_order_acquire, std::memory_order_relaxed);
    }
#else
    uintptr_t load() const noexcept { return owner_; }
    void store(uintptr_t v) noexcept { owner_ = v; }
    bool exchange_free(uintptr_t me) noexcept {
        if (owner_ != 0)
            return false;
        owner_ = me;
        return true;
    }
#endif
    alignas(sizeof(uintptr_t)) uintptr_t owner_;
    int depth_;  // touched only by the thread that holds the claim
};

}  // namespace tagwire

#endif  // TAGWIRE_GUARD_H
