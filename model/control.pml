/* The thread protocol of qox-ctrl: main and its three workers around one
   mutex, one condition variable and the start barrier.

   The peer, qox-alrm, is reduced to what the threads can see of it: event
   bytes that a poll may or may not bring, and writes that may start to fail
   at any moment (it has gone; SIGPIPE is ignored, so the write only fails).
   The keyboard is getchar: a key, or the end of standard input.

   Bounds, so that the search is exhaustive:
   - at most NBYTES event bytes arrive in one run; every other poll brings no
     byte (time-out, or end of file once the peer has gone);
   - at most NKEYS keys other than "q" in one run; after them getchar gives
     "q" or the end of input. A user who never types again adds nothing: the
     keyboard thread then only waits, and no other thread depends on it
     before quit;
   - at most SPURIOUS spurious returns from waits (sync.pml);
   - "d", "e", "p" and "r" behave alike here and are one command key; "i"
     and "x" both broadcast and are one event byte; the counter and the two
     bytes of the status line are left out. End of file and a read error on
     standard input differ only in the exit value and are one step.
   Not bounded: polls without a byte, redraws, the moment at which writes
   start to fail.

   Switches, each a fault put in on purpose (model/verify.sh runs them and
   expects them to fail):
   BROKEN_WAIT_NO_TEST       the output thread waits without testing quit
   BROKEN_NO_QUIT_BROADCAST  the quit sequence does not broadcast
   BROKEN_FAIL_NO_QUIT       a failed command write ends the keyboard thread
                             without the quit sequence
   BROKEN_BARRIER_IF         (sync.pml) the barrier waits once, no loop */

#define PARTIES 4
#include "sync.pml"

#ifndef NBYTES
#define NBYTES 3
#endif
#ifndef NKEYS
#define NKEYS 3
#endif

mtype = { NONE, EVENT, UNEXPECTED, COMMAND_KEY, IGNORED_KEY, QUIT_KEY, INPUT_END };

bool quit;              /* shared_data.quit; the rest does not steer anybody */

bool peer_gone;
byte bytes_left = NBYTES;
byte keys_left = NKEYS;

bool ended[4];          /* worker i has written its exit line */
bool main_done;         /* main has joined all three */

/* Ghosts for the properties. */
bool stop_cause;        /* "q", the end of input or a failed write */
bool in_quit_sequence;  /* between setting quit and the broadcast after the stop */
byte stop_writes;       /* stop commands written or tried */

/* common/tav_io_nonblock.cpp: io_putc on the command FIFO. Once the peer
   has gone every write fails. */
inline io_putc(failed) {
    if
    :: !peer_gone
    :: atomic { peer_gone = true; failed = true; stop_cause = true }
    fi
}

/* control/in_pipe_thread.cpp: in_pipe_thread, with the loop of
   common/pipe_reader.h: read_pipe_until_quit and control/keys_and_events.cpp:
   handle_event */
proctype in_pipe_thread(byte me) {
    byte k, c;
    bool q;
    mtype got;

    barrier_wait(k, c);
    lock(mtx);
    atomic { q = quit; unlock(mtx) };
    do
    :: q -> break
    :: else ->
        /* io_getc_timeout, 500 ms, not holding mtx: a byte or none */
        assert(mtx != me + 1);
        if
        :: atomic { SLOW && bytes_left > 0 -> bytes_left--; got = EVENT }
        :: atomic { SLOW && bytes_left > 0 -> bytes_left--; got = UNEXPECTED }
        :: SLOW -> got = NONE
        fi;
        lock(mtx);
        atomic { q = quit; unlock(mtx) };
        if
        :: got != NONE ->
            /* take_event; a byte that came with the pass that first sees
               quit is still handled */
            lock(mtx);
            atomic {
                assert(!in_quit_sequence);
                if
                :: got == EVENT -> cond_broadcast(cwait, mtx)
                :: else         /* the WARN line, nothing else */
                fi;
                got = NONE;
                unlock(mtx)
            }
        :: else
        fi
    od;
    ended[me] = true
}

