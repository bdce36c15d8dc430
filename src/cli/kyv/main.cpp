#include "cli/common/command_options.h"
#include "cli/kyv/copy_main.h"

int main(int argc, char** argv) {
    return kyv::run_with_wide_arguments(argc, argv,
                                        [](int argc, wchar_t** argv) { return kyv::kyvcopy::copy_main(argc, argv); });
}
