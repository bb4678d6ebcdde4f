// The allocation calls every library of the storage family goes through, so
// that another allocator can be put in. The sizes given to fsu_free and
// fsu_realloc are those the block was allocated with; the heap versions
// ignore them. Failures answer null with errno ENOMEM.
#pragma once

#include <cstddef>

void *fsu_malloc(size_t size);
void *fsu_calloc(size_t size); // zero-filled
void *fsu_valloc(size_t size); // page-aligned
void *fsu_realloc(void *pointer, size_t old_size, size_t new_size);
void fsu_free(void *pointer, size_t size);
char *fsu_strdup(const char *string); // null for a null string
void fsu_free_string(char *string);

// A large buffer (copy buffers, a cache's data area): zero-filled, populated
// at once, on a huge-page boundary and backed by huge pages where the system
// offers them, so that copies and direct transfers through it do not pay for
// thousands of small pages. `size` is rounded up to whole pages; freed with
// fsu_unmap_buffer and the same size.
void *fsu_map_buffer(size_t size);
void fsu_unmap_buffer(void *pointer, size_t size);

// Prints the formatted message on standard output and aborts the process.
[[noreturn]] void fsu_fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));
