/*
 * Checks that one thread can lock a CLockable twice and that another thread gets it only after
 * both unlocks, with counter showing whether the other thread ran while the lock was still held
 * once.
 */
#include "Engine/EngineBaseClasses/CLockable.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(CLockableTest, RecursiveAndExclusive) {
    CLockable lock;
    EXPECT_EQ(lock.Lock(), 0);
    EXPECT_EQ(lock.Lock(), 0);  // recursive
    int counter = 0;
    std::thread other([&] {
        lock.Lock();
        counter = 2;
        lock.Unlock();
    });
    counter = 1;
    EXPECT_EQ(lock.Unlock(), 0);
    EXPECT_EQ(counter, 1);  // still held once
    EXPECT_EQ(lock.Unlock(), 0);
    other.join();
    EXPECT_EQ(counter, 2);
}

}  // namespace
