// What every worker body needs from the record it shares with the others.
#pragma once

#include <pthread.h>

// The workers' one way to look at quit: a copy taken under mtx.
template <typename Shared>
bool copy_quit(Shared &data)
{
    pthread_mutex_lock(&data.mtx);
    const bool quit = data.quit;
    pthread_mutex_unlock(&data.mtx);
    return quit;
}
