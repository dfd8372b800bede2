// The record the alarm program's three workers share, and the workers.
#ifndef QOX_SECOND_ALARM_SHARED_H
#define QOX_SECOND_ALARM_SHARED_H

#include <pthread.h>

struct shared_data {
    bool quit;            // once set, never cleared
    int fd_in;            // the command FIFO
    int fd_out;           // the event FIFO
    int period;           // milliseconds between two ticks
    bool enabled;         // a tick wakes the event sender only while set
    pthread_mutex_t *mtx; // guards quit, period and enabled
    pthread_cond_t *cond; // only the event sender waits on it
};

const int PERIOD_FIRST = 408;
const int PERIOD_STEP = 10;
const int PERIOD_LEAST = 10;
const int PERIOD_MOST = 2000;

void *alarm_thread(void *arg);     // the timer
void *in_pipe_thread(void *arg);   // the command receiver
void *out_pipe_thread(void *arg);  // the event sender

#endif
