// The NumPy C API for every file of the module. The table of functions is
// read from NumPy's capsule once, by module initialisation (import_array);
// one shared symbol serves all files. Built against NumPy 2 headers with the
// default (older) target API, so one build runs under NumPy 1.x and 2.x.
#pragma once

#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL vexal_py_ARRAY_API
#ifndef VEXAL_PY_IMPORT_ARRAY
#define NO_IMPORT_ARRAY
#endif
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>
