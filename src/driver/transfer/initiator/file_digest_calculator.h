// The digest of each source file that the receiving side wants to compare, on a thread of its own so that reading
// large files does not hold up the requester (see KyvdtFileDigester). The file is read through its own reader, with
// the source's lock settings; a whole file that leaves the transfer meanwhile stops being read.
#pragma once

#include <cstdint>
#include <memory>

#include "driver/transfer/common/file_digester.h"
#include "driver/transfer/initiator/file_requester.h"
#include "driver/transfer/initiator/initiator_module.h"

namespace kyv::driver::transfer::initiator {

class KyvdtiFileDigestCalculator : public KyvdtiModule {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::initiator::KyvdtiFileDigestCalculator";

    KyvdtiFileDigestCalculator();
    void set_requester(KyvdtiFileRequester* requester) noexcept { requester_ = requester; }
    void setup();
    void notify_block_size(std::uint32_t size) noexcept { block_size_ = size; }

    // Digests one file into its record; the bytes hashed.
    std::uint64_t calculate(KyvdtiFile& file);

  protected:
    std::uint8_t perform() override;

  private:
    KyvdtiFileRequester* requester_ = nullptr;
    KyvdtFileDigester digester_;
    std::atomic<std::uint32_t> block_size_{0};
};

}  // namespace kyv::driver::transfer::initiator
