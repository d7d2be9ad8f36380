/*
 * Gives each thread its apartment through thread-local state and carries calls between threads. A
 * call to another STA becomes a message in that apartment's locked queue, and the caller waits on
 * a Completion, which keeps serving the caller's own queue if it is an STA too. Process-wide state
 * under process_lock counts the threads in apartments. When only the host thread is left, the
 * thread that left last stops and joins it, and the host's own departure brings the count to zero
 * and runs the hook.
 */
#include "platform/com/apartment.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/com/errorinfo.h"

// One condition variable serves new messages, completion flags and stop flags alike, so every
// change wakes all waiters and each checks its own condition again.
class Apartment {
  public:
    explicit Apartment(bool sta) : sta_(sta) {}

    struct Message {
        std::function<void()> run;
        std::function<void()> refuse;  // when the apartment ends first; may be empty
    };

    // After end() the message is dropped without its refuse being called; the false result is the
    // poster's only notice.
    bool post(Message message) {
        std::lock_guard guard(lock_);
        if (ended_) return false;
        queue_.push_back(std::move(message));
        wake_.notify_all();
        return true;
    }
    // Takes the next message, waiting for one until done() (checked under the lock) is true.
    bool next(Message& out, const std::function<bool()>& done, bool wait) {
        // A queued message wins over done(): false comes back only once the queue is empty. done
        // runs with lock_ held, so it must not call into this apartment; it may be empty.
        std::unique_lock guard(lock_);
        for (;;) {
            if (!queue_.empty()) {
                out = std::move(queue_.front());
                queue_.pop_front();
                return true;
            }
            if (!wait || (done && done())) return false;
            wake_.wait(guard);
        }
    }
    void wake() {
        // Taking the lock closes the gap between a waiter's check of done() and its sleep; a
        // notification sent in that gap would be lost.
        std::lock_guard guard(lock_);
        wake_.notify_all();
    }
    // Under the apartment's lock, so that a waiter sees the change before it sleeps again.
    void signal(const std::function<void()>& change) {
        std::lock_guard guard(lock_);
        change();
        wake_.notify_all();
    }
    void end() {
        std::deque<Message> left;
        {
            // Marking the end and emptying the queue are one locked step, so a message is either
            // refused below or turned away by post(). The refusals run after the lock is released,
            // because completing a waiter takes that waiter's own lock.
            std::lock_guard guard(lock_);
            ended_ = true;
            left.swap(queue_);
        }
        for (Message& m : left)
            if (m.refuse) m.refuse();
    }
    bool sta() const { return sta_; }

  private:
    const bool sta_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Message> queue_;
    bool ended_ = false;
};

namespace {

// apartment is set exactly while count, the number of unmatched successful CoInitializeEx calls,
// is above zero.
struct ThreadState {
    ApartmentPtr apartment;
    int count = 0;
    // A thread that ends inside its single-threaded apartment (the main thread at exit among
    // them) serves no more calls: those waiting for it and those to come fail, instead of
    // waiting for ever (at exit, for a thread that the exit handlers join).
    ~ThreadState() {
        if (apartment && apartment->sta()) apartment->end();
    }
};
thread_local ThreadState state;

// Guards mta, apartments_alive, last_apartment_hook and host.
std::mutex process_lock;
// Weak, so the MTA goes with its last holder and the next thread to join makes a new one.
std::weak_ptr<Apartment> mta;
int apartments_alive = 0;  // threads in an apartment, the host's included
void (*last_apartment_hook)() = nullptr;

struct Host {
    ApartmentPtr apartment;
    std::thread thread;
    // Atomic because the host's loop reads it both under the apartment's lock, in next(), and
    // outside it.
    std::atomic<bool> stop{false};
};
Host* host = nullptr;

void dispatch(Apartment::Message& message) {
    message.run();
}

// Waits until done() while dispatching the caller's STA queue; a plain wait on a private
// condition otherwise. complete is called from any thread with a function that sets the flag.
class Completion {
  public:
    // Picks the constructing thread's STA, so a Completion must be made on the thread that will
    // wait.
    Completion() : apartment_(state.apartment && state.apartment->sta() ? state.apartment : nullptr) {}
    void complete() {
        if (apartment_) {
            apartment_->signal([&] { done_ = true; });
        } else {
            std::lock_guard guard(lock_);
            done_ = true;
            cv_.notify_all();
        }
    }
    void wait() {
        if (apartment_) {
            // Messages run here nested inside the caller's own call. Those already queued are
            // served before wait() returns, even if done_ is set by then.
            Apartment::Message m;
            while (apartment_->next(m, [&] { return done_; }, true)) dispatch(m);
        } else {
            std::unique_lock guard(lock_);
            cv_.wait(guard, [&] { return done_; });
        }
    }

  private:
    ApartmentPtr apartment_;
    bool done_ = false;  // under the apartment's lock, or lock_
    std::mutex lock_;
    std::condition_variable cv_;
};

void apartment_started() {
    std::lock_guard guard(process_lock);
    ++apartments_alive;
}

void apartment_ended() {
    Host* stopping = nullptr;
    void (*hook)() = nullptr;
    {
        std::lock_guard guard(process_lock);
        --apartments_alive;
        // Example: a worker and the host make 2; the worker leaves, the count is 1, and the worker
        // takes the host out. The thread check keeps the host from joining itself.
        if (host && apartments_alive == 1 && std::this_thread::get_id() != host->thread.get_id()) {
            stopping = std::exchange(host, nullptr);
        } else if (apartments_alive == 0) {
            hook = last_apartment_hook;
        }
    }
    if (stopping) {
        // Done without process_lock: the host thread takes that lock in its own apartment_ended(),
        // so joining it with the lock held would never finish.
        stopping->apartment->signal([&] { stopping->stop = true; });
        stopping->thread.join();
        delete stopping;
    }
    if (hook) hook();
}

}  // namespace

