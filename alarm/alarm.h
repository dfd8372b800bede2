// The alarm program's shared record and workers.
#pragma once

#include <pthread.h>

constexpr int PERIOD_START_MS = 408;
constexpr int PERIOD_MIN_MS = 10;
constexpr int PERIOD_MAX_MS = 2000;
constexpr int PERIOD_STEP_MS = 10;

struct shared_data {
    bool quit;
    int fd_in;              // command FIFO
    int fd_out;             // event FIFO
    int period;             // milliseconds between ticks, PERIOD_MIN_MS..PERIOD_MAX_MS
    bool enabled;           // a tick wakes the event sender only while set
    pthread_mutex_t &mtx;   // guards quit, period, enabled
    pthread_cond_t &cond;   // wakes the event sender
};

// Applies one command byte; the caller holds mtx. True for the stop command.
bool apply_command(shared_data &data, char byte);

void *alarm_thread(void *arg);
void *in_pipe_thread(void *arg);
void *out_pipe_thread(void *arg);
