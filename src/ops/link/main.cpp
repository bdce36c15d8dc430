#include <string>
#include <vector>

#include "cli/common/command_options.h"
#include "ops/framework/remote_program.h"
#include "ops/link/link_operation.h"
#include "runtime/text.h"

int main(int argc, char** argv) {
    std::vector<std::wstring> arguments;
    arguments.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) arguments.push_back(ivra::text::from_system(argv[i]));
    kyv::hide_secret_arguments(argc, argv);
    std::vector<wchar_t*> pointers;
    pointers.reserve(arguments.size() + 1);
    for (auto& a : arguments) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    return kyv::ops::remote_main(kyv::ops::link::operation(), argc, pointers.data());
}
