// The timer: one tick per period, a line at each, and while alarms are on
// a wake-up of the event sender.
#include "alarm_shared.h"

#include "lifecycle.h"
#include "thread_barrier.h"

#include <stdio.h>
#include <unistd.h>

namespace {
int ticker_exit_value = 0;
}

void *alarm_thread(void *arg)
{
    barrier_wait();
    shared_data *d = static_cast<shared_data *>(arg);

    pthread_mutex_lock(d->mtx);
    bool stopping = d->quit;
    int sleep_ms = d->period;
    pthread_mutex_unlock(d->mtx);

    while (!stopping) {
        // A period changed during this sleep counts from the next one.
        usleep(static_cast<useconds_t>(sleep_ms) * 1000u);

        pthread_mutex_lock(d->mtx);
        stopping = d->quit;
        sleep_ms = d->period;
        fprintf(stderr, "INFO(%s): period: %d enabled: %d\n", __func__, sleep_ms, d->enabled ? 1 : 0);
        if (d->enabled)
            pthread_cond_broadcast(d->cond);
        pthread_mutex_unlock(d->mtx);
    }

    log_thread_exit(__func__);
    return &ticker_exit_value;
}
