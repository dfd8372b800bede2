// A cyclic barrier of one mutex, one condition variable and a count of
// arrivals. One per process; set up before any party can reach it.
#ifndef QOX_SECOND_THREAD_BARRIER_H
#define QOX_SECOND_THREAD_BARRIER_H

void barrier_init(int parties);
void barrier_wait(void);

#endif
