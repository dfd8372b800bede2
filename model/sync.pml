/* What both programs' models share: the POSIX mutex and condition variable
   as the code uses them, and the barrier of common/thread_barrier.cpp.

   Threads are numbered by their place in the program: 0 is main, 1 to 3 the
   rows of the thread table in order. Every proctype has a parameter "me"
   with that number; the inlines below use it. A mutex holds 0 while free,
   else the number of its holder + 1.

   Steps: taking a mutex is a step of its own, so that others can find it
   taken; the rest of a hold, up to the unlock or the start of a wait, is one
   step, since it touches only what the mutex guards and the thread's own
   locals, and no other thread can tell its parts apart.

   Bound: at most SPURIOUS returns from a wait without a broadcast in one run,
   all waits together. POSIX allows them at any time; the bound keeps a waiter
   that nothing wakes any more blocked, so that the search sees the hang (a
   return that may always come would hide every lost wake-up). */

#ifndef SPURIOUS
#define SPURIOUS 2
#endif
#ifndef PARTIES
#define PARTIES 4
#endif

byte spurious = SPURIOUS;

/* SLOW_STEPS, for the search that a stop ends the program: a sleep, a poll
   and a key press each take long next to a hold of a mutex. While a thread
   is ready to take a mutex (it wants it, or a broadcast has woken it), none
   of those steps ends. Without it, weak fairness would let a thread that
   ticks or polls take mtx again and again while another waits for it for
   ever. The searches for safety and for "once quit is set" go without. */
#ifdef SLOW_STEPS
byte ready;
#define SLOW (ready == 0)
#else
#define SLOW true
#endif

byte mtx;           /* the program's mutex */
byte cwait;         /* the waiters of the program's cond, one bit per thread */

byte b_mtx;         /* the barrier's own mutex, cond and counter */
byte b_waiters;
byte arrivals;

/* pthread_mutex_lock. No thread ever holds two locks: neither the program's
   mutex and the barrier's together nor one of them twice. */
inline lock(m) {
#ifdef SLOW_STEPS
    ready = ready | (1 << me);
#endif
    atomic {
        m == 0 ->
        assert(mtx != me + 1 && b_mtx != me + 1);
#ifdef SLOW_STEPS
        ready = ready & ~(1 << me);
#endif
        m = me + 1
    }
}

inline unlock(m) {
    atomic { assert(m == me + 1); m = 0 }
}

/* pthread_cond_wait, split in two so that the caller can put its test of
   quit into the first step. cond_wait_begin joins the waiters and gives up
   the mutex in one step. cond_wait_end returns once a broadcast has taken
   the thread out of the set, or spuriously, and takes the mutex again like
   any other locker. The wake-up and taking the mutex are one step here: in
   between the thread is no waiter any more, so only a broadcast could see
   it, and a broadcast changes nothing for it. */
inline cond_wait_begin(w, m) {
    assert(m == me + 1);
    w = w | (1 << me);
    m = 0
}

inline cond_wait_end(w, m) {
    if
    :: atomic {
        (w & (1 << me)) == 0 && m == 0 ->
#ifdef SLOW_STEPS
        ready = ready & ~(1 << me);
#endif
        m = me + 1
       }
    :: atomic {
        spurious > 0 && (w & (1 << me)) != 0 && m == 0 ->
        spurious--; w = w & ~(1 << me); m = me + 1
       }
    fi
}

inline cond_wait(w, m) {
    atomic { cond_wait_begin(w, m) };
    cond_wait_end(w, m)
}

/* pthread_cond_broadcast, made holding the mutex: wakes the waiters of that
   moment; with nobody waiting it is lost. */
inline cond_broadcast(w, m) {
    atomic {
        assert(m == me + 1);
#ifdef SLOW_STEPS
        ready = ready | w;
#endif
        w = 0
    }
}

/* common/thread_barrier.cpp: barrier_wait. "k" and "cycle_end" are locals of
   the caller: its arrival number and the code's own end of its cycle; both
   are cleared on the way out, as nothing reads them after the barrier. */
inline barrier_wait(k, cycle_end) {
    lock(b_mtx);
    atomic {
        arrivals++;
        k = arrivals;
        cycle_end = arrivals + (PARTIES - arrivals % PARTIES) % PARTIES;
        if
        :: cycle_end == arrivals -> cond_broadcast(b_waiters, b_mtx)
        :: else
        fi
    };
#ifdef BROKEN_BARRIER_IF
    /* Broken on purpose: one wait and no second look, so a spurious return
       lets the caller through early. */
    if
    :: atomic { arrivals < cycle_end -> cond_wait_begin(b_waiters, b_mtx) };
       cond_wait_end(b_waiters, b_mtx)
    :: arrivals >= cycle_end
    fi;
#else
    do
    :: atomic { arrivals < cycle_end -> cond_wait_begin(b_waiters, b_mtx) };
       cond_wait_end(b_waiters, b_mtx)
    :: arrivals >= cycle_end -> break
    od;
#endif
    atomic {
        /* Nobody leaves before the last party of its cycle has come: the
           cycle of arrival k ends at the first multiple of PARTIES at or
           above k. Worked out here afresh, not from the code's cycle_end. */
        assert(arrivals >= ((k + PARTIES - 1) / PARTIES) * PARTIES);
        k = 0;
        cycle_end = 0;
        unlock(b_mtx)
    }
}
