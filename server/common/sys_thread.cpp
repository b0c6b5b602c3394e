#include "common/sys_thread.h"

void Tsys_thread::Start() {
    const zt::MutexLock lock(handle_mutex_);
    if (running_.load()) return;
    if (has_thread_) {
        // The previous thread has left its body; reap it so no handle is lost.
        pthread_join(thread_, nullptr);
        has_thread_ = false;
    }
    abort_.store(false);
    // Marked running before the thread exists, so a second Start cannot create a twin.
    running_.store(true);
    if (pthread_create(&thread_, nullptr, &Tsys_thread::ThreadProc, this) == 0) {
        has_thread_ = true;
    } else {
        running_.store(false);
    }
}

void Tsys_thread::Stop() {
    abort_.store(true);
    const zt::MutexLock lock(handle_mutex_);
    if (!has_thread_) return;
    pthread_join(thread_, nullptr);
    has_thread_ = false;
}

void* Tsys_thread::ThreadProc(void* arg) {
    if (arg == nullptr) return nullptr;
    auto* self = static_cast<Tsys_thread*>(arg);
    self->SetRunning(true);
    if (self->policy_ == Run_policy::once) {
        if (!self->IsAbort()) self->virtual_thread_proc();
    } else {
        while (!self->IsAbort()) self->virtual_thread_proc();
    }
    self->SetRunning(false);
    return nullptr;
}
