#include <vector>

#include "runtime/text.h"
#include "tools/backup_conf/backup_conf.h"

int main(int argc, char** argv) {
    std::vector<std::wstring> arguments;
    arguments.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) arguments.push_back(ivra::text::from_system(argv[i]));
    return kyv::backup_conf::backup_conf_main(arguments);
}
