/* Log hooks a host may assign (C and C++). The library never changes them. */
#ifndef QX_SDK_LOG_HOOKS_H
#define QX_SDK_LOG_HOOKS_H

#include <stdarg.h>

#ifndef QX_EXPORT
#define QX_EXPORT __attribute__((visibility("default")))
#endif

/* Errors of the host-side processing engine: (level, printf-style format, arguments).
   By default a function that does nothing. */
typedef void (*tRKLogFunction)(int level, const char* format, ...);
extern QX_EXPORT tRKLogFunction RKLogCorvane;

/* The debug log of the image-file code: (printf-style format, arguments). By default it
   writes "File.log" in the image library's log folder. */
typedef void (*tVFileLogFunction)(const char* format, va_list arguments);
extern QX_EXPORT tVFileLogFunction vFileLogW;

#endif /* QX_SDK_LOG_HOOKS_H */
