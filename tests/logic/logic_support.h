// Helpers for the logic tests: a waiter that shows whether a broadcast
// was made. Stderr capture is in the harness.
#pragma once

#include "harness.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

// One thread waiting on cond once. act runs while holding mtx with the
// waiter inside its wait; woke tells whether the wait returned within
// timeout_ms. Afterwards the waiter is released and joined.
inline bool broadcast_seen(pthread_mutex_t &mtx, pthread_cond_t &cond,
                           const std::function<void()> &act, int timeout_ms)
{
    std::atomic<bool> woke{false};
    bool waiting = false;   // guarded by mtx
    bool release = false;   // guarded by mtx
    std::thread waiter([&] {
        pthread_mutex_lock(&mtx);
        waiting = true;
        pthread_cond_wait(&cond, &mtx);
        woke = true;
        while (!release)
            pthread_cond_wait(&cond, &mtx);
        pthread_mutex_unlock(&mtx);
    });
    // Once waiting is seen under mtx, the waiter has given mtx up inside
    // its wait.
    for (;;) {
        pthread_mutex_lock(&mtx);
        if (waiting)
            break;
        pthread_mutex_unlock(&mtx);
        qt::sleep_ms(1);
    }
    act();
    pthread_mutex_unlock(&mtx);
    const long long end = qt::now_ms() + timeout_ms;
    while (!woke && qt::now_ms() < end)
        qt::sleep_ms(2);
    const bool seen = woke;
    pthread_mutex_lock(&mtx);
    release = true;
    pthread_cond_broadcast(&cond);
    pthread_mutex_unlock(&mtx);
    waiter.join();
    return seen;
}

// Generous for a broadcast that must come; short for one that must not (a
// late wake-up there could only hide a fault, never fail a good build).
constexpr int BROADCAST_MS = 5000;
constexpr int NO_BROADCAST_MS = 300;
