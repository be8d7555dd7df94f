// Included first by every driver source file: driver code is freestanding, so the C library's
// allocation and I/O names are poisoned here and the build rules are checked.
#pragma once

#if defined(__cpp_exceptions) && !defined(VARSMM_HOST_BUILD)
#error "driver code is built without exceptions"
#endif
#if defined(__cpp_rtti) && !defined(VARSMM_HOST_BUILD)
#error "driver code is built without RTTI"
#endif

#pragma GCC poison malloc calloc realloc free printf fprintf sprintf snprintf puts fopen
#pragma GCC poison strcpy strcat strlen

// Targets that save a started driver and put it back between runs (the fuzz targets) gather the
// driver's writable globals in sections of their own, which their link collects into one range.
#if defined(VARSMM_STATE_SECTIONS)
#pragma clang section bss = ".varsmm.bss" data = ".varsmm.data"
#endif
