#include "alarm.h"

#include "protocol.h"
#include "tav_io_nonblock.h"
#include "thread_barrier.h"
#include "thread_exit.h"
#include "worker.h"

#include <stdio.h>

static int exit_value;

// Waits for the next broadcast unless quit is already set; returns quit.
static bool wait_for_wakeup(shared_data &data)
{
    pthread_mutex_lock(&data.mtx);
    if (!data.quit)
        pthread_cond_wait(&data.cond, &data.mtx);
    const bool quit = data.quit;
    pthread_mutex_unlock(&data.mtx);
    return quit;
}

// The event sender: one alarm event per return from its wait. It keeps no
// count, so a broadcast that comes while it is sending brings nothing.
void *out_pipe_thread(void *arg)
{
    shared_data &data = *static_cast<shared_data *>(arg);
    barrier_wait();

    bool quit = copy_quit(data);
    bool send_failed = io_putc(data.fd_out, EVENT_START) != 1;
    // Modelled in model/alarm.pml (out_pipe_thread)
    while (!send_failed && !quit) {
        fprintf(stderr, "DEBUG(%s): error: %d quit: %d\n", "out_pipe_thread", send_failed ? 1 : 0, quit ? 1 : 0);
        quit = wait_for_wakeup(data);
        if (!quit)
            send_failed = io_putc(data.fd_out, EVENT_ALARM) != 1;
    }
    // The peer has gone: stop the whole program.
    if (send_failed) {
        pthread_mutex_lock(&data.mtx);
        data.quit = true;
        pthread_cond_broadcast(&data.cond);
        pthread_mutex_unlock(&data.mtx);
    }
    log_thread_exit("out_pipe_thread");
    return &exit_value;
}
