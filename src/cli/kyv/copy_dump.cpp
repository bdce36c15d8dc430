// The --config-test dump of kyv's operands and options: the option table's lines in the order of their ranks.
#include <algorithm>
#include <vector>

#include "cli/kyv/copy_options.h"

namespace kyv::kyvcopy {

// The unnamed second argument is not used. The count decides how much is shown: the paths need at
// least 1, and each option row has its own level.
std::wstring KyvCLITransferCommandProperties::print_options(std::wstring_view diagnostic_log, std::wstring_view) const {
    const int v = config_test_count;
    std::wstring out;
    if (v >= 1) {
        out += L"-- [Sources] ---------------------------------------------------------------\n";
        if (sources) {
            // The list is walked with a cursor of its own, so it is set back first; the walk
            // leaves it at the end.
            sources->rewind();
            while (sources->has_next()) out += L" " + sources->next().print_text();
        }
        out += L"-- [Destination] -----------------------------------------------------------\n";
        if (destination) out += L" " + destination->print_text();
    }
    out += L"-- [Command Options] -------------------------------------------------------\n";
    std::vector<const CopyOption*> shown;
    for (const auto& row : copy_options())
        if (row.dump != nullptr && row.dump_level <= v) shown.push_back(&row);
    // The table stands in the order of the help, where resume (rank 16) comes after copy-mode
    // (rank 19). The ranks must stay distinct, since std::sort keeps no order among equals.
    std::sort(shown.begin(), shown.end(),
              [](const CopyOption* a, const CopyOption* b) { return a->dump_rank < b->dump_rank; });
    for (const CopyOption* row : shown) out += row->dump(*this, *row);
    return out + print_common_options(diagnostic_log, L"stat-log-file");
}

}  // namespace kyv::kyvcopy
