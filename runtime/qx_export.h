#pragma once

// Marks what the shared library exports; everything else is built hidden.
#ifndef QX_EXPORT
#define QX_EXPORT __attribute__((visibility("default")))
#endif
