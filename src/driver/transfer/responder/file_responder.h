// The module that answers the sending side's file requests. Each entry is asked about twice: at pre-confirm
// (may it be sent, from where) and at confirm (just before its data). The rules decide whether it is transferred,
// skipped, refused or resumed, whether a conflicting or excluded destination entry goes first, whether the user or
// the application is asked, and whether the destination's digest must be computed first.
//
// Threads: the session's receiving thread offers requests (offer_pre_confirm, offer_confirm, hand_over); the
// module's own thread answers them; the digest calculator polls digest work and hands results over. The responder
// mutex is taken only when digests are compared; it comes before any queue's own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "driver/module_state.h"
#include "driver/runner.h"
#include "driver/transfer/common/bounded_containers.h"
#include "driver/transfer/common/notified_block_size.h"
#include "driver/transfer/responder/recorded_runner.h"
#include "driver/transfer/responder/responder_manager.h"

namespace kyv::driver::transfer::responder {

class KyvdtrFileResponder : public KyvdtrRecordedRunner {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::responder::KyvdrFileResponder";

    KyvdtrFileResponder();
    ~KyvdtrFileResponder() override;

    void set_manager(KyvdtrManager* manager);
    void setup();
    KyvdModuleState& state() noexcept { return state_; }

    // The request intake.
    void offer_pre_confirm(const KyvdtrFilePtr& file, std::uint16_t status);
    void offer_confirm(const KyvdtrFilePtr& file);
    // Pairs a confirm request carrying the sender's digest with this side's digest of the same file.
    void hand_over_to_confirming(const KyvdtrFilePtr& file);
    void set_no_further_requests() noexcept { no_further_requests_.store(true); }
    void notify_block_size(std::uint32_t size);
    bool uses_mutex() const noexcept { return use_mutex_; }
    std::mutex& responder_mutex() noexcept { return mutex_; }

    // The digest calculator's side.
    void request_digest(const KyvdtrFilePtr& file);
    // The next file to digest; null while one is out, and once this module has finished with none queued, or the
    // run is aborted or unloading.
    KyvdtrFilePtr poll_digest_request();
    // After the digest is stored: hands the file over and clears it.
    void digest_done(const KyvdtrFilePtr& file);

    // The rules (public for the tests of each rule).
    std::uint16_t validate_file(const KyvdtrFilePtr& file, bool pre);
    std::uint16_t validate_file_app_skipping(const KyvdtrFilePtr& file);
    std::uint16_t validate_file_conflict(KyvdtrFile& file, bool& delete_first);
    std::uint16_t validate_file_sync_ex_modified_and_size(const KyvdtrFilePtr& file, bool delete_first);
    std::uint16_t validate_file_sync_ex_modified_and_size_ex(KyvdtrFile& file, bool time_rules, bool size_rules,
                                                             bool delete_first);
    std::uint16_t validate_file_sync_ex_checksum(KyvdtrFile& file);
    std::uint16_t validate_output_records(KyvdtrFile& file);
    std::uint16_t validate_resume(const KyvdtrFilePtr& file, bool pre);
    std::uint16_t validate_file_ident_up_to_resume_pos(KyvdtrFile& file);
    bool is_resume_requested(const KyvdtrFile& file) const;
    std::uint16_t delete_conflicted(KyvdtrFile& file);
    std::uint16_t delete_excluded(KyvdtrFile& file);
    std::uint16_t delete_file(KyvdtrFile& file, bool excluded);
    bool delete_recursively(const std::wstring& path, const KyvdtrFile& file, const std::wstring& relative,
                            bool excluded, bool recursion, bool& not_empty);

  protected:
    std::uint8_t step() override;

  private:
    std::uint8_t perform();
    void perform_pre_confirming(const KyvdtrFilePtr& file);
    void perform_confirming(const KyvdtrFilePtr& file);
    std::uint8_t finish(std::uint8_t code);
    bool request_confirm_ui(KyvdtrFile& file);
    bool request_confirm_ff(KyvdtrFile& file);
    bool integrity_check_applies() const;
    bool sync_mode() const;
    std::uint16_t receiver_link_rules(const KyvdtrFile& file) const;
    void wait_or_abort(const std::function<bool()>& offer);

    KyvdtrManager* manager_ = nullptr;
    KyvdModuleState state_;
    std::mutex mutex_;
    bool use_mutex_ = false;
    BoundedQueue<KyvdtrFilePtr> pre_confirm_queue_;
    BoundedQueue<KyvdtrFilePtr> digest_queue_;
    BoundedQueue<KyvdtrFilePtr> confirm_queue_;
    std::mutex waiting_mutex_;  // guards waiting_ and handed_out_
    std::map<std::uint32_t, KyvdtrFilePtr> waiting_;
    KyvdtrFilePtr handed_out_;
    std::atomic<bool> no_further_requests_{false};
    std::mutex block_mutex_;  // guards the block-size notice
    KyvdtNotifiedBlockSize block_size_;
    std::wstring skipped_dir_;
    bool delete_skipped_at_exit_ = false;
};

}  // namespace kyv::driver::transfer::responder
