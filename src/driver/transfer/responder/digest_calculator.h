// Computes this side's digest of a destination (the whole file, or its first resume-offset bytes) for the
// comparisons that the file responder makes by digest, on a thread of its own so that long reads do not hold up
// the answers to other requests (see KyvdtFileDigester). The destination is read directly, or its partial file when
// a resume compares its head; without disk I/O nothing is read and the digest is that of no bytes.
#pragma once

#include <cstdint>
#include <memory>

#include "driver/module_state.h"
#include "driver/runner.h"
#include "driver/transfer/common/file_digester.h"
#include "driver/transfer/responder/file_responder.h"
#include "driver/transfer/responder/recorded_runner.h"

namespace kyv::driver::transfer::responder {

class KyvdtrFileDigestCalculator : public KyvdtrRecordedRunner {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::responder::KyvdtrFileDigestCalculator";

    KyvdtrFileDigestCalculator();
    void set_manager(KyvdtrManager* manager);
    void set_file_responder(KyvdtrFileResponder* responder) noexcept { responder_ = responder; }
    void setup();
    KyvdModuleState& state() noexcept { return state_; }
    // Digests the destination (or its partial file) of `file` into its destination digest; the bytes hashed.
    std::uint64_t calculate(KyvdtrFile& file);

  protected:
    std::uint8_t step() override;

  private:
    std::uint8_t finish(std::uint8_t code);

    KyvdtrManager* manager_ = nullptr;
    KyvdtrFileResponder* responder_ = nullptr;
    KyvdModuleState state_;
    KyvdtFileDigester digester_;
};

}  // namespace kyv::driver::transfer::responder
