#include "common/sys_thread.h"

void Tsys_thread::Start() {
    const std::lock_guard<std::mutex> lock(m_handle_mutex);
    if (m_running.load()) return;
    if (m_has_thread) {
        // The previous thread has left its body; reap it so no handle is lost.
        pthread_join(m_thread, nullptr);
        m_has_thread = false;
    }
    m_abort.store(false);
    // Marked running before the thread exists, so a second Start cannot create a twin.
    m_running.store(true);
    if (pthread_create(&m_thread, nullptr, &Tsys_thread::ThreadProc, this) == 0) {
        m_has_thread = true;
    } else {
        m_running.store(false);
    }
}

void Tsys_thread::Stop() {
    m_abort.store(true);
    const std::lock_guard<std::mutex> lock(m_handle_mutex);
    if (!m_has_thread) return;
    pthread_join(m_thread, nullptr);
    m_has_thread = false;
}

void* Tsys_thread::ThreadProc(void* arg) {
    if (arg == nullptr) return nullptr;
    auto* self = static_cast<Tsys_thread*>(arg);
    self->SetRunning(true);
    if (self->m_policy == Run_policy::once) {
        if (!self->IsAbort()) self->virtual_thread_proc();
    } else {
        while (!self->IsAbort()) self->virtual_thread_proc();
    }
    self->SetRunning(false);
    return nullptr;
}
