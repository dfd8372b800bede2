// The checks of the set-up stay in every build: they guard calls that must
// run, so this file never compiles its assertions out.
#undef NDEBUG
#include <assert.h>

#include "thread_barrier.h"

#include <pthread.h>
#include <stddef.h>

namespace {

struct barrier_record {
    pthread_mutex_t mtx;
    pthread_cond_t cond;
    int parties;
    int arrivals;  // since barrier_init; only ever grows
};

barrier_record b;

}  // namespace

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
    const int me = b.arrivals;
    if (me % b.parties == 0) {
        pthread_cond_broadcast(&b.cond);
    } else {
        // My cycle is the whole multiple of parties above me; it is over
        // once the count has reached it, whatever wakes me before that.
        while (b.arrivals / b.parties == me / b.parties)
            pthread_cond_wait(&b.cond, &b.mtx);
    }
    pthread_mutex_unlock(&b.mtx);
}
