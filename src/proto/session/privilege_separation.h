// The link between a session and a separated, lower-privileged server process. These programs never separate
// processes: the manager is built, bound once and asked whether the session has secondary channels; sharing a
// transport with a separated process is refused.
//
// Threads: the session's thread binds it; the mutex guards the binding.
#pragma once

#include <mutex>
#include <string>

#include "base/shared_data.h"

namespace kyv::proto {

class KyvpStageSession;

class KyvpSessionPrivilegeSeparationManager final : public NotSharedData<KyvpSessionPrivilegeSeparationManager> {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::proto::KyvpSessionPrivilegeSeparationManager";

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

  private:
    std::mutex mutex_;  // guards the binding
    KyvpStageSession* session_ = nullptr;
    bool (*has_cluster_)(KyvpStageSession&) = nullptr;
    int pipe_handle_ = -1;
};

}  // namespace kyv::proto
