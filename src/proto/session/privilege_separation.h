// The link between a session and a separated, lower-privileged server process. These programs never separate
// processes: the manager is built and bound once by the session handler and asked whether the session has secondary
// channels; it never holds a child process, and its pipe handle stays invalid. Sharing a transport with a separated
// process is refused.
//
// Threads: the session's thread binds it; the mutex guards the binding and the handles.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/shared_data.h"
#include "platform/child_process.h"

namespace kyv::proto {

class KyvpStageSession;

class KyvpSessionPrivilegeSeparationManager final : public NotSharedData<KyvpSessionPrivilegeSeparationManager> {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::proto::KyvpSessionPrivilegeSeparationManager";
    static constexpr int invalid_handle = -1;

    // Once; a second binding raises IvraIllegalStateException.
    void bind(KyvpStageSession& session, bool has_sch_cluster_fn(KyvpStageSession&));
    // Whether the bound session has a secondary-channel cluster; unbound: IvraIllegalStateException.
    bool has_sch_cluster();
    // The node's I/O-handle close in the server role of a session with secondary channels: IvraStdException.
    [[noreturn]] void raise_close_io_handle_error();
    // Sharing a transport with a separated process is not supported here: IvraStdException.
    [[noreturn]] void release_privsep_channel();
    // Gives the calling thread the session user's access rights. No session user runs under a security context of
    // its own here: a session that requires authentication raises IvraIllegalStateException, any other keeps the
    // process's own rights.
    static void apply_access_rights(bool auth_required);

    // The separated child process; null while none runs.
    ivra::platform::ChildProcess* child_process() noexcept { return child_.get(); }
    // The saved I/O handle the separated process was given, and the socket beside it (invalid_handle: none).
    int pipe_handle();
    int socket_handle();
    // Closes the saved I/O handle and marks it invalid; nothing when it is invalid.
    void close_pipe_handle();

  private:
    std::mutex mutex_;  // guards the binding and the handles
    KyvpStageSession* session_ = nullptr;
    bool (*has_cluster_)(KyvpStageSession&) = nullptr;
    std::unique_ptr<ivra::platform::ChildProcess> child_;
    int pipe_handle_ = invalid_handle;
    int socket_handle_ = invalid_handle;
};

}  // namespace kyv::proto
