/* Guard bytes around NumPy's array data, and BLAS argument errors made fatal,
 * for the fuzzer.
 *
 * The SuiteSparse libraries are not instrumented, so AddressSanitizer does not
 * see them write past an array that morlax gave them (a work array one entry
 * short, say). This NumPy memory handler puts a known pattern before and
 * after every array's data and checks it when the data is freed or
 * reallocated: a changed byte aborts the process with the array's size and
 * the stack of the free, which the fuzzer reports as a crash.
 *
 *   import _fuzz_guard; _fuzz_guard.install()   arrays made from now on
 *
 * The BLAS reports an invalid argument (a zero leading dimension, say) through
 * xerbla_, which prints a line and lets the caller go on with whatever the
 * output held. Loaded into the global scope before the libraries (RTLD_GLOBAL),
 * this file's xerbla_ takes its place and aborts:
 * morlax must never hand the libraries what makes their BLAS calls invalid.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_22_API_VERSION
#include <numpy/arrayobject.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The head keeps the data as aligned as malloc's; it holds the size. */
enum { HEAD = 32, TAIL = 32, PATTERN = 0xA5 };

/* From the sanitizer's runtime when it is preloaded. */
void __sanitizer_print_stack_trace(void) __attribute__((weak));

static void *wrap(unsigned char *block, size_t size) {
    if (!block) return NULL;
    memcpy(block, &size, sizeof size);
    memset(block + sizeof size, PATTERN, HEAD - sizeof size);
    memset(block + HEAD + size, PATTERN, TAIL);
    return block + HEAD;
}

static unsigned char *checked(void *data, const char *when) {
    unsigned char *block = (unsigned char *)data - HEAD;
    size_t size;
    memcpy(&size, block, sizeof size);
    const char *where = NULL;
    for (size_t i = sizeof size; i < HEAD && !where; ++i)
        if (block[i] != PATTERN) where = "before";
    for (size_t i = 0; i < TAIL && !where; ++i)
        if (block[HEAD + size + i] != PATTERN) where = "past";
    if (where) {
        fprintf(stderr, "==fuzz guard== a write %s the data of a NumPy array of %zu bytes at %p, found on %s\n",
                where, size, data, when);
        if (__sanitizer_print_stack_trace) __sanitizer_print_stack_trace();
        fflush(stderr);
        abort();
    }
    return block;
}

void xerbla_(const char *routine, const int *position, int length) {
    fprintf(stderr, "==fuzz guard== the BLAS was called with an invalid argument %d: %.*s\n", *position, length,
            routine);
    if (__sanitizer_print_stack_trace) __sanitizer_print_stack_trace();
    fflush(stderr);
    abort();
}

static int sum_overflows(size_t a, size_t *out) {
    if (a > SIZE_MAX - HEAD - TAIL) return 1;
    *out = a + HEAD + TAIL;
    return 0;
}

static void *guard_malloc(void *ctx, size_t size) {
    (void)ctx;
    size_t total;
    return sum_overflows(size, &total) ? NULL : wrap(malloc(total), size);
}

static void *guard_calloc(void *ctx, size_t count, size_t elsize) {
    (void)ctx;
    size_t size, total;
    if (elsize && count > SIZE_MAX / elsize) return NULL;
    size = count * elsize;
    return sum_overflows(size, &total) ? NULL : wrap(calloc(1, total), size);
}

static void *guard_realloc(void *ctx, void *data, size_t size) {
    size_t total;
    if (!data) return guard_malloc(ctx, size);
    if (sum_overflows(size, &total)) return NULL;
    unsigned char *block = checked(data, "realloc");
    unsigned char *moved = realloc(block, total);
    return moved ? wrap(moved, size) : NULL;
}

static void guard_free(void *ctx, void *data, size_t size) {
    (void)ctx;
    (void)size;
    if (data) free(checked(data, "free"));
}

static PyDataMem_Handler handler = {
    "morlax_fuzz_guard",
    1,
    {NULL, guard_malloc, guard_calloc, guard_realloc, guard_free},
};

static PyObject *install(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
    PyObject *capsule = PyCapsule_New(&handler, "mem_handler", NULL);
    if (!capsule) return NULL;
    PyObject *old = PyDataMem_SetHandler(capsule);
    Py_DECREF(capsule);
    if (!old) return NULL;
    Py_DECREF(old);
    Py_RETURN_NONE;
}

static PyMethodDef methods[] = {
    {"install", install, METH_NOARGS, "Give every NumPy array made from now on guard bytes."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "_fuzz_guard", NULL, -1, methods,
                                    NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit__fuzz_guard(void) {
    import_array();
    return PyModule_Create(&module);
}
