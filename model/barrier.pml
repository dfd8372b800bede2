/* The barrier of common/thread_barrier.cpp on its own, over more than one
   cycle: the programs use one cycle of four, this checks that the counter
   alone keeps the cycles apart when the same threads come round again.

   Bounds: PARTIES threads, each arriving ROUNDS times; at most SPURIOUS
   spurious returns (sync.pml). BROKEN_BARRIER_IF (sync.pml) puts in the
   fault of waiting once instead of looping. */

#define PARTIES 3
#define SPURIOUS 3
#include "sync.pml"

#ifndef ROUNDS
#define ROUNDS 3
#endif

byte left = PARTIES;    /* threads that have not passed their last round */

proctype party(byte me) {
    byte k, c, round;

    do
    :: round < ROUNDS -> barrier_wait(k, c); round++
    :: else -> break
    od;
    left--
}

init {
    byte me = PARTIES;  /* not a party; only starts them */

    atomic {
        run party(0);
        run party(1);
        run party(2)
    };
    left == 0;
    assert(arrivals == PARTIES * ROUNDS)
}
