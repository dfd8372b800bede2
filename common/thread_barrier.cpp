#include "thread_barrier.h"

#include <pthread.h>

// The initialisation checks must survive every build, NDEBUG included.
#undef NDEBUG
#include <assert.h>

static struct {
    pthread_mutex_t mtx;
    pthread_cond_t cond;
    int parties;
    int arrivals;   // only grows; every multiple of parties closes a cycle
} b;

void barrier_init(int parties)
{
    assert(pthread_mutex_init(&b.mtx, NULL) == 0);
    assert(pthread_cond_init(&b.cond, NULL) == 0);
    b.parties = parties;
    b.arrivals = 0;
}

void barrier_wait(void)
{
    pthread_mutex_lock(&b.mtx);
    b.arrivals++;
    const int missing = (b.parties - b.arrivals % b.parties) % b.parties;
    const int cycle_end = b.arrivals + missing;
    if (missing == 0)
        pthread_cond_broadcast(&b.cond);
    // A wake-up before our cycle is complete is spurious: wait again.
    // Modelled in model/sync.pml (barrier_wait), checked alone by model/barrier.pml
    while (b.arrivals < cycle_end)
        pthread_cond_wait(&b.cond, &b.mtx);
    pthread_mutex_unlock(&b.mtx);
}
