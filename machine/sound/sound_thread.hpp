#pragma once
// The sound's own threads: a stack of a size we choose, and a name for the thread's job.
//
// A new thread's stack is as large as the stack limit says unless its creator says otherwise,
// so `ulimit -s 32` left 32 KiB to every thread, and a PipeWire connection opened in that
// overflowed it. Threads also take their creator's name, so the threads a library starts are
// named by whoever called it.
#include <pthread.h>

#include <cstddef>
#include <functional>

#include "machine/threads.hpp"

namespace zt::machine {

// What the sound's threads get: what the stack limit says (8 MiB as usually set), but never less
// than 2 MiB, which the libraries' calls made on them (connecting to a server, reading ALSA's
// configuration) stay far below, and never more than 8 MiB.
std::size_t sound_thread_stack_bytes();

class SoundThread {
  public:
    SoundThread() = default;
    SoundThread(const SoundThread&) = delete;
    SoundThread& operator=(const SoundThread&) = delete;
    ~SoundThread();

    // Runs `body` on a new thread named `name` (at most 15 bytes) with a stack of
    // sound_thread_stack_bytes(); throws std::system_error when no thread can be made. Where the
    // process has one thread, a task of its own.
    void start(const char* name, std::function<void()> body);
    bool joinable() const { return running_; }
    void join();
    // Leaves the thread to the end of the process.
    void detach();

  private:
#if ZT_ONE_THREAD
    Task* task_ = nullptr;
#else
    pthread_t thread_{};
#endif
    bool running_ = false;
};

// Names the calling thread `name` for the guard's lifetime, so that the threads a library
// starts meanwhile are named for that library's job rather than after the caller.
class ThreadNamed {
  public:
    explicit ThreadNamed(const char* name);
    ~ThreadNamed();
    ThreadNamed(const ThreadNamed&) = delete;
    ThreadNamed& operator=(const ThreadNamed&) = delete;

  private:
    [[maybe_unused]] char saved_[16] = {};
};

}  // namespace zt::machine
