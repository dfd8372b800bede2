// The control program's shared record and workers.
#pragma once

#include <pthread.h>

constexpr int KEY_QUIT = 'q';

struct shared_data {
    bool quit;
    int fd_in;              // event FIFO
    int fd_out;             // command FIFO
    int alarm_counter;      // alarm events received
    char sent;              // last command byte written
    char received;          // last start or alarm event received
    pthread_mutex_t &mtx;   // guards quit, alarm_counter, sent, received
    pthread_cond_t &cond;   // wakes the output thread
};

// The command byte a key sends, or 0 for a key that sends nothing.
char command_for_key(int key);
// Records one event byte and broadcasts, or logs the WARN line for an
// unexpected one; the caller holds mtx.
void handle_event(shared_data &data, char byte);

void *in_pipe_thread(void *arg);
void *keyboard_thread(void *arg);
void *output_thread(void *arg);
