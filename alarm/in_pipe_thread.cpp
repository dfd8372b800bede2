/*
 * Runs the command receiver: past the start barrier it gives take_command to the shared read loop,
 * which applies a byte under the lock and reports whether it was the stop command.
 */
#include "alarm.h"

#include "pipe_reader.h"
#include "thread_barrier.h"
#include "thread_exit.h"

#include <stdio.h>

static int exit_value;

static bool take_command(shared_data &data, char byte)
{
    fprintf(stderr, "INFO(%s): received: %c\n", "in_pipe_thread", byte);
    // apply_command changes fields that other threads read, so the lock spans the whole call.
    pthread_mutex_lock(&data.mtx);
    const bool stop = apply_command(data, byte);
    pthread_mutex_unlock(&data.mtx);
    return stop;
}

// The command receiver.
void *in_pipe_thread(void *arg)
{
    shared_data &data = *static_cast<shared_data *>(arg);
    barrier_wait();
    // Its loop (common/pipe_reader.h) is modelled in model/alarm.pml (in_pipe_thread)
    read_pipe_until_quit(data, take_command);
    log_thread_exit("in_pipe_thread");
    return &exit_value;
}
