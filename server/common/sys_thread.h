// Base class of a long-lived worker thread: a subclass supplies the body, the base starts the thread,
// runs the body (again and again, or once) until asked to stop, and joins it on stop.
#pragma once

#include <pthread.h>

#include <atomic>

#include "common/mutex.h"

class Tsys_thread {
  public:
    // repeat: the body is called again whenever it returns, until Stop (the repeater's threads).
    // once: the body runs a single time and the thread ends (the process monitor's threads).
    enum class Run_policy { repeat, once };

    explicit Tsys_thread(Run_policy policy = Run_policy::repeat) : policy_(policy) {}
    virtual ~Tsys_thread() = default;

    Tsys_thread(const Tsys_thread&) = delete;
    Tsys_thread& operator=(const Tsys_thread&) = delete;

    // Does nothing while the thread runs. A thread that already ended is joined before a new one starts.
    void Start();
    // Sets the abort flag and joins the thread; never call it from the thread itself.
    void Stop();

    bool IsAbort() const { return abort_.load(); }
    bool IsRunning() const { return running_.load(); }
    void SetRunning(bool running) { running_.store(running); }
    Run_policy policy() const { return policy_; }

    static void* ThreadProc(void* arg);

  protected:
    virtual void virtual_thread_proc() = 0;

  private:
    const Run_policy policy_;
    std::atomic<bool> abort_{true};
    std::atomic<bool> running_{false};
    zt::Mutex handle_mutex_;  // guards the handle between Start and Stop
    pthread_t thread_ GUARDED_BY(handle_mutex_){};
    bool has_thread_ GUARDED_BY(handle_mutex_) = false;
};
