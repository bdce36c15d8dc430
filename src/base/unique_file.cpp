#include "base/unique_file.h"

#include <fcntl.h>

#include <cerrno>

#include "base/file.h"
#include "platform/file.h"
#include "platform/host.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv {

std::wstring KyvuUniqueFileGenerator::compose_name(std::wstring_view prefix, const std::tm& local,
                                                   unsigned milliseconds, std::uint32_t process_id,
                                                   std::wstring_view suffix) {
    return ivra::format_printf(L"%ls%04d%02d%02d_%02d%02d%02d_%03u.%u%ls", prefix, local.tm_year + 1900,
                               local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, milliseconds,
                               process_id, suffix);
}

std::wstring KyvuUniqueFileGenerator::generate(const std::wstring& directory, std::wstring_view prefix,
                                               std::wstring_view suffix, std::wstring_view purpose, bool lock) {
    auto now = ivra::platform::wall_now();
    if (!now) throw ivra::IvraStdException(std::wstring(class_name), errno);
    auto local = ivra::platform::local_time(now->seconds);
    if (!local) throw ivra::IvraStdException(std::wstring(class_name), EOVERFLOW);
    std::wstring name = compose_name(prefix, *local, static_cast<unsigned>(now->microseconds / 1000),
                                     ivra::platform::process_id(), suffix);
    std::wstring file_name = lock ? name + L".lock" : name;

    std::wstring path = file_name;
    if (!directory.empty()) {
        auto folder = KyvFile::create(directory);
        if (!folder->exists()) {
            if (folder->is_relative()) folder = KyvFile::create(folder->get_absolute_path());
            if (!folder->mkdirs()) {
                throw ivra::IvraIOException(std::wstring(class_name), L"Creating a parent directory for " +
                                                                          std::wstring(purpose) + L" was failed (dir=" +
                                                                          directory + L").");
            }
        }
        path = KyvFile::create_child(directory, file_name)->get_path();
    }

    int error = 0;
    ivra::platform::Fd fd =
        ivra::platform::open_file(ivra::text::to_system(path), O_WRONLY | O_CREAT | O_EXCL, lock ? 0444 : 0666, error);
    if (fd.valid()) return name;
    if (error == EEXIST) return {};
    throw ivra::IvraStdException(std::wstring(class_name),
                                 L"Locking a file for " + std::wstring(purpose) +
                                     L" was failed. Neither creation of a file nor detection of a file already "
                                     L"existing are detected (path=" +
                                     path + L").",
                                 error);
}

}  // namespace kyv
