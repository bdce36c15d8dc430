/*
 * Binds a session and a query function once, and answers from them whether the session has a
 * secondary-channel cluster. The other methods refuse an operation with an exception, or read and
 * close the stored handles under the mutex that also guards the binding. bind must come before
 * has_sch_cluster.
 */
#include "proto/session/privilege_separation.h"

#include "platform/socket.h"
#include "runtime/exception.h"

namespace kyv::proto {

void KyvpSessionPrivilegeSeparationManager::bind(KyvpStageSession& session,
                                                 bool has_sch_cluster_fn(KyvpStageSession&)) {
    std::lock_guard lock(mutex_);
    if (session_ != nullptr) throw ivra::IvraIllegalStateException(std::wstring(class_name), L"Bound already.");
    session_ = &session;
    has_cluster_ = has_sch_cluster_fn;
}

bool KyvpSessionPrivilegeSeparationManager::has_sch_cluster() {
    std::lock_guard lock(mutex_);
    if (session_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(class_name), L"Not bound.");
    // A null function given to bind means no cluster. The function runs with mutex_ held, so it
    // must not call this manager's locking methods.
    return has_cluster_ != nullptr && has_cluster_(*session_);
}

void KyvpSessionPrivilegeSeparationManager::raise_close_io_handle_error() {
    throw ivra::IvraStdException(std::wstring(class_name),
                                 L"Closing an I/O handle of a session with secondary channels is not supported.", 0);
}

void KyvpSessionPrivilegeSeparationManager::apply_access_rights(bool auth_required) {
    if (auth_required)
        throw ivra::IvraIllegalStateException(
            std::wstring(class_name), L"User security context was not found in applying access rights on this thread.");
}

void KyvpSessionPrivilegeSeparationManager::release_privsep_channel() {
    throw ivra::IvraStdException(std::wstring(class_name),
                                 L"Sharing a transport with a separated process is not supported.", 0);
}

int KyvpSessionPrivilegeSeparationManager::pipe_handle() {
    std::lock_guard lock(mutex_);
    return pipe_handle_;
}

int KyvpSessionPrivilegeSeparationManager::socket_handle() {
    std::lock_guard lock(mutex_);
    return socket_handle_;
}

void KyvpSessionPrivilegeSeparationManager::close_pipe_handle() {
    std::lock_guard lock(mutex_);
    if (pipe_handle_ == invalid_handle) return;
    ivra::platform::close_descriptor(pipe_handle_);
    // Marked invalid so that a second call does not close a descriptor number that the system may
    // have given out again.
    pipe_handle_ = invalid_handle;
}

}  // namespace kyv::proto
