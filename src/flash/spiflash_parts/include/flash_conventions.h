/*
 * Conventions every flash library follows: region type, progress callback and bounded reason
 * text. Header-only so that the libraries share them without a link dependency.
 */
#ifndef FLASH_CONVENTIONS_H
#define FLASH_CONVENTIONS_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Block-protection region type; passed and stored as a plain unsigned integer. */
typedef uint32_t bp_region_type;
#define BP_REGION_UPPER_HALF 0u
#define BP_REGION_LOWER_HALF 1u
#define BP_REGION_FULL 2u
#define BP_REGION_NONE 3u

/* The flash descriptor of an FPGA flash; its layout belongs to the firmware-upgrade engine and
 * each library's view of it. */
typedef struct fpga_block fpga_block_t;

/* Progress: callback(context, type, done, total); done == total marks the phase complete. */
typedef void (*swd_flash_progress_cb)(void *context, uint32_t type, uint32_t done, uint32_t total);
enum swd_flash_progress_type { PROGRAM = 0, ERASE = 1, FLASH_READ = 2 };

/* One line of reason into a caller buffer: never more than size bytes, always terminated when
 * size > 0; a NULL buffer or size 0 gets nothing. Returns the length the full text would take. */
#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
static inline int swd_flash_reason(char *buf, size_t size, const char *fmt, ...) {
    va_list ap;
    int n;
    char dummy[1];
    va_start(ap, fmt);
    if (buf == NULL || size == 0)
        n = vsnprintf(dummy, 0, fmt, ap);
    else
        n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

/* Calls the callback only when there is one; the descriptor's pointer may be NULL at any time. */
static inline void swd_flash_progress(swd_flash_progress_cb cb, void *context, uint32_t type, uint32_t done,
                                      uint32_t total) {
    if (cb != NULL)
        cb(context, type, done, total);
}

#ifdef __cplusplus
}
#endif

#endif
