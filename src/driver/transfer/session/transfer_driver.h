// The common base of the two transfer drivers, KyvdtInitiator_ (this host sends) and KyvdtResponder_ (this host
// receives), and the factory that builds the one the session's role asks for.
//
// A transfer driver owns its session driver and the session adapter it takes from it, and its manager and modules
// (held by the derived driver). Loading runs the manager's begin_load, the derived driver's setup_modules (which
// creates, registers, connects and sets up its modules, and lists its workers in start order with add_worker),
// attaches the driver to the adapter and ends with end_load. start starts the workers in the listed order, finish
// stops and joins them in the reverse order between the manager's begin_unload and end_unload. The driver runs
// until the adapter is drained and the peer has sent its last message.
//
// Threads: create, start, finish and get_result on the end point's thread; abort from any thread; the port
// operations on the session's receiving thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "driver/driver_base.h"
#include "driver/node_properties.h"
#include "driver/runner.h"
#include "driver/transfer/session/initiator_adapter.h"
#include "driver/transfer/session/responder_adapter.h"
#include "driver/transfer/session/session_binding.h"
#include "driver/transfer/session/wire_path.h"

namespace kyv::driver::transfer {

template <class DriverBase, class Adapter, class Port>
class KyvdtTransferDriver : public DriverBase, public Port {
  public:
    using SessionDriver = session::KyvdtSessionDriver;

    ~KyvdtTransferDriver() override;

    void start() override;
    // With `tell_peer` the adapter stops handing out anything but signals; then the manager aborts (the first
    // status wins).
    void abort(std::uint16_t status, bool tell_peer) override;
    void finish() override;
    bool is_running() const override;
    std::uint16_t get_result() const override;
    // The manager's abort status: 0 while the transfer is not aborted.
    std::uint16_t abort_status() const { return manager().get_abort_status(); }
    // Called (on any thread) when is_running may have turned false; null removes it.
    void set_end_watcher(std::function<void()> watcher) { adapter_->set_end_watcher(std::move(watcher)); }

    Adapter& adapter() const noexcept { return *adapter_; }
    SessionDriver& session_driver() const noexcept { return *session_driver_; }

    // ---- Port ------------------------------------------------------------------------------------------------
    KyvdManager& port_manager() override { return manager(); }
    std::wstring port_to_host_string(ivra::ByteView bytes) override { return this->to_host_string(bytes); }

  protected:
    // Takes the adapter of its role from the session driver; none: IvraIllegalStateException.
    explicit KyvdtTransferDriver(std::unique_ptr<SessionDriver> session_driver);

    // The load sequence; call once from the derived driver's create.
    void load(const KyvnInitiatorTransferProperties& node, const KyvdStringConverter& converter);

    virtual KyvdManager& manager() = 0;
    virtual const KyvdManager& manager() const = 0;
    // Creates, registers, connects and sets up the modules (the manager's setup first).
    virtual void setup_modules(const KyvnInitiatorTransferProperties& node, const KyvdStringConverter& converter) = 0;
    // Lists a worker in start order.
    void add_worker(KyvdRunner& worker) { workers_.push_back(&worker); }
    // Retries `try_put` every 16 ms until it succeeds (true) or the manager was aborted (false): for a map that is
    // full, as the sync-file map is at 10000 files.
    bool put_when_room(const std::function<bool()>& try_put);

