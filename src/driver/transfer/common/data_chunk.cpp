#include "driver/transfer/common/data_chunk.h"

#include <algorithm>

#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::driver::transfer {

void KyvdtDataChunk::set_file_digest(std::uint8_t method, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    if (bytes.size() > digest.size()) {
        throw ivra::IvraIllegalArgumentException(L"_kyv::driver::transfer::KyvdtDataChunk",
                                                 L"A file digest is longer than 256 bytes.");
    }
    std::copy(bytes.begin(), bytes.end(), digest.begin());
    digest_method = method;
    digest_length = bytes.size();
}

std::uint64_t KyvdtDataChunkQueue::charge_of(const KyvdtDataChunk& chunk) noexcept {
    return saturating_add(saturating_add(chunk.length, chunk.header_length), chunk_overhead);
}

bool KyvdtDataChunkQueue::offer(std::unique_ptr<KyvdtDataChunk>& chunk) {
    if (!chunk) throw ivra::IvraNullPointerException(std::wstring(class_name));
    const std::uint64_t charge = charge_of(*chunk);
    return queue_.offer(chunk, charge);
}

void KyvdtDataChunkQueue::set_capacity(std::uint64_t bytes) {
    queue_.set_capacity(bytes);
    queue_.set_refill_mark(bytes / 2);
    ivra::log_debug(class_name, L"set_capacity done (%llu).", static_cast<unsigned long long>(bytes));
}

bool KyvdtFileQueue::offer(KyvdtFile* file) {
    if (file == nullptr) throw ivra::IvraNullPointerException(std::wstring(class_name));
    return queue_.offer(file, file->size);
}

bool KyvdtFileMap::put(std::uint32_t seq, KyvdtFile* file, KyvdtFile** previous) {
    if (file == nullptr) throw ivra::IvraNullPointerException(std::wstring(class_name));
    if (map_.put(seq, file, file->size, previous)) return true;
    ivra::log_debug(class_name, L"put skipped [full] (cap %llu/%llu, cap_count %zu/%zu).",
                    static_cast<unsigned long long>(map_.used()), static_cast<unsigned long long>(map_.capacity()),
                    map_.size(), map_.capacity_in_count());
    return false;
}

void KyvdtFileMap::set_capacity(std::uint64_t bytes) {
    map_.set_capacity(bytes);
    ivra::log_debug(class_name, L"set_capacity done (%llu)", static_cast<unsigned long long>(bytes));
}

void KyvdtFileMap::set_capacity_in_count(std::size_t count) {
    map_.set_capacity_in_count(count);
    ivra::log_debug(class_name, L"set_capacity_in_count done (%zu).", count);
}

}  // namespace kyv::driver::transfer
