/*
 * Wraps one runtime file, forwards operations to it and wraps the files that come back. Directory
 * iteration works with one entry of look-ahead: reset_dir_it starts it, has_next_file fetches an
 * accepted entry into prefetched_, and next_file hands that entry over. The iteration state
 * belongs to the wrapper, so two loops over the same object would disturb each other.
 */
#include "base/file.h"

#include "platform/filesystem.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv {

KyvFile::KyvFile(const KyvFile& other) {
    if (!other.file_) {
        throw ivra::IvraIllegalArgumentException(std::wstring(class_name), L"The given input file is illegal state.");
    }
    // Only the file is set; prefetched_ and filter_ keep their empty defaults, so the copy has no
    // pending entry.
    file_ = ivra::IvraFile(*other.file_);
}

std::unique_ptr<KyvFile> KyvFile::create(std::wstring path) {
    return wrap(ivra::IvraFile::create(std::move(path)));
}

std::unique_ptr<KyvFile> KyvFile::create_child(std::wstring_view parent, std::wstring_view child) {
    return wrap(ivra::IvraFile::create_child(parent, child));
}

std::unique_ptr<KyvFile> KyvFile::wrap(ivra::IvraFile file) {
    return std::make_unique<KyvFile>(std::move(file));
}

std::unique_ptr<KyvFile> KyvFile::clone() const {
    // Handled apart because the copy constructor throws on a wrapper without a file.
    if (!file_) return std::make_unique<KyvFile>(std::nullopt);
    return std::make_unique<KyvFile>(*this);
}

const ivra::IvraFile& KyvFile::get_file() const {
    if (!file_) throw ivra::IvraIllegalStateException(std::wstring(class_name), L"No file is loaded yet.");
    return *file_;
}

ivra::IvraFile& KyvFile::get_file() {
    if (!file_) throw ivra::IvraIllegalStateException(std::wstring(class_name), L"No file is loaded yet.");
    return *file_;
}

const ivra::IvraFile& KyvFile::file() const {
    if (!file_) throw ivra::IvraIllegalStateException(std::wstring(class_name));
    return *file_;
}

ivra::IvraFile& KyvFile::file() {
    if (!file_) throw ivra::IvraIllegalStateException(std::wstring(class_name));
    return *file_;
}

std::unique_ptr<KyvFile> KyvFile::get_parent_file() const {
    auto parent = file().get_parent_file();
    if (!parent) return nullptr;
    return wrap(std::move(*parent));
}

bool KyvFile::equals(const KyvFile& other) const {
    // Checked before file(), so if both wrappers are empty the argument exception wins over the
    // state exception.
    if (!other.file_) throw ivra::IvraIllegalArgumentException(std::wstring(class_name));
    return file().equals(*other.file_);
}

bool KyvFile::is_broken_symlink() const {
    // The link itself must exist (true means not followed), while the lookup that follows it
    // fails.
    return file().exists(true) && file().is_symlink() && !file().exists(false);
}

bool KyvFile::rename_to(const KyvFile& destination) const {
    return file().rename_to(destination.file());
}

void KyvFile::reset_dir_it(KyvFilenameFilter* filter) {
    file().reset_dir_it();
    filter_ = filter;
    // Drops an entry looked up by an earlier iteration; otherwise it would come out first in the
    // new one, unchecked by the new filter.
    prefetched_.reset();
}

void KyvFile::finish_dir_it() {
    file().finish_dir_it();
    // The filter is not owned, so its pointer is let go here and the caller may destroy it
    // afterwards.
    filter_ = nullptr;
    prefetched_.reset();
}

// Called only with prefetched_ empty. Rejected entries are discarded on the way, and at the end
// prefetched_ simply stays null, which callers read as no more files.
void KyvFile::next_filtered_file() {
    for (auto entry = file().next_file(); entry; entry = file().next_file()) {
        auto wrapped = wrap_entry(std::move(*entry));
        if (filter_ == nullptr || filter_->accept(*this, wrapped->get_name())) {
            prefetched_ = std::move(wrapped);
            return;
        }
    }
}

bool KyvFile::has_next_file() {
    if (!prefetched_) next_filtered_file();
    return prefetched_ != nullptr;
}

std::unique_ptr<KyvFile> KyvFile::next_file() {
    if (!prefetched_) next_filtered_file();
    // Moving out empties prefetched_, so the next call looks up a new entry, while repeated
    // has_next_file calls before it keep the same one.
    return std::move(prefetched_);
}

bool KyvFile::resides_in_device_of(const KyvFile& other) const {
    const ivra::IvraFile& theirs = other.get_file();
    const ivra::IvraFile& mine = get_file();
    ivra::log_debug(L"ivra::io::IvraFile", L"resides_in_device_of %ls other %ls ...", mine.get_path(),
                    theirs.get_path());
    ivra::platform::FileStatus a, b;
    if (ivra::platform::link_status(ivra::text::to_system(mine.get_path()), a) != 0 ||
        ivra::platform::link_status(ivra::text::to_system(theirs.get_path()), b) != 0) {
        // A failed status call on either path gives false, not an exception, so false does not
        // prove that the devices differ.
        return false;
    }
    return a.device == b.device;
}

}  // namespace kyv
