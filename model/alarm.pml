/* The thread protocol of qox-alrm: main and its three workers around one
   mutex, one condition variable and the start barrier.

   The peer, qox-ctrl, is reduced to what the threads can see of it: bytes
   that a poll may or may not bring, and sends that may start to fail at any
   moment (it has gone; SIGPIPE is ignored, so the write only fails).

   Bounds, so that the search is exhaustive:
   - at most NBYTES command bytes arrive in one run; every other poll brings
     no byte (time-out, or end of file once the peer has gone);
   - at most SPURIOUS spurious returns from waits (sync.pml);
   - the period is left out: a sleep is one step whatever its length, so the
     lengthen and shorten commands are "another byte", like "z".
   Not bounded: ticks, polls without a byte, alarm events sent, the moment at
   which sends start to fail.

   Switches, each a fault put in on purpose or a claim the code does not
   make (model/verify.sh runs them and expects them to fail):
   BROKEN_WAIT_NO_TEST  the event sender waits without testing quit first
   BROKEN_STALE_QUIT    the event sender does not read quit again after its
                        wait, but goes on with the copy from before it
   BROKEN_FAIL_NO_QUIT  after a failed send the event sender broadcasts but
                        does not set quit
   STRICT_STOP          claim: no alarm event is begun once the stop command
                        has been taken. The sender decides under mtx and
                        sends after unlocking, so "b" can be taken in between;
                        what holds is that the decision came before "b".
   BROKEN_BARRIER_IF    (sync.pml) the barrier waits once instead of looping */

#define PARTIES 4
#include "sync.pml"

#ifndef NBYTES
#define NBYTES 4
#endif

mtype = { NONE, STOP, ENABLE, DISABLE, OTHER };

/* shared_data fields that matter here; period is left out (see above) */
bool quit;
bool alarm_enabled;   /* shared_data.enabled ("enabled" is taken in Promela) */

bool peer_gone;
byte bytes_left = NBYTES;

bool ended[4];          /* worker i has written its exit line */
bool main_done;         /* main has joined all three */

/* Ghosts for the properties. */
bool stop_cause;        /* "b" has come in, or a send has failed */
bool stop_taken;        /* in_pipe_thread has applied "b" */
bool quit_at_release;   /* quit when out_pipe_thread last gave up mtx */

/* common/tav_io_nonblock.cpp: io_putc on the event FIFO. Once the peer has
   gone every write fails. */
inline io_putc(failed) {
    assert(mtx != me + 1);      /* never written holding mtx */
    if
    :: !peer_gone
    :: atomic { peer_gone = true; failed = true; stop_cause = true }
    fi
}

/* alarm/alarm_thread.cpp: alarm_thread */
proctype alarm_thread(byte me) {
    byte k, c;
    bool q;

    barrier_wait(k, c);
    lock(mtx);
    atomic { q = quit; unlock(mtx) };
    do
    :: q -> break
    :: else ->
        /* usleep(period): one step, not holding mtx */
        atomic { SLOW -> assert(mtx != me + 1) };
        /* the tick */
        lock(mtx);
        atomic {
            q = quit;
            if
            :: alarm_enabled -> cond_broadcast(cwait, mtx)
            :: else
            fi;
            unlock(mtx)
        }
    od;
    ended[me] = true
}

/* alarm/in_pipe_thread.cpp: in_pipe_thread, with the loop of
   common/pipe_reader.h: read_pipe_until_quit and alarm/commands.cpp:
   apply_command */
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
        :: atomic { SLOW && bytes_left > 0 -> bytes_left--; got = STOP; stop_cause = true }
        :: atomic { SLOW && bytes_left > 0 -> bytes_left--; got = ENABLE }
        :: atomic { SLOW && bytes_left > 0 -> bytes_left--; got = DISABLE }
        :: atomic { SLOW && bytes_left > 0 -> bytes_left--; got = OTHER }
        :: SLOW -> got = NONE
        fi;
        lock(mtx);
        atomic { q = quit; unlock(mtx) };
        if
        :: got != NONE ->
            /* take_command: the received line, then the byte under mtx; a
               byte that came with the pass that first sees quit still counts */
            lock(mtx);
            atomic {
                if
                :: got == STOP ->
                    quit = true;
                    stop_taken = true;
                    cond_broadcast(cwait, mtx);
                    q = true
                :: got == ENABLE -> alarm_enabled = true; cond_broadcast(cwait, mtx)
                :: got == DISABLE -> alarm_enabled = false
                :: else
                fi;
                got = NONE;
                unlock(mtx)
            }
        :: else
        fi
    od;
    ended[me] = true
}

/* alarm/out_pipe_thread.cpp: out_pipe_thread, with wait_for_wakeup */
proctype out_pipe_thread(byte me) {
    byte k, c;
    bool q, failed;

    barrier_wait(k, c);
    lock(mtx);
    atomic { q = quit; unlock(mtx) };
    io_putc(failed);            /* the start event, whatever q says */
    do
    :: failed || q -> break
    :: else ->
        /* the DEBUG line, then wait_for_wakeup */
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
#ifndef BROKEN_STALE_QUIT
            q = quit;
#endif
            quit_at_release = quit;
            unlock(mtx)
        };
        if
        :: !q ->
            /* The alarm event is sent only on a quit that was clear the last
               time the sender held mtx: it was decided before any stop. */
            assert(!quit_at_release);
#ifdef STRICT_STOP
            assert(!stop_taken);
#endif
            io_putc(failed)
        :: else
        fi
    od;
    if
    :: failed ->
        lock(mtx);
        atomic {
#ifndef BROKEN_FAIL_NO_QUIT
            quit = true;
#endif
            cond_broadcast(cwait, mtx);
            unlock(mtx)
        }
    :: else
    fi;
    ended[me] = true
}

/* common/program_frame.h: program_main with run_threads (the creation of the
   table in order, the barrier, the joins in order). A failed creation ends
   the process with status 101 before the barrier; it is not modelled. */
init {
    byte me = 0;
    byte k, c;

    run alarm_thread(1);
    run in_pipe_thread(2);
    run out_pipe_thread(3);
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
   (sync.pml), as the thread that is to set quit must first get mtx. */
ltl stop_ends {
    [] (stop_cause -> <> (ended[1] && ended[2] && ended[3] && main_done))
}
