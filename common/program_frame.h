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

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no FIFO can take its number.
void open_dev_null_on_closed_std_fds();
void ignore_sigpipe();
// Each step logs as main does; open_fifo_pair ends the process with status
// 100 when either FIFO cannot be opened.
fifo_pair open_fifo_pair(int argc, char *argv[], const program &prog);
void init_sync(pthread_mutex_t &mtx, pthread_cond_t &cond);
void enter_raw_mode(const program &prog);
// False when a row could not be created: nobody has then passed the barrier
// and nothing was joined.
bool run_threads(thread_row (&threads)[THREAD_ROWS], void *shared);
// Logs, restores the terminal and ends the process with status 101.
[[noreturn]] void exit_for_unstarted_threads(const program &prog);
void close_fifo_pair(int fd_in, int fd_out);
void restore_terminal(const program &prog);

// Shared is the program's own record; it has quit, fd_in, fd_out, mtx, cond.
template <typename Shared>
int program_main(int argc, char *argv[], const program &prog,
                 thread_row (&threads)[THREAD_ROWS], Shared &data)
{
    open_dev_null_on_closed_std_fds();
    ignore_sigpipe();
    const fifo_pair fds = open_fifo_pair(argc, argv, prog);
    data.fd_in = fds.fd_in;
    data.fd_out = fds.fd_out;
    init_sync(data.mtx, data.cond);
    enter_raw_mode(prog);
    if (!run_threads(threads, &data))
        exit_for_unstarted_threads(prog);
    close_fifo_pair(data.fd_in, data.fd_out);
    restore_terminal(prog);
    return 0;
}