HRESULT CoInitializeEx(void*, uint32_t coinit) {
    bool sta = coinit & COINIT_APARTMENTTHREADED;
    if (state.count > 0) {
        // A refused mode change leaves count alone, so it must not be matched by a CoUninitialize.
        if (state.apartment->sta() != sta) return RPC_E_CHANGED_MODE;
        ++state.count;
        return S_FALSE;
    }
    if (sta) {
        state.apartment = std::make_shared<Apartment>(true);
    } else {
        // Held from the lookup to the store, so that two threads joining at once share one MTA.
        std::lock_guard guard(process_lock);
        state.apartment = mta.lock();
        if (!state.apartment) {
            state.apartment = std::make_shared<Apartment>(false);
            mta = state.apartment;
        }
    }
    state.count = 1;
    apartment_started();
    return S_OK;
}

HRESULT CoInitialize(void* reserved) {
    return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

void CoUninitialize() {
    if (state.count == 0 || --state.count > 0) return;
    // Emptied before end(), so code run by the refusals already sees this thread outside any
    // apartment.
    ApartmentPtr apartment = std::move(state.apartment);
    if (apartment->sta()) apartment->end();
    apartment.reset();
    apartment_ended();
}

ApartmentPtr com_current_apartment() {
    return state.apartment;
}

bool com_is_sta(const Apartment& apartment) {
    return apartment.sta();
}

HRESULT com_apartment_call(const ApartmentPtr& target, const std::function<HRESULT()>& call) {
    if (!target) return RPC_E_DISCONNECTED;
    if (!target->sta() || target == state.apartment) return call();
    struct Shared {
        // Stands as the answer when the message is refused, since refuse only completes the wait.
        HRESULT result = RPC_E_DISCONNECTED;
        ComPtr<IErrorInfo> error;
        Completion done;
    };
    // Shared with the message because the target thread may still be inside complete() when the
    // waiter returns. call can go by reference: it is used only before completion.
    auto shared = std::make_shared<Shared>();
    bool posted = target->post({[shared, &call] {
                                    // Clears what earlier work left on the target thread, so only
                                    // this call's error information is carried back.
                                    SetErrorInfo(0, nullptr);
                                    shared->result = call();
                                    GetErrorInfo(0, shared->error.out());
                                    shared->done.complete();
                                },
                                [shared] { shared->done.complete(); }});
    if (!posted) return RPC_E_DISCONNECTED;
    shared->done.wait();
    SetErrorInfo(0, shared->error.get());
    return shared->result;
}

// With no refuse function, a message still queued when the apartment ends vanishes without notice.
bool com_apartment_post(const ApartmentPtr& target, std::function<void()> message) {
    return target && target->post({std::move(message), nullptr});
}

size_t com_pump_messages() {
    if (!state.apartment || !state.apartment->sta()) return 0;
    // Own reference, as a message may call CoUninitialize. Messages posted by the dispatched ones
    // are served and counted too.
    ApartmentPtr apartment = state.apartment;
    size_t count = 0;
    Apartment::Message m;
    while (apartment->next(m, nullptr, false)) {
        dispatch(m);
        ++count;
    }
    return count;
}

uint32_t com_pumped_worker_call(const std::function<uint32_t()>& body) {
    auto done = std::make_shared<Completion>();
    uint32_t result = 0;
    std::thread worker([&] {
        result = body();
        done->complete();
    });
    done->wait();
    // The wait above already dispatched messages for as long as body ran; the join ensures the
    // worker is done with these locals.
    worker.join();
    return result;
}

void com_message_loop(const std::function<bool()>& stop) {
    if (!state.apartment || !state.apartment->sta()) return;
    ApartmentPtr apartment = state.apartment;
    // stop() is asked first because next() prefers messages. A stopped loop can thus leave
    // messages queued; on the host thread CoUninitialize then refuses them.
    Apartment::Message m;
    while (!stop() && apartment->next(m, stop, true)) dispatch(m);
}

void com_apartment_wake(const ApartmentPtr& target) {
    if (target) target->wake();
}

ApartmentPtr com_host_apartment() {
    static std::mutex starting;
    std::lock_guard one_at_a_time(starting);
    std::unique_lock guard(process_lock);
    if (host) return host->apartment;
    auto* made = new Host;
    std::mutex ready_lock;
    std::condition_variable ready;
    ApartmentPtr started;
    made->thread = std::thread([&, made] {
        CoInitialize(nullptr);
        {
            std::lock_guard g(ready_lock);
            started = state.apartment;
            ready.notify_all();
        }
        com_message_loop([made] { return made->stop.load(); });
        CoUninitialize();
    });
    // The new thread needs process_lock to count itself in CoInitialize, so waiting with it held
    // would deadlock. Meanwhile the starting mutex keeps a second caller from making another host.
    guard.unlock();
    {
        std::unique_lock g(ready_lock);
        ready.wait(g, [&] { return started != nullptr; });
    }
    guard.lock();
    // Filled in before host is published, so whoever finds host under process_lock also finds its
    // apartment.
    made->apartment = started;
    host = made;
    return started;
}

void com_set_last_apartment_hook(void (*hook)()) {
    std::lock_guard guard(process_lock);
    last_apartment_hook = hook;
}
