#include "driver/transfer/common/transfer_file.h"

#include "base/exception.h"
#include "runtime/log.h"

namespace kyv::driver::transfer {

namespace {

std::optional<ivra::IvraFile> take_runtime_file(const std::unique_ptr<KyvFile>& file) {
    if (!file) throw ivra::IvraNullPointerException(std::wstring(KyvdtFile::class_name));
    return file->get_file();
}

template <class Read>
auto read_attribute(Read read) -> decltype(read()) {
    try {
        return read();
    } catch (const ivra::IvraException& e) {
        throw KyvdException(std::wstring(KyvdtFile::class_name), e, Reason::none);
    }
}

}  // namespace

KyvdtFile::KyvdtFile(std::wstring name, std::uint64_t size, std::uint32_t file_seq, std::uint32_t src_index,
                     bool dir_enter, bool dir_exit)
    : name(std::move(name)),
      file_seq(file_seq),
      src_index(src_index),
      size_fixed(true),
      size(size),
      dir_enter(dir_enter),
      dir_exit(dir_exit) {}

KyvdtFile::KyvdtFile(std::wstring name, std::unique_ptr<KyvFile> file, std::uint32_t file_seq, std::uint32_t src_index,
                     bool no_follow, bool dir_enter, bool dir_exit, bool src_dir_named)
    : KyvdOperationFile(take_runtime_file(file)),
      name(std::move(name)),
      file_seq(file_seq),
      src_index(src_index),
      deref_symlink(!no_follow),
      dir_enter(dir_enter),
      dir_exit(dir_exit),
      src_dir_named(src_dir_named) {
    const bool regular = is_file(false);
    const bool skipped_link = no_follow && is_symlink();
    if (regular && !skipped_link) {
        const std::int64_t length = KyvFile::length();
        size = length > 0 ? static_cast<std::uint64_t>(length) : 0;
    }
}

KyvdtFile::KyvdtFile(std::wstring name, ivra::IvraFile file, std::uint64_t size, std::uint32_t file_seq,
                     std::uint32_t src_index, bool no_follow, bool dir_enter, bool dir_exit, bool src_dir_named)
    : KyvdOperationFile(std::move(file)),
      name(std::move(name)),
      file_seq(file_seq),
      src_index(src_index),
      deref_symlink(!no_follow),
      size_fixed(true),
      size(size),
      dir_enter(dir_enter),
      dir_exit(dir_exit),
      src_dir_named(src_dir_named) {}

KyvdtFile::~KyvdtFile() = default;

std::int64_t KyvdtFile::get_length() const {
    if (size_fixed) return static_cast<std::int64_t>(size);
    return get_file().length();
}

std::uint32_t KyvdtFile::get_mode() const {
    return read_attribute([&] { return attrs.get_mode(); });
}
std::uint32_t KyvdtFile::get_uid() const {
    return read_attribute([&] { return attrs.get_uid(); });
}
std::uint32_t KyvdtFile::get_gid() const {
    return read_attribute([&] { return attrs.get_gid(); });
}
ivra::FileTime KyvdtFile::get_atime() const {
    return read_attribute([&] { return attrs.get_atime(); });
}
ivra::FileTime KyvdtFile::get_mtime() const {
    return read_attribute([&] { return attrs.get_mtime(); });
}
ivra::FileTime KyvdtFile::get_wn_ctime() const {
    return read_attribute([&] { return attrs.get_wn_ctime(); });
}

void KyvdtFile::add_written_bytes(std::int64_t n) {
    if (n < 0) throw ivra::IvraIllegalArgumentException(std::wstring(class_name), L"A negative amount was given.");
    if (written > max_written - n) {
        written = max_written;
        if (!written_max_warned) {
            ivra::log_info(class_name, L"A written position of a file '%ls' is reached to the maximum.", name);
            written_max_warned = true;
        }
        return;
    }
    written += n;
}

void KyvdtFile::read_fattrs(ivra::IvraFileAttributes& record, std::uint32_t flags) const {
    ivra::log_debug(class_name, L"read_fattrs %ls derefSymlink %d ...", get_path(), deref_symlink ? 1 : 0);
    get_file().read_attrs(record, deref_symlink, flags);
    ivra::log_debug(class_name, L"read_fattrs read %d, len=%zu, data=%p", record.get_type(),
                    record.loaded() ? record.to_bytes().size() : std::size_t{0}, static_cast<const void*>(&record));
}

std::array<std::uint8_t, fainfo_code_count> KyvdtFile::get_fainfo_codes() const {
    if (!counter_fainfo) {
        throw ivra::IvraIllegalStateException(std::wstring(class_name), L"No file analysis information is held.");
    }
    const std::span<const std::uint8_t> b = counter_fainfo->change_indicators();
    if (b.size() < 7) {
        throw ivra::IvraIllegalStateException(std::wstring(class_name), L"The change indicators are too short.");
    }
    std::array<std::uint8_t, fainfo_code_count> out{};
    out[0] = b[0];
    for (std::size_t i = 1; i <= 5; ++i) {
        out[2 * i - 1] = static_cast<std::uint8_t>(b[i] >> 4);
        out[2 * i] = static_cast<std::uint8_t>(b[i] & 0x0F);
    }
    out[11] = static_cast<std::uint8_t>(b[6] >> 4);
    return out;
}

}  // namespace kyv::driver::transfer
