#include "alarm.h"

#include "thread_barrier.h"
#include "thread_exit.h"

#include <stdio.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

static int exit_value;

// Linux lets a sleep overrun by 50 us by default so that wake-ups can be
// batched; at a period of 10 ms that alone loses half a percent of the ticks.
static void tighten_timer_slack(void)
{
#ifdef PR_SET_TIMERSLACK
    prctl(PR_SET_TIMERSLACK, 1UL);
#endif
}

// The timer: one tick per period, no drift correction.
void *alarm_thread(void *arg)
{
    shared_data &data = *static_cast<shared_data *>(arg);
    barrier_wait();
    tighten_timer_slack();

    pthread_mutex_lock(&data.mtx);
    bool quit = data.quit;
    int period = data.period;
    pthread_mutex_unlock(&data.mtx);

    // Modelled in model/alarm.pml (alarm_thread)
    while (!quit) {
        // A sleep under way keeps its length; a new period counts from the next tick.
        usleep(static_cast<useconds_t>(period) * 1000);
        pthread_mutex_lock(&data.mtx);
        quit = data.quit;
        period = data.period;
        fprintf(stderr, "INFO(%s): period: %d enabled: %d\n", "alarm_thread", period, data.enabled ? 1 : 0);
        if (data.enabled)
            pthread_cond_broadcast(&data.cond);
        pthread_mutex_unlock(&data.mtx);
    }
    log_thread_exit("alarm_thread");
    return &exit_value;
}
