// The life of both programs around their three workers: open the FIFO pair,
// start the workers behind a barrier, join them, close up.
#pragma once

#include <pthread.h>

constexpr int THREAD_ROWS = 3;

struct thread_row {
    const char *name;           // shown in main's log lines
    void *(*body)(void *);      // gets the shared record, returns &exit value
    pthread_t handle;
};

struct program {
    const char *default_read_path;
    const char *default_write_path;
    void (*terminal_mode)(int); // 0 enters raw mode, 1 restores; null: untouched
};

struct fifo_pair {
    int fd_in;
    int fd_out;
};

// Each step logs as main does; open_fifo_pair ends the process with status
// 100 when either FIFO cannot be opened.
fifo_pair open_fifo_pair(int argc, char *argv[], const program &prog);
void init_sync(pthread_mutex_t &mtx, pthread_cond_t &cond);
void run_threads(const program &prog, thread_row (&threads)[THREAD_ROWS], void *shared);
void close_fifo_pair(int fd_in, int fd_out);
void restore_terminal(const program &prog);

// Shared is the program's own record; it has quit, fd_in, fd_out, mtx, cond.
template <typename Shared>
int program_main(int argc, char *argv[], const program &prog,
                 thread_row (&threads)[THREAD_ROWS], Shared &data)
{
    const fifo_pair fds = open_fifo_pair(argc, argv, prog);
    data.fd_in = fds.fd_in;
    data.fd_out = fds.fd_out;
    init_sync(data.mtx, data.cond);
    run_threads(prog, threads, &data);
    close_fifo_pair(data.fd_in, data.fd_out);
    restore_terminal(prog);
    return 0;
}

// The workers' one way to look at quit: a copy taken under mtx.
template <typename Shared>
bool copy_quit(Shared &data)
{
    pthread_mutex_lock(&data.mtx);
    const bool quit = data.quit;
    pthread_mutex_unlock(&data.mtx);
    return quit;
}
