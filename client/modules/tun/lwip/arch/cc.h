/* Compiler and platform glue for lwIP on Linux x86-64. */
#ifndef QIX_LWIP_ARCH_CC_H
#define QIX_LWIP_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>

#define LWIP_TIMEVAL_PRIVATE 0
#define LWIP_ERRNO_STDINCLUDE 1
#include <endian.h> /* BYTE_ORDER and LITTLE_ENDIAN from the C library */

#ifdef __cplusplus
extern "C" {
#endif
void qix_lwip_assert(const char *msg, const char *file, int line);
#ifdef __cplusplus
}
#endif

#define LWIP_PLATFORM_DIAG(x) do { } while (0)
#define LWIP_PLATFORM_ASSERT(x) qix_lwip_assert((x), __FILE__, __LINE__)

#endif
