// NumPy's C API for the modules that use it, whichever NumPy they are built
// against.  A module header defines PY_ARRAY_UNIQUE_SYMBOL (and
// NO_IMPORT_ARRAY in all sources but the one that imports the table) first.
//
// The sources use NumPy 2's spellings.  A build against NumPy 2 headers
// calls them on any NumPy from the declared oldest on (CMakeLists.txt sets
// NPY_TARGET_VERSION); a build against NumPy 1.x headers, as in a venv that
// holds the oldest supported NumPy, gets them here.
#pragma once

#include <numpy/arrayobject.h>

#if NPY_ABI_VERSION < 0x02000000
#define PyArray_ImportNumPyAPI() _import_array()
#define PyDataType_ELSIZE(descr) ((descr)->elsize)
#endif