  private:
    std::unique_ptr<SessionDriver> session_driver_;
    std::unique_ptr<Adapter> adapter_;
    std::vector<KyvdRunner*> workers_;  // start order
    bool started_ = false;
    bool finished_ = false;
};

using KyvdtInitiatorDriverBase =
    KyvdtTransferDriver<KyvdInitiator, session::KyvpSessionInitiator_, session::KyvdtInitiatorPort>;

// The receiving side's base also holds its session input: every file request, directory request, data chunk and
// file sync response passes these checks before a module sees it.
//  - It waits for the manager to be loaded (30 polls, 100 ms apart) and fails with KyvdException when it is not.
//  - A file request's path becomes a KyvdPeerPath (a NUL, a ".." element or a path still absolute after the
//    stripping of "./", the trailing "/" and one leading "/": the manager aborts with 0xA003 before anything is
//    looked up); with the prefix bit, proper copy-and-sync in force, no sync mode and a destination that did not
//    exist at set-up, its first element goes. A source index must name a source the operation knows.
//  - A data chunk's offset plus length must not overflow.
class KyvdtResponderDriverBase
    : public KyvdtTransferDriver<KyvdResponder, session::KyvpSessionResponder_, session::KyvdtResponderPort> {
  public:
    static constexpr std::wstring_view input_owner = L"_kyv::driver::KyvdResponder";

    void notify_freq(session::ReceivedFileRequest request) final;
    void notify_dreq(session::ReceivedDirectoryRequest request) final;
    void notify_dchunk(session::ReceivedChunk chunk) final;
    void notify_fsync_resp(std::uint32_t file_seq, std::uint16_t code) final;

  protected:
    using KyvdtTransferDriver::KyvdtTransferDriver;

    // The checked requests. `target` is the entry's place below the destination (root: the destination itself).
    struct FileRequestInput {
        session::ReceivedFileRequest request;
        session::KyvdPeerPath source_path;  // the normalised path as the sender names it
        session::KyvdPeerPath target;
        bool target_is_destination = false;  // the entry is written as the destination itself
    };
    virtual void on_pre_confirm(FileRequestInput input) = 0;
    virtual void on_confirm(session::ReceivedFileRequest request) = 0;
    virtual void on_abort(session::ReceivedFileRequest request) = 0;
    virtual void on_directory_request(session::ReceivedDirectoryRequest request, session::KyvdPeerPath path) = 0;
    virtual void on_data_chunk(session::ReceivedChunk chunk) = 0;
    virtual void on_fsync_resp(std::uint32_t file_seq, std::uint16_t code) = 0;

    // What the checks need of the responder's destination and settings.
    virtual bool has_destination() const = 0;
    // The destination as given ("/" separators); whether it exists, and exists as a directory, now.
    virtual const std::wstring& destination_path() const = 0;
    virtual bool destination_exists() const = 0;
    virtual bool destination_is_directory() const = 0;
    // The first-element rule: proper copy-and-sync in force, no sync mode, destination absent at set-up.
    // Whether `path`, named with the source's own name first, loses that name below the destination.
    virtual bool strips_first_element(const session::KyvdPeerPath& path) = 0;
    // The number of sources the operation knows (0: not known, no check).
    virtual std::uint32_t known_source_count() const = 0;

  private:
    // Waits for the manager; false when it did not load.
    bool wait_manager_loaded();
    session::KyvdPeerPath normalise(const std::wstring& path, bool prefix);
};

// Builds the driver of the session's role: exactly one of the two is set. Defined by the node layer, which sees
// both drivers. A security exception becomes a KyvdException 0xA003, other runtime failures a KyvdException 0.
struct KyvdtDrivers {
    std::unique_ptr<KyvdtInitiatorDriverBase> initiator;
    std::unique_ptr<KyvdtResponderDriverBase> responder;
};
class KyvdtFactory {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::KyvdtFactory";
    static KyvdtDrivers create(std::unique_ptr<session::KyvdtSessionDriver> session_driver,
                               const KyvnInitiatorTransferProperties& node, const KyvdStringConverter& converter);
};

extern template class KyvdtTransferDriver<KyvdInitiator, session::KyvpSessionInitiator_, session::KyvdtInitiatorPort>;
extern template class KyvdtTransferDriver<KyvdResponder, session::KyvpSessionResponder_, session::KyvdtResponderPort>;

}  // namespace kyv::driver::transfer
