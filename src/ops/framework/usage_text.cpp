#include "ops/framework/usage_text.h"

#include <utility>

namespace kyv::ops {

namespace {

std::wstring plain_option_groups(OptionGroupsText text) {
    const std::wstring stop = text.buffer_help_full_stop ? L"." : L"";
    const std::wstring record_file = text.record_file
                                         ? L"  --kyv-out=FILE              save running results each file into FILE \n"
                                           L"                              instead of .kyv.out\n"
                                         : L"";
    return L"Zulk options:\n"
           L"  --zulk                      use UDP transport protocol\n"
           L"                              (Zulk2)\n"
           L"  --zulk-cong=HMODE           request HMODE for an Zulk congestion control\n"
           L"                              HMODE is F(FAIR), S(FAIR_FAST_START), \n"
           L"                              M(MODEST), A(AGGRESSIVE) or D(DEFAULT)\n"
           L"  --zulk-mss=HMSS             determine an MSS of Zulk by HMSS\n"
           L"                              HMMS is a size in bytes (supposed to be MTU \n"
           L"                              - 44 bytes), N(NONE) or D(DEFAULT)\n"
           L"  --zulk-sndbuf=HSNDBUF       request HSNDBUF for a sending buffer size in \n"
           L"                              maximum on Zulk\n"
           L"                              HSNDBUF is a size in bytes, e.g. 100MB, or \n"
           L"                              D(DEFAULT)" +
           stop +
           L"\n"
           L"  --zulk-rcvbuf=HRCVBUF       request HRCVBUF for a receiving buffer size \n"
           L"                              in maximum on Zulk\n"
           L"                              HRCVBUF is a size in bytes, e.g. 200MB, or \n"
           L"                              D(DEFAULT)" +
           stop +
           L"\n"
           L"\n"
           L"WS/WSS options:\n"
           L"  --wss                       use WebSocket protocol with SSL/TLS\n"
           L"  --ws                        use WebSocket protocol without SSL/TLS\n"
           L"  --ws-proxy-direct           disable proxy and connect in direct\n"
           L"  --ws-proxy=PROXY            use a proxy specified on WebSocket protocol \n"
           L"                              including SSL/TLS\n"
           L"  --wss-no-check-certificate  ignore checking server certificates on \n"
           L"                              SSL/TLS\n"
           L"\n"
           L"TCP options:\n"
           L"  --tcp                       use TCP protocol.\n"
           L"\n"
           L"Other options:\n"
           L"  --no-agent                  don't use the PuTTY pageant\n"
           L"  --ident-bound-agent         use agent keys bound to IdentityFile\n"
           L"  --ident-select=PATHDESC     choose an IdentityFile with its description\n"
           L"  --config-test               run syntax tests for a configuration file and \n"
           L"                              command-line arguments, display it and exit\n"
           L"  --system-info               show system information, e.g. CPU info.\n"
           L"  --run-host-benchmark        run host machine benchmark\n"
           L"  --run-host-benchmark-categories\tcategories of the benchmark\n"
           L"  --config-file=FILE          specify a path for a configuration file\n"
           L"  --config-option=OPTION      apply OPTION to the configuration\n"
           L"  --show-config-options       show configuration options.\n"
           L"  --stat-log-file=PATH        specify a path where outputting logs for \n"
           L"                              statistics\n" +
           record_file +
           L"  --kyv-diag=FILE             specify a path where outputting logs for \n"
           L"                              diagnostic\n"
           L"  --multi-run=PATH[:SWITCH]   a logging mode for multiple clients running \n"
           L"                              at a directory or going out to the background\n"
           L"                               PATH : a base to save statistics and logs\n"
           L"                               SWITCH : specify what should be saved\n"
           L"                                 'A' indicates application statistics\n"
           L"                                 'T' indicates transport statistics\n"
           L"                                 'R' indicates a running record\n"
           L"                                 'L' indicates an application log\n"
           L"                                 'FULL' means 'ATRL'\n"
           L"                                 'THRU' means the default\n"
           L"  --include-conf-from-cwd     Include conf path relative from working dir\n"
           L"  --no-earlier-serv-compat    Don't try earlier server compatibility\n"
           L"\n";
}

}  // namespace

std::wstring common_option_groups(OptionGroupsText options) {
    std::wstring text = plain_option_groups(options);
    for (const auto& [heading, width] : {std::pair<std::wstring, std::size_t>{L"Zulk options:", 38},
                                         {L"WS/WSS options:", 40},
                                         {L"TCP options:", 37},
                                         {L"Other options:", 39}}) {
        if (const auto at = text.find(heading + L"\n"); at != std::wstring::npos)
            text.insert(at + heading.size(), width - heading.size(), L' ');
    }
    return text;
}

}  // namespace kyv::ops
