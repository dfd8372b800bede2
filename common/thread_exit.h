// The last line every worker writes.
#pragma once

#include <pthread.h>
#include <stdio.h>

#include <type_traits>

// pthread_t is an integer on Linux and a pointer on FreeBSD; print it as what
// it is.
template <typename Id>
void write_exit_line(FILE *out, const char *name, Id id)
{
    if constexpr (std::is_pointer_v<Id>)
        fprintf(out, "DEBUG(%s) Exit thread %p\n", name, static_cast<const void *>(id));
    else
        fprintf(out, "DEBUG(%s) Exit thread %ld\n", name, static_cast<long>(id));
}

inline void log_thread_exit(const char *name)
{
    write_exit_line(stderr, name, pthread_self());
}
