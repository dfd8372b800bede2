// The record the control program's three workers share, and the workers.
#ifndef QOX_SECOND_CONTROL_SHARED_H
#define QOX_SECOND_CONTROL_SHARED_H

#include <pthread.h>

struct shared_data {
    bool quit;            // set once, by the keyboard thread
    int fd_in;            // the event FIFO
    int fd_out;           // the command FIFO
    int alarm_counter;    // alarm events received
    char sent;            // the last command byte written
    char received;        // the last start or alarm event received
    pthread_mutex_t *mtx; // guards quit, alarm_counter, sent and received
    pthread_cond_t *cond; // only the output thread waits on it
};

const char NOTHING_YET = '?';

void *in_pipe_thread(void *arg);   // the event receiver
void *keyboard_thread(void *arg);  // keys in, command bytes out
void *output_thread(void *arg);    // the status line

#endif
