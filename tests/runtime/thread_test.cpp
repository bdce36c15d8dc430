#include "runtime/thread.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>

#include "runtime/exception.h"
#include "runtime/log_capture.h"

namespace ivra {
namespace {

struct Recorder : IvraRunnable {
    IvraThreadIdentity* seen = nullptr;
    std::string system_name;
    std::wstring name_inside;
    void run() override {
        seen = &current_thread();
        name_inside = seen->get_name();
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        system_name = name;
    }
};

TEST(Thread, RunsUnderItsNameAndIsItsOwnCurrentThread) {
    Recorder recorder;
    auto thread = IvraThread::create(recorder, L"transfer-sender-channel-3");
    EXPECT_THROW(thread->join(), IvraRuntimeException) << "not started";
    thread->start();
    EXPECT_THROW(thread->start(), IvraIllegalStateException);
    thread->join();
    EXPECT_EQ(recorder.seen, thread.get());
    EXPECT_EQ(recorder.name_inside, L"transfer-sender-channel-3") << "the runtime keeps the whole name";
    EXPECT_EQ(recorder.system_name, "transfer-sender") << "the system keeps 15 bytes";
    EXPECT_NE(thread->get_id(), 0u);
    EXPECT_FALSE(thread->is_current());
}

TEST(Thread, ForeignThreadsGetOnePseudoThreadEach) {
    IvraThreadIdentity& main_thread = current_thread();
    EXPECT_EQ(&current_thread(), &main_thread) << "kept for the thread";
    EXPECT_EQ(dynamic_cast<IvraPseudoThread*>(&main_thread) != nullptr, true);
    EXPECT_EQ(main_thread.get_name(), L"");
    IvraThreadIdentity* other = nullptr;
    std::thread([&] { other = &current_thread(); }).join();
    EXPECT_NE(other, &main_thread);
}

TEST(Thread, JoiningItselfFailsAndEscapingExceptionsAreLogged) {
    struct SelfJoin : IvraRunnable {
        IvraThread* self = nullptr;
        std::atomic<bool> refused{false};
        void run() override {
            try {
                self->join();
            } catch (const IvraRuntimeException&) {
                refused = true;
            }
            throw IvraIllegalStateException(L"_kyv::Test", L"escaped");
        }
    } body;
    kyv_test::LogCapture log;
    auto thread = IvraThread::create(body, L"selfish");
    body.self = thread.get();
    thread->start();
    thread->join();
    EXPECT_TRUE(body.refused);
    EXPECT_TRUE(log.contains(L"run selfish: ivra::_rt::IvraIllegalStateException @ _kyv::Test:L"));
}

}  // namespace
}  // namespace ivra
