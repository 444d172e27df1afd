// Marks what the shared library exports; everything else stays inside it.
#pragma once

#if defined(KAVEN_STATIC)
#define KAVEN_API
#else
#define KAVEN_API __attribute__((visibility("default")))
#endif
