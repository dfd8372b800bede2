// A cyclic barrier for a fixed number of threads.
#pragma once

void barrier_init(int parties);
void barrier_wait(void);
