// Deadlines for calls that a fault would make wait forever (a FIFO opened for reading waits
// for a writer): the call runs on a thread of its own, and when it has not finished in time
// the test fails and the call is released.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

// Runs fn; after 10 s without an end the test fails and unblock is called once.
inline void finishes_within_10s(const std::function<void()> &fn,
                                const std::function<void()> &unblock)
{
    std::promise<void> done;
    std::future<void> f = done.get_future();
    std::thread t([&] {
        fn();
        done.set_value();
    });
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "still waiting after 10 s";
        unblock();
    }
    t.join();
}

// Opening a FIFO for writing releases a reader waiting in open, and closing it ends its read.
inline void release_fifo(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0)
        close(fd);
}
