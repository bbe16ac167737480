#include "machine/sound/sound_thread.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>

namespace zt::machine {

#if !ZT_ONE_THREAD
namespace {

struct Start {
    std::function<void()> body;
    char name[16] = {};
};

void* run(void* argument) {
    std::unique_ptr<Start> start(static_cast<Start*>(argument));
#if !defined(__EMSCRIPTEN__)
    pthread_setname_np(pthread_self(), start->name);
#endif
    start->body();
    return nullptr;
}

}  // namespace
#endif

std::size_t sound_thread_stack_bytes() {
    constexpr rlim_t least = rlim_t{2} << 20;
    constexpr rlim_t most = rlim_t{8} << 20;
    rlimit limit{};
    if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return most;
    return static_cast<std::size_t>(std::clamp(limit.rlim_cur, least, most));
}

SoundThread::~SoundThread() {
    // As std::thread's: a thread still joinable here is a fault of the owner; leave it running
    // rather than end the process.
    if (running_) detach();
}

#if ZT_ONE_THREAD

void SoundThread::start(const char* name, std::function<void()> body) {
    task_ = start_task(name, std::move(body));
    running_ = true;
}

void SoundThread::join() {
    if (!running_) return;
    join_task(task_);
    task_ = nullptr;
    running_ = false;
}

// A task left to the end of the process keeps its stacks.
void SoundThread::detach() {
    task_ = nullptr;
    running_ = false;
}

#else

void SoundThread::start(const char* name, std::function<void()> body) {
    // A thread's first allocation makes it a malloc arena of its own, which reserves 64 MiB of
    // address space: under a tight `ulimit -v` it failed where the program's thread would not,
    // and SDL, opened on the watch's thread, crashed on the failed allocation. The sound's
    // threads allocate next to nothing once started; one arena serves them all.
#if defined(M_ARENA_MAX)
    static const bool one_arena = mallopt(M_ARENA_MAX, 1) == 1;
    (void)one_arena;
#endif
    auto start = std::make_unique<Start>();
    start->body = std::move(body);
    std::strncpy(start->name, name, sizeof start->name - 1);
    pthread_attr_t attributes;
    int failed = pthread_attr_init(&attributes);
    if (failed == 0) failed = pthread_attr_setstacksize(&attributes, sound_thread_stack_bytes());
    if (failed == 0) failed = pthread_create(&thread_, &attributes, &run, start.get());
    pthread_attr_destroy(&attributes);
    if (failed != 0) throw std::system_error(failed, std::generic_category(), "sound thread");
    start.release();
    running_ = true;
}

void SoundThread::join() {
    if (!running_) return;
    pthread_join(thread_, nullptr);
    running_ = false;
}

void SoundThread::detach() {
    if (!running_) return;
    pthread_detach(thread_);
    running_ = false;
}

#endif

// The browser's threads have no names to inherit.
ThreadNamed::ThreadNamed([[maybe_unused]] const char* name) {
#if !defined(__EMSCRIPTEN__)
    pthread_getname_np(pthread_self(), saved_, sizeof saved_);
    pthread_setname_np(pthread_self(), name);
#endif
}

ThreadNamed::~ThreadNamed() {
#if !defined(__EMSCRIPTEN__)
    pthread_setname_np(pthread_self(), saved_);
#endif
}

}  // namespace zt::machine
