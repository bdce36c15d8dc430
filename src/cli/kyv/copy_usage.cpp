// The two usage texts of kyv.
#include "cli/kyv/copy_options.h"

namespace kyv::kyvcopy {

std::wstring usage_text(int help_count) {
    std::wstring out =
        L"Local  : kyv [OPTION]... SOURCE [SOURCE]... DEST\n"
        L"  or   : kyv [OPTION]... -f SOURCE_LIST_FILE DEST\n"
        L"Remote : \n"
        L"  Push : kyv [OPTION]... SOURCE [SOURCE]... [USER@]HOST[:PORT]:DEST\n"
        L"  Pull : kyv [OPTION]... [USER@]HOST[:PORT]:SOURCE [:SOURCE]... DEST\n"
        L"Remote using source file list : \n"
        L"  Push : kyv [OPTION]... -f SOURCE_LIST_FILE [USER@]HOST[:PORT]:DEST\n"
        L"  Pull : kyv [OPTION]... -f SOURCE_LIST_FILE DEST\n"
        L"  Pull : kyv [OPTION]... --source-file-host=HOST [--port=PORT] [--user=USER] -f SOURCE_LIST_FILE DEST\n"
        L"\n"
        L"Mandatory arguments to long options are mandatory for short options too.\n";
    const auto line = [&](std::wstring_view head, std::wstring_view text) { out += help_line(head, text); };
    line(L"  -p, --permission", L"preserve permissions, owners, groups and times");
    line(L"  -R, --recursive", L"copy directories recursively");
    line(L"  -Y, --anydirs", L"descend into every directory, not only those\nmatching the source's name pattern");
    line(L"  -g, --regex", L"take the source's last name as a regular expression");
    line(L"  -y, --verify", L"verify each file's contents with a digest");
    line(L"  -z, --compress", L"compress the data on the way");
    line(L"  -s, --copy-linkfile", L"copy what a symbolic link points to (see NOTE1)");
    line(L"  -S, --follow-linkdir", L"follow symbolic links to directories (see NOTE1)");
    line(L"  -H, --dereference-src", L"follow symbolic links given as sources");
    line(L"  -e, --no-emptyfile", L"don't copy empty files");
    line(L"  -E, --no-emptydir", L"don't copy empty directories");
    line(L"  -d, --no-dotfile", L"don't copy files whose names begin with '.'");
    line(L"  -D, --no-dotdir", L"don't copy directories whose names begin with '.'");
    line(L"  -I, --copy-hidden", L"copy hidden files too");
    line(L"  -A, --archive-check", L"copy only files whose archive attribute is set");
    line(L"  -m, --copy-mode=MODE",
         L"ALLCOPY     copy every file (default)\n"
         L"UPDATE      copy files newer than the destination's\n"
         L"DIFF        copy files that differ in size or time\n"
         L"DIFF_STRICT copy files that differ in content\n"
         L"SYNC        copy files that differ in size or time, in\n"
         L"            complete synchronisation (with -o SYNC)");
    line(L"  -o, --overwrite=HOW",
         L"CONFIRM     ask before overwriting a file\n"
         L"FORCE       overwrite files (default)\n"
         L"RENAME      rename previous files by adding a trail like\n"
         L"            \".YYMMDD_HHMMSS.NNN\" to their names\n"
         L"BACKUP      move previous files to a backup directory\n"
         L"            named like \".YYMMDD_HHMMSS/\"\n"
         L"SYNC        overwrite in complete synchronisation, removing\n"
         L"            destination files not found at the source,\n"
         L"            together with the copy mode DIFF_STRICT");
    line(L"  -a, --fail-action=ACTION",
         L"HALT        stop at the first failure (default)\nSKIP        skip a failed file");
    line(L"  -f, --source-file=FILE", L"read the source paths from FILE, one a line");
    line(L"      --source-file-host=HOST[:PORT]", L"the host of the sources of -f");
    line(L"  -q, --quiet", L"print no progress and no results");
    line(L"  -r, --resume=FILE", L"resume from FILE, which holds the saved results of a\ncopy (a .kyv.out file)");
    line(L"      --auto-resume", L"resume automatically after network failures");
    line(L"  -N, --no-send", L"send no file contents");
    line(L"  -n, --no-diskio=BENCH_SPEC",
         L"test without disk I/O, BENCH_SPEC := NUM_FILES:FILE_SIZE;\n0:0 runs the test along the actual directory "
         L"structure");
    line(L"  -V, --version", L"print the version, then exit");
    line(L"  -h, --help", L"print this help, then exit (twice: more)");
    out += L"\n";
    line(L"      --port=PORT", L"connect to PORT");
    line(L"      --user=USER", L"log in as USER");
    line(L"      --password=PASSWORD", L"the user's password on the host, or the pass phrase\nof the private key");
    line(L"      --mcd=NUM_CONS", L"use NUM_CONS connections at once");
    if (help_count < 2) return out + L"Please type '-hh' for more details of transport options and other options.\n";
    out += L"\nZulk options:\n";
    line(L"  --zulk", L"use the UDP transport protocol");
    line(L"  --zulk-cong=HMODE", L"F FAIR, S FAIR_FAST_START, M MODEST, A AGGRESSIVE,\nD DEFAULT");
    line(L"  --zulk-mss=HMSS", L"bytes, N NONE or D DEFAULT");
    line(L"  --zulk-sndbuf=HSNDBUF", L"a size such as 100MB, or D DEFAULT");
    line(L"  --zulk-rcvbuf=HRCVBUF", L"a size such as 100MB, or D DEFAULT");
    out += L"\nWS/WSS options:\n";
    line(L"  --wss", L"use WebSocket over TLS");
    line(L"  --ws", L"use WebSocket without TLS");
    line(L"  --ws-proxy-direct", L"connect without a proxy");
    line(L"  --ws-proxy=PROXY", L"connect through PROXY");
    line(L"  --wss-no-check-certificate", L"do not check the WebSocket server's certificate");
    out += L"\nTCP options:\n";
    line(L"  --tcp", L"use TCP");
    out += L"\nOther options:\n";
    line(L"  --no-skip-kyv-file", L"copy files such as .kyv.out and .kyv.statistics too");
    line(L"  --no-integrity-on-resume", L"do not check the resumed part of a file");
    line(L"  --no-agent", L"do not use the SSH agent");
    line(L"  --ident-bound-agent", L"use the agent only with the selected identity");
    line(L"  --ident-select=PATHDESC", L"select the identity PATHDESC");
    line(L"  --config-test", L"print the options and the configuration, then exit");
    line(L"  --system-info", L"print the processor, memory and system, then exit");
    line(L"  --run-host-benchmark", L"measure the throughput of this host, then exit");
    line(L"  --run-host-benchmark-categories=LIST", L"measure only LIST");
    line(L"  --config-file=FILE", L"read the configuration FILE as well");
    line(L"  --config-option=OPTION", L"apply the configuration line OPTION (KEY VALUE...)");
    line(L"  --show-config-options", L"list the names of the configuration keys");
    line(L"  --stat-log-file=PATH", L"write the statistics log into PATH");
    line(L"  --kyv-out=FILE", L"save running results each file into FILE \ninstead of .kyv.out");
    line(L"  --kyv-diag=FILE", L"write the diagnostic log into FILE");
    line(L"  --multi-run=PATH[:SWITCH]",
         L"record a multi-client run below PATH; SWITCH is 'A', 'T',\n'R', 'L', 'FULL' (= 'ATRL') or 'THRU' (the "
         L"default)");
    line(L"  --overwrite-als-temp-file", L"overwrite through a temporary file");
    line(L"  --preserve-win-read-only", L"keep the read-only attribute");
    line(L"  --no-out-of-order-header-messaging", L"send file headers in order");
    line(L"  --reading-dev", L"read devices as files");
    line(L"  --reading-dev-via-mmap", L"read devices as files through a mapping");
    line(L"  --transfer-expire=SECONDS", L"end a test transfer after SECONDS");
    line(L"  --include-conf-from-cwd", L"read relative Include files from the current folder");
    line(L"  --no-earlier-serv-compat", L"do not fall back to earlier servers");
    out +=
        L"\nNOTE1 : Links that lead out of the source tree, when followed with -S, can make\n"
        L"        a copy take very long, loop, or fail on stack depth or path length.\n";
    return out;
}

}  // namespace kyv::kyvcopy
