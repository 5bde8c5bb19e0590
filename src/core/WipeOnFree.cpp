// Memory given back to the allocator is zeroed first, in every library of the process.
// Secrets pass through buffers the program cannot reach (the text fields' own copies, the
// QML engine's strings, the clipboard's data); once their owners let go of them, nothing of
// them stays in the heap for a later reader of the process memory (a core dump, a debugger,
// a swap file). Linked into the executables only; the sanitizers bring allocators of their own.
#include <cstddef>
#include <cstring>
#include <malloc.h>

#if defined(__GLIBC__)
extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* ptr);
void* __libc_realloc(void* ptr, size_t size);

void free(void* ptr)
{
    if (ptr)
        explicit_bzero(ptr, malloc_usable_size(ptr));
    __libc_free(ptr);
}

void* realloc(void* ptr, size_t size)
{
    if (!ptr)
        return __libc_malloc(size);
    if (size == 0) {
        free(ptr);
        return nullptr;
    }
    const size_t held = malloc_usable_size(ptr);
    // Shrinking in place would hand the tail back unwiped: the block stays as it is.
    if (size <= held)
        return ptr;
    // Growing may move the block, and the allocator would free the old one itself.
    void* moved = __libc_malloc(size);
    if (!moved)
        return nullptr;
    std::memcpy(moved, ptr, held);
    free(ptr);
    return moved;
}
}
#endif
