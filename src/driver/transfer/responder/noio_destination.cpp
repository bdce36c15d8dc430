#include "driver/transfer/responder/noio_destination.h"

namespace kyv::driver::transfer::responder {

std::unique_ptr<KyvdtrNoApplicationIODestination> KyvdtrNoApplicationIODestination::create_inst(
    const std::wstring& path, std::uint32_t num_files, std::int64_t file_size) {
    return std::make_unique<KyvdtrNoApplicationIODestination>(path, num_files, file_size);
}

KyvdtrNoApplicationIODestination::KyvdtrNoApplicationIODestination(const std::wstring& path, std::uint32_t num_files,
                                                                   std::int64_t file_size)
    : KyvFile(ivra::IvraFile(path)), num_files_(num_files), file_size_(file_size) {}

KyvdtrNoApplicationIODestination::KyvdtrNoApplicationIODestination(const KyvdtrNoApplicationIODestination& other)
    : KyvFile(other), index_(other.index_), num_files_(other.num_files_), file_size_(other.file_size_) {}

std::unique_ptr<KyvFile> KyvdtrNoApplicationIODestination::clone() const {
    return std::make_unique<KyvdtrNoApplicationIODestination>(*this);
}

std::unique_ptr<KyvFile> KyvdtrNoApplicationIODestination::next_file() {
    if (!has_next_file()) return nullptr;
    const std::wstring child = get_path() + L"/file_nodiskio_" + std::to_wstring(index_);
    ++index_;
    return create_inst(child, 0, file_size_);
}

}  // namespace kyv::driver::transfer::responder