/* control/keyboard_thread.cpp: keyboard_thread, with forward_keys and
   quit_sequence */
proctype keyboard_thread(byte me) {
    byte k, c;
    bool failed;
    mtype key;

    barrier_wait(k, c);
    do
    :: /* getchar, not holding mtx */
        assert(mtx != me + 1);
        if
        :: atomic { SLOW && keys_left > 0 -> keys_left--; key = COMMAND_KEY }
        :: atomic { SLOW && keys_left > 0 -> keys_left--; key = IGNORED_KEY }
        :: atomic { SLOW -> key = QUIT_KEY; stop_cause = true }
        :: atomic { SLOW -> key = INPUT_END; stop_cause = true }
        fi;
        if
        :: key == COMMAND_KEY ->
            /* the command byte, not holding mtx, never after quit */
            assert(mtx != me + 1 && !quit);
            key = NONE;
            io_putc(failed);
            if
#ifdef BROKEN_FAIL_NO_QUIT
            :: failed -> goto gone
#else
            :: failed -> break      /* the ERROR line, exit value 1 */
#endif
            :: else ->
                lock(mtx);
                atomic { cond_broadcast(cwait, mtx); unlock(mtx) }
            fi
        :: key == IGNORED_KEY -> key = NONE
        :: key == QUIT_KEY || key == INPUT_END -> key = NONE; break
        fi
    od;
    /* quit_sequence: quit, the stop command and the broadcast in one hold */
    lock(mtx);
    atomic { quit = true; in_quit_sequence = true };
    assert(mtx == me + 1);
    io_putc(failed);            /* a failure: the ERROR line, exit value 1 */
    atomic {
        stop_writes++;
#ifndef BROKEN_NO_QUIT_BROADCAST
        cond_broadcast(cwait, mtx);
#endif
        in_quit_sequence = false;
        unlock(mtx)
    };
    assert(stop_writes == 1);
#ifdef BROKEN_FAIL_NO_QUIT
gone:
#endif
    ended[me] = true
}

/* control/output_thread.cpp: output_thread */
proctype output_thread(byte me) {
    byte k, c;
    bool q;

    barrier_wait(k, c);
    do
    :: q -> break
    :: else ->
        lock(mtx);
        if
#ifdef BROKEN_WAIT_NO_TEST
        :: atomic {
#else
        :: atomic { !quit ->
#endif
            assert((cwait & ~(1 << me)) == 0);  /* the one waiter on cond */
            cond_wait_begin(cwait, mtx)
           };
           cond_wait_end(cwait, mtx)
#ifndef BROKEN_WAIT_NO_TEST
        :: quit
#endif
        fi;
        atomic {
            q = quit;
            /* the redraw, holding mtx: never inside the quit sequence */
            assert(!in_quit_sequence);
            unlock(mtx)
        }
    od;
    ended[me] = true
}

/* common/program_frame.h: program_main with run_threads (the creation of the
   table in order, the barrier, the joins in order). A failed creation ends
   the process with status 101 before the barrier; it is not modelled. */
init {
    byte me = 0;
    byte k, c;

    run in_pipe_thread(1);
    run keyboard_thread(2);
    run output_thread(3);
    barrier_wait(k, c);
    ended[1];       /* pthread_join returns once the worker has ended */
    ended[2];
    ended[3];
    main_done = true
}

/* Once quit is set, every worker ends and main gets through its joins;
   under weak fairness alone. */
ltl quit_ends {
    [] (quit -> <> (ended[1] && ended[2] && ended[3] && main_done))
}

/* Once the program has a reason to stop, the same; this needs SLOW_STEPS
   (sync.pml), as the keyboard thread must first get mtx to set quit. */
ltl stop_ends {
    [] (stop_cause -> <> (ended[1] && ended[2] && ended[3] && main_done))
}
