// kyvd_winserv_backup_conf: copies a fixed list of configuration files of the system folder into its sub-folder
// "Previous", each under its own name followed by an optional suffix, and logs what it did in
// Previous/backup.log (rotated to backup.log.1 beyond 1 MiB).
//
//   kyvd_winserv_backup_conf c|s [SUFFIX]      c: the client programs' files, s: the server's
//
// Exit status 1 for a missing or unknown mode or a suffix holding "/", else 0 whatever the single files gave.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kyv::backup_conf {

// Result codes of one file's backup.
enum class Result : int {
    done = 0,  // written, or the file does not exist
    exception = 1,
    no_configuration_directory = 2,
    no_backup_directory = 3,
    old_backup_not_removed = 4,
    source_not_opened = 5,
    destination_not_opened = 6,
    unexpected_eof = 7,
    short_write = 8,
    destination_not_closed = 9,
};

int backup_conf_main(const std::vector<std::wstring>& arguments);

// Rotates and opens the log; afterwards messages go to it, else to standard output.
void open_backup_log();
int backup_client_files(const std::optional<std::wstring>& suffix);
int backup_server_files(const std::optional<std::wstring>& suffix);
// Backs up the file at `path` into Previous beside it.
Result backup_file(const std::wstring& path, const std::optional<std::wstring>& suffix);

}  // namespace kyv::backup_conf
