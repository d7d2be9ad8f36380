/*
 * Exercises apartments with real threads: calls through proxies, callbacks, events, error
 * information, apartment shutdown and initialisation counts. ServingApartment supplies a second
 * single-threaded apartment whose object is reached through the Global Interface Table, while the
 * ApartmentTest fixture puts the test's own thread in one too. Thread numbers returned by the
 * sample object show where a call really ran. Wherever another thread needs to call into the
 * test's apartment, the test must serve messages rather than simply block.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "platform/com/activation.h"
#include "platform/com/apartment.h"
#include "platform/com/git.h"
#include "platform/com/tests/sample_object.h"

namespace {

// The calling thread must already have joined an apartment, since CoCreateInstance fails
// otherwise.
ComPtr<IGlobalInterfaceTable> git() {
    ComPtr<IGlobalInterfaceTable> table;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                     IGlobalInterfaceTable::iid, table.out_void()));
    return table;
}

// An STA thread that owns one CSample, publishes it in the Global Interface Table and serves
// calls until stopped.
class ServingApartment {
  public:
    // Returns only after the thread has signalled ready, so apartment_, number_ and cookie_ are
    // set before another thread reads them.
    ServingApartment() {
        std::promise<void> ready;
        thread_ = std::thread([this, &ready] {
            CoInitialize(nullptr);
            apartment_ = com_current_apartment();
            number_ = thread_number();
            {
                // The inner scope drops this thread's own reference before serving starts; the
                // table's registration then keeps the object alive.
                ComPtr<ISample> sample = com_make<CSample, ISample>(nullptr, sample_module());
                git()->RegisterInterfaceInGlobal(sample.get(), ISample::iid, &cookie_);
            }
            ready.set_value();
            com_message_loop([this] { return stop_.load(); });
            // Revoked on the owning thread, before CoUninitialize, because git() still needs the
            // apartment.
            git()->RevokeInterfaceFromGlobal(cookie_);
            CoUninitialize();
        });
        ready.get_future().wait();
    }
    ~ServingApartment() { stop(); }
    // Can be called twice, as when a test stops the apartment and the destructor follows: after
    // the join the thread is no longer joinable.
    void stop() {
        if (!thread_.joinable()) return;
        // Set before the wake, so that the loop finds the condition true when it looks again.
        stop_ = true;
        com_apartment_wake(apartment_);
        thread_.join();
    }
    // Called from another apartment, this yields a proxy, so calls on the result run on the
    // serving thread.
    ComPtr<ISample> get() {
        ComPtr<ISample> sample;
        EXPECT_EQ(S_OK, git()->GetInterfaceFromGlobal(cookie_, ISample::iid, sample.out_void()));
        return sample;
    }
    int32_t number() const { return number_; }

  private:
    // Started in the constructor's body, when the members declared below are already initialised.
    std::thread thread_;
    ApartmentPtr apartment_;
    uint32_t cookie_ = 0;
    int32_t number_ = 0;
    std::atomic<bool> stop_{false};
};

class ApartmentTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(S_OK, CoInitialize(nullptr)); }
    void TearDown() override { CoUninitialize(); }
};

TEST_F(ApartmentTest, CallsRunOnTheObjectsThreadAndCalleeCallsBackIntoTheWaitingCaller) {
    ServingApartment other;
    ComPtr<ISample> remote = other.get();
    ASSERT_TRUE(remote);
    int32_t where = 0;
    ASSERT_EQ(S_OK, remote->Thread(&where));
    EXPECT_EQ(other.number(), where);
    EXPECT_NE(thread_number(), where);

    // The callee calls the caller's own object while the caller waits for it.
    ComPtr<IDispatch> mine = com_make<CSample, IDispatch>(nullptr, sample_module());
    int32_t answered_on = 0;
    ASSERT_EQ(S_OK, remote->CallBack(mine.get(), &answered_on));
    EXPECT_EQ(thread_number(), answered_on) << "the callback ran on the waiting apartment's thread";

    // The value needs more than 32 bits; cut to 32 it would come back as 0xAABBCCDD and fail the
    // check.
    int64_t echoed = 0;
    ASSERT_EQ(S_OK, remote->Echo(int64_t(0x7F00AABBCCDD), &echoed));
    EXPECT_EQ(int64_t(0x7F00AABBCCDD), echoed);

    // Late binding through the proxy reaches the same object.
    ComPtr<IDispatch> dispatch = remote.as<IDispatch>();
    ASSERT_TRUE(dispatch);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    Variant result;
    // Dispatch id 2 takes no arguments and answers with the object's thread number, which makes it
    // comparable with the direct Thread call above.
    ASSERT_EQ(S_OK, dispatch->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr));
    EXPECT_EQ(other.number(), result.lVal);
}

// A typed interface pointer passed through a proxy reaches the other apartment as a proxy of its
// own: the remote object's calls on it run back on the caller's thread, and the typed result
// comes back as a proxy too.
TEST_F(ApartmentTest, TypedInterfacePointersTravelAsProxies) {
    ServingApartment other;
    ComPtr<ISample> remote = other.get();
    ASSERT_TRUE(remote);
    ComPtr<ISample> mine = com_make<CSample, ISample>(nullptr, sample_module());
    ASSERT_EQ(S_OK, remote->put_Peer(mine.get()));
    int32_t where = 0;
    ASSERT_EQ(S_OK, remote->PeerThread(&where));
    EXPECT_EQ(thread_number(), where);

    // The opposite direction: a local object stores the remote proxy, and the pointer read back
    // must still lead to the other thread.
    ASSERT_EQ(S_OK, mine->put_Peer(remote.get()));
    ComPtr<ISample> back;
    ASSERT_EQ(S_OK, mine->get_Peer(back.out()));
    ASSERT_EQ(S_OK, back->Thread(&where));
    EXPECT_EQ(other.number(), where);
    // The two objects refer to each other across apartments. Both links are cleared while the
    // other apartment still serves calls, since the first call goes through its proxy.
    ASSERT_EQ(S_OK, remote->put_Peer(nullptr));
    ASSERT_EQ(S_OK, mine->put_Peer(nullptr));
}

TEST_F(ApartmentTest, ErrorInformationComesBackToTheCallersThread) {
    ServingApartment other;
    ComPtr<ISample> remote = other.get();
    ASSERT_EQ(E_FAIL, remote->Fail());
    ComPtr<IErrorInfo> info;
    ASSERT_EQ(S_OK, GetErrorInfo(0, info.out()));
    Bstr description;
    info->GetDescription(description.out());
    EXPECT_EQ("Sample failure", description.utf8());
    int32_t where = 0;
    // GetErrorInfo above already took the error; this successful call must not bring one back.
    ASSERT_EQ(S_OK, remote->Thread(&where));
    EXPECT_EQ(S_FALSE, GetErrorInfo(0, info.out())) << "a succeeding call leaves no stale error";
}

TEST_F(ApartmentTest, EventsFiredFromAnotherThreadArriveOnTheObjectsApartment) {
    ComPtr<ISample> sample = com_make<CSample, ISample>(nullptr, sample_module());
    ComPtr<IDispatch> sink = com_make<EventSink, IDispatch>();
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(S_OK, sample.as<IConnectionPointContainer>()->FindConnectionPoint(IID__ISampleEvents, point.out()));
    uint32_t advise = 0;
    ASSERT_EQ(S_OK, point->Advise(sink.get(), &advise));
    uint32_t cookie = 0;
    ASSERT_EQ(S_OK, git()->RegisterInterfaceInGlobal(sample.get(), ISample::iid, &cookie));

    // Starts as a failure code, so a worker that never stores a result cannot pass as success.
    std::atomic<HRESULT> fired{E_UNEXPECTED};
    std::atomic<bool> worker_done{false};
    ApartmentPtr here = com_current_apartment();
    std::thread worker([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        {
            // The scope releases the proxy before CoUninitialize, while the worker is still in its
            // apartment.
            ComPtr<ISample> remote;
            git()->GetInterfaceFromGlobal(cookie, ISample::iid, remote.out_void());
            fired = remote ? remote->Fire(11) : E_FAIL;
        }
        CoUninitialize();
        // Stored before the wake, otherwise the loop could look, see false and go back to waiting.
        worker_done = true;
        com_apartment_wake(here);
    });
    auto* events = static_cast<EventSink*>(sink.get());
    // The apartment serves the worker's calls (and the release of its proxy) until it is done.
    com_message_loop([&] { return worker_done.load(); });
    // Joining is possible only after the loop: the worker's Fire call waits for this thread, so an
    // earlier join would block both.
    worker.join();
    EXPECT_EQ(S_OK, fired.load());
    auto got = events->events();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("11,fired", got[0].args);
    EXPECT_EQ(thread_number(), got[0].thread);
    EXPECT_EQ(S_OK, point->Unadvise(advise));
    EXPECT_EQ(S_OK, git()->RevokeInterfaceFromGlobal(cookie));
}

// The proxy outlives the apartment behind it, and a call through it must return an error instead
// of waiting for a thread that is gone.
TEST_F(ApartmentTest, CallsIntoAnEndedApartmentFail) {
    ComPtr<ISample> remote;
    {
        ServingApartment other;
        remote = other.get();
        other.stop();
    }
    int32_t where = 0;
    EXPECT_EQ(RPC_E_DISCONNECTED, remote->Thread(&where));
}

TEST_F(ApartmentTest, PumpedWorkerCallKeepsDispatching) {
    ApartmentPtr here = com_current_apartment();
    std::atomic<bool> served{false};
    uint32_t result = com_pumped_worker_call([&] {
        // The worker needs the waiting apartment to serve a message before it can end.
        std::promise<void> done;
        com_apartment_post(here, [&] {
            served = true;
            done.set_value();
        });
        // If the waiting caller did not dispatch messages, the posted function would not run, the
        // wait would end after 30 seconds and the result would be 0 instead of 7.
        return done.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready ? 7u : 0u;
    });
    EXPECT_EQ(7u, result);
    EXPECT_TRUE(served.load());
}

// Uses a new thread so that the count starts at zero and the test runner's thread is unaffected.
// Both S_OK and S_FALSE count as a join and need a CoUninitialize each; the refused change of mode
// does not, so two calls leave the apartment.
TEST(Apartments, InitialisationCountsAndModes) {
    std::thread([] {
        EXPECT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        EXPECT_EQ(S_FALSE, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        EXPECT_EQ(RPC_E_CHANGED_MODE, CoInitialize(nullptr));
        CoUninitialize();
        EXPECT_NE(nullptr, com_current_apartment()) << "still joined after one of two";
        CoUninitialize();
        EXPECT_EQ(nullptr, com_current_apartment());
        ComPtr<IUnknown> none;
        EXPECT_EQ(CO_E_NOTINITIALIZED, CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr,
                                                        CLSCTX_INPROC_SERVER, IID_IUnknown, none.out_void()));
    }).join();
}

// A thread that ends without leaving its single-threaded apartment, as the main thread does at
// exit, serves no more calls: a call that waited for it, and one made afterwards, fail.
TEST(Apartments, CallsIntoTheApartmentOfAnEndedThreadFail) {
    std::promise<ApartmentPtr> home_of;
    std::promise<void> calling;
    std::thread owner([&] {
        CoInitialize(nullptr);
        home_of.set_value(com_current_apartment());
        calling.get_future().wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the call waits by now
    });
    const ApartmentPtr home = home_of.get_future().get();
    // Shared with the detached thread, which may still hold the promise after the test has given
    // up waiting.
    auto waited = std::make_shared<std::promise<HRESULT>>();
    std::future<HRESULT> result = waited->get_future();
    // Detached rather than joined, so a call that hangs shows up as the timeout below instead of
    // blocking the test.
    std::thread([home, waited, &calling] {
        // Signalled just before the call, because the owner thread stays alive only briefly after
        // this.
        calling.set_value();
        waited->set_value(com_apartment_call(home, [] { return S_OK; }));
    }).detach();
    owner.join();
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(20)))
        << "the call still waits for the ended thread";
    EXPECT_EQ(RPC_E_DISCONNECTED, result.get());
    EXPECT_EQ(RPC_E_DISCONNECTED, com_apartment_call(home, [] { return S_OK; }));
}

}  // namespace

namespace {

constexpr CLSID kHostedSample = make_guid("8C1E0001-0000-4000-8000-0000000000AA");

TEST(HostApartment, ApartmentClassCreatedFromTheMtaLivesOnTheHostThread) {
    // Registered by address, so the factory must outlive the test body. The static flag beside it
    // limits registration to once per process, even when the test is repeated.
    static ClassFactory factory(sample_module(), CSample_create, ClassFactory::Kind::ordinary);
    static bool registered = (com_register_builtin_class(kHostedSample, nullptr, &factory, "Apartment"), true);
    ASSERT_TRUE(registered);
    // The creating thread joins the multithreaded apartment, which cannot host an "Apartment"
    // class itself. A failed ASSERT in here leaves only this lambda, not the test body.
    std::thread([] {
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        {
            // Both proxies are released at the end of this scope, before the thread leaves its
            // apartment.
            ComPtr<ISample> sample;
            ASSERT_EQ(S_OK, CoCreateInstance(kHostedSample, nullptr, CLSCTX_INPROC_SERVER, ISample::iid,
                                             sample.out_void()));
            int32_t first = 0, second = 0;
            ASSERT_EQ(S_OK, sample->Thread(&first));
            EXPECT_NE(thread_number(), first) << "the object runs on the host apartment's thread";
            ComPtr<ISample> another;
            ASSERT_EQ(S_OK, CoCreateInstance(kHostedSample, nullptr, CLSCTX_INPROC_SERVER, ISample::iid,
                                             another.out_void()));
            ASSERT_EQ(S_OK, another->Thread(&second));
            EXPECT_EQ(first, second) << "one host apartment serves them all";
        }
        CoUninitialize();
    }).join();
}

}  // namespace
