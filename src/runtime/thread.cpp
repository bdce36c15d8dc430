#include "runtime/thread.h"

#include <system_error>

#include "platform/host.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace ivra {

namespace {

constexpr std::wstring_view owner = L"ivra::_rt::IvraThread";

thread_local IvraThreadIdentity* current = nullptr;
thread_local std::unique_ptr<IvraPseudoThread> pseudo;

}  // namespace

std::unique_ptr<IvraThread> IvraThread::create(IvraRunnable& runnable, std::wstring name) {
    try {
        return std::make_unique<IvraThread>(Token{}, runnable, std::move(name));
    } catch (const std::bad_alloc& e) {
        throw IvraStdException(std::wstring(owner), e);
    }
}

IvraThread::IvraThread(Token, IvraRunnable& runnable, std::wstring name)
    : IvraThreadIdentity(std::move(name)), runnable_(runnable) {}

IvraThread::~IvraThread() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    if (thread_.joinable()) thread_.detach();
}

void IvraThread::start() {
    if (started_.exchange(true)) {
        throw IvraIllegalStateException(std::wstring(owner), L"The thread was started already.");
    }
    try {
        thread_ = std::thread([this] { body(); });
    } catch (const std::system_error& e) {
        started_ = false;
        throw IvraIllegalStateException(std::wstring(owner),
                                        L"A thread could not be started: " + text::from_utf8(e.what()));
    }
}

void IvraThread::body() {
    current = this;
    id_.store(platform::thread_id());
    platform::set_thread_name(text::to_utf8(name_));
    try {
        runnable_.run();
    } catch (const IvraException& e) {
        log_info_always(owner, L"run %ls: %hs", name_, e.what());
    } catch (const std::exception& e) {
        log_info_always(owner, L"run %ls: %hs", name_, e.what());
    }
    current = nullptr;
}

void IvraThread::join() {
    if (!started_) throw IvraRuntimeException(std::wstring(owner), L"The thread was not started.");
    if (is_current()) throw IvraRuntimeException(std::wstring(owner), L"A thread cannot join itself.");
    if (!thread_.joinable()) return;  // joined before
    thread_.join();
}

bool IvraThread::is_current() const noexcept {
    return &current_thread() == this;
}

std::unique_ptr<IvraPseudoThread> IvraPseudoThread::create(std::wstring name) {
    try {
        return std::make_unique<IvraPseudoThread>(Token{}, std::move(name));
    } catch (const std::bad_alloc& e) {
        throw IvraStdException(L"ivra::_rt::IvraPseudoThread", e);
    }
}

IvraPseudoThread::IvraPseudoThread(Token, std::wstring name) : IvraThreadIdentity(std::move(name)) {
    id_.store(platform::thread_id());
}

IvraThreadIdentity& current_thread() {
    if (current != nullptr) return *current;
    if (!pseudo) pseudo = IvraPseudoThread::create();
    current = pseudo.get();
    return *current;
}

}  // namespace ivra
