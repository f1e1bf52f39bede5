/* The configuration header of CPython 3.13 for 64-bit Windows, cut down to what the
   interpreter's public headers read, so that tessul's extension can be cross-compiled
   with mingw-w64 on a machine that has only another system's CPython headers.

   Only the cross build uses this file. A build on Windows uses the interpreter's own
   pyconfig.h (CPython's PC/pyconfig.h, installed beside Python.h), which is what any
   wheel for Windows must be compiled against.

   Every value here must match how python.org's CPython 3.13 for Windows x64 is built,
   since the extension shares the interpreter's structures: a 64-bit pointer, a 32-bit
   long and a 16-bit wchar_t (LLP64), the interpreter in python313.dll (so its functions
   and data are imported with __declspec(dllimport)), and the default build (the global
   interpreter lock on, no debug build). */
#ifndef Py_CONFIG_H
#define Py_CONFIG_H

#if !defined(_WIN64) || !defined(__GNUC__)
#error "this pyconfig.h is for mingw-w64 cross builds for 64-bit Windows only"
#endif

#define MS_WIN32
#define MS_WIN64
#define MS_WINDOWS
#define NT_THREADS
#define WITH_THREAD

/* The interpreter lives in python313.dll. */
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL

/* Sizes under LLP64. */
#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_FLOAT 4
#define SIZEOF_DOUBLE 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_UINTPTR_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_WCHAR_T 2
#define SIZEOF__BOOL 1
#define LONG_BIT 32
#define WORD_BIT 32

/* Py_ssize_t as the interpreter defines it. */
typedef long long Py_ssize_t;
#define HAVE_PY_SSIZE_T 1
#define PY_SSIZE_T_MAX 9223372036854775807LL

#define HAVE_WCHAR_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_SYS_STAT_H 1

#endif /* Py_CONFIG_H */
