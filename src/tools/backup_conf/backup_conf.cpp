#include "tools/backup_conf/backup_conf.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <span>

#include "platform/environment.h"
#include "platform/file.h"
#include "platform/filesystem.h"
#include "platform/host.h"
#include "runtime/exception.h"
#include "runtime/file.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::backup_conf {

namespace {

using ivra::IvraFile;

constexpr std::array<std::wstring_view, 7> client_files{L"kyv.conf",  L"krm.conf", L"kyv-ls.conf", L"kmkdir.conf",
                                                        L"kpwd.conf", L"kmv.conf", L"kln.conf"};
constexpr std::array<std::wstring_view, 3> server_files{L"kyvd.conf", L"users", L"passwd"};

constexpr std::int64_t log_limit = 1048576;  // a longer log becomes backup.log.1
constexpr std::size_t block_size = 8192;

// The log stream: open from open_backup_log to the end of the process, guarded by a lock that a second
// instance cannot take.
ivra::platform::Fd backup_log;

std::string system_text(std::wstring_view text) {
    return ivra::text::to_system(text);
}

void print_stdout(std::wstring_view text) {
    std::string bytes = ivra::text::to_utf8(text);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

// One message: to the log when it is open, otherwise to standard output.
template <class... Args>
void say(std::wstring_view format, const Args&... args) {
    std::wstring text = ivra::format_printf(format, args...);
    if (backup_log.valid()) {
        std::string bytes = ivra::text::to_utf8(text);
        if (ivra::platform::write_all(backup_log.get(), bytes.data(), bytes.size()) == 0) return;
    }
    print_stdout(text);
}

std::wstring configuration_folder() {
    return ivra::text::from_system(ivra::platform::system_directory());
}

std::wstring previous_folder_of(const std::wstring& folder) {
    return IvraFile::create_child(folder, L"Previous").get_path();
}

// The temporary copy beside the backup: removed when the copy ends in any way but its rename over the backup, an
// exception included.
class TemporaryCopy {
  public:
    explicit TemporaryCopy(IvraFile file) : file_(std::move(file)) {}
    TemporaryCopy(const TemporaryCopy&) = delete;
    TemporaryCopy& operator=(const TemporaryCopy&) = delete;
    ~TemporaryCopy() {
        if (!renamed_) ivra::platform::remove_file(system_text(file_.get_path()));
    }
    std::string system_path() const { return system_text(file_.get_path()); }
    void discard_leftover() const { ivra::platform::remove_file(system_path()); }
    // The rename over the backup; may throw as IvraFile::rename_to does.
    bool rename_to(const IvraFile& backup) {
        renamed_ = file_.rename_to(backup);
        return renamed_;
    }

  private:
    IvraFile file_;
    bool renamed_ = false;
};

// Copies `source` into a temporary file beside `backup`, created 0600 and given the source's mode once it holds
// every byte, then renames it over the backup: an earlier backup stays whole until the new one is complete.
Result copy_file(const IvraFile& source, const IvraFile& backup) {
    int error = 0;
    ivra::platform::Fd in = ivra::platform::open_file(system_text(source.get_path()), O_RDONLY, 0, error);
    ivra::platform::FileStatus status;
    if (!in.valid() || ivra::platform::lock_range(in.get(), 0, 0, true, false) != 0 ||
        ivra::platform::file_status(system_text(source.get_path()), status) != 0) {
        say(L"Opening a source of backup was failed : %ls.\n", source.get_path());
        return Result::source_not_opened;
    }

    auto folder = backup.get_parent_file();
    TemporaryCopy temporary(
        IvraFile::create_child(folder ? folder->get_path() : std::wstring(),
                               ivra::format_printf(L".%ls.%u.tmp", backup.get_name(), ivra::platform::process_id())));
    ivra::platform::Fd out;
    for (int attempt = 0; attempt < 2 && !out.valid(); ++attempt) {
        out = ivra::platform::open_file(temporary.system_path(), O_WRONLY | O_CREAT | O_EXCL, 0600, error);
        if (!out.valid() && error == EEXIST && attempt == 0) temporary.discard_leftover();  // of an earlier process
    }
    if (!out.valid()) {
        say(L"Opening a destination of backup was failed : %ls.\n", backup.get_path());
        return Result::destination_not_opened;
    }

    std::array<unsigned char, block_size> buffer;
    for (;;) {
        std::size_t got = 0;
        long count = 0;
        while (got < buffer.size() &&
               (count = ivra::platform::read_some(in.get(), buffer.data() + got, buffer.size() - got, error)) > 0) {
            got += static_cast<std::size_t>(count);
        }
        if (count < 0) {
            say(L"Unexpected EOF detection : %ls (_read=%d).\n", source.get_path(), static_cast<int>(got));
            return Result::unexpected_eof;
        }
        std::size_t written = 0;
        while (written < got) {
            long put = ivra::platform::write_some(out.get(), buffer.data() + written, got - written, error);
            if (put <= 0) {
                say(L"Unexpected result of write : %ls (written=%d, read=%d).\n", backup.get_path(),
                    static_cast<int>(written), static_cast<int>(got));
                return Result::short_write;
            }
            written += static_cast<std::size_t>(put);
        }
        if (got < buffer.size()) break;  // the last block, possibly empty
    }

    if (ivra::platform::change_mode(temporary.system_path(), status.mode & 07777) != 0 ||
        ivra::platform::sync_file(out.get()) != 0 || out.close() != 0) {
        say(L"Closing a destination of backup was failed : %ls.\n", backup.get_path());
        return Result::destination_not_closed;
    }
    if (!temporary.rename_to(backup)) {
        if (backup.exists(true)) {
            say(L"Removing the old backup was failed : %ls.\n", backup.get_path());
            return Result::old_backup_not_removed;
        }
        say(L"Opening a destination of backup was failed : %ls.\n", backup.get_path());
        return Result::destination_not_opened;
    }
    say(L"Backup successfull : %ls -> %ls.\n", source.get_path(), backup.get_path());
    return Result::done;
}

int backup_files(std::wstring_view role, std::span<const std::wstring_view> files,
                 const std::optional<std::wstring>& suffix) {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    auto year = static_cast<unsigned>(utc.tm_year + 1900), month = static_cast<unsigned>(utc.tm_mon + 1),
         day = static_cast<unsigned>(utc.tm_mday), hour = static_cast<unsigned>(utc.tm_hour),
         minute = static_cast<unsigned>(utc.tm_min), second = static_cast<unsigned>(utc.tm_sec);
    bool client = role == L"client";
    if (suffix) {
        say(client ? L"backup as client : %u/%u/%u %u:%u:%u.UTC, suffix=%ls\n"
                   : L"backup as server : %u/%u/%u %u:%u:%u.UTC, suffix=%ls\n",
            year, month, day, hour, minute, second, *suffix);
    } else {
        say(client ? L"backup as client : %u/%u/%u %u:%u:%u.UTC\n" : L"backup as server : %u/%u/%u %u:%u:%u.UTC\n",
            year, month, day, hour, minute, second);
    }
    std::wstring folder = configuration_folder();
    for (std::wstring_view name : files) {
        std::wstring path = IvraFile::create_child(folder, name).get_path();
        Result result = backup_file(path, suffix);
        if (result != Result::done) say(L"%ls failed : %d.\n", path, static_cast<int>(result));
    }
    return 0;
}

}  // namespace

void open_backup_log() {
    try {
        IvraFile log = IvraFile::create_child(previous_folder_of(configuration_folder()), L"backup.log");
        IvraFile older(log.get_path() + L".1");
        if (log.exists() && log.length() > log_limit) {
            if (older.exists() && !older.delete_file()) return;
            if (!log.rename_to(older)) return;
        }
        int error = 0;
        ivra::platform::Fd fd =
            ivra::platform::open_file(system_text(log.get_path()), O_WRONLY | O_APPEND | O_CREAT, 0666, error);
        if (!fd.valid() || ivra::platform::lock_range(fd.get(), 0, 0, false, false) != 0) return;
        backup_log = std::move(fd);
        print_stdout(ivra::format_printf(L"Logger enabled : %ls\n", log.get_path()));
    } catch (const ivra::IvraException&) {
        // The run reports on standard output.
    }
}

int backup_client_files(const std::optional<std::wstring>& suffix) {
    return backup_files(L"client", client_files, suffix);
}

int backup_server_files(const std::optional<std::wstring>& suffix) {
    return backup_files(L"server", server_files, suffix);
}

Result backup_file(const std::wstring& path, const std::optional<std::wstring>& suffix) {
    try {
        IvraFile file(path);
        if (!file.exists()) {
            say(L"Backup target was not found : %ls.\n", file.get_path());
            return Result::done;
        }
        auto parent = file.get_parent_file();
        if (!parent || !parent->exists()) {
            say(L"Configuration directory is not found : %ls.\n", parent ? parent->get_path() : std::wstring());
            return Result::no_configuration_directory;
        }
        IvraFile previous(previous_folder_of(parent->get_path()));
        if (!previous.exists() && !previous.mkdirs()) {
            say(L"Creating a backup directory for configuration files was failed : %ls.\n", previous.get_path());
            return Result::no_backup_directory;
        }
        IvraFile backup = IvraFile::create_child(previous.get_path(), file.get_name() + suffix.value_or(L""));
        return copy_file(file, backup);
    } catch (const ivra::IvraException&) {
        return Result::exception;
    }
}

int backup_conf_main(const std::vector<std::wstring>& arguments) {
    print_stdout(ivra::format_printf(L"argc : %d\n", static_cast<int>(arguments.size())));
    if (arguments.size() < 2) return 1;
    print_stdout(ivra::format_printf(L"argv[0] : %ls\n", arguments[0]));
    print_stdout(ivra::format_printf(L"argv[1] : %ls\n", arguments[1]));
    std::optional<std::wstring> suffix;
    if (arguments.size() >= 3) {
        suffix = arguments[2];
        print_stdout(ivra::format_printf(L"argv[2] : %ls\n", *suffix));
        // The suffix ends a file name: a separator would carry the copy, and the file it replaces, elsewhere.
        if (suffix->find(L'/') != std::wstring::npos) {
            print_stdout(ivra::format_printf(L"The suffix must not contain a path separator : %ls.\n", *suffix));
            return 1;
        }
    }
    open_backup_log();
    const std::wstring& mode = arguments[1];
    if (ivra::text::iequals_ascii(mode, L"c")) return backup_client_files(suffix);
    if (ivra::text::iequals_ascii(mode, L"s")) return backup_server_files(suffix);
    return 1;
}

}  // namespace kyv::backup_conf
