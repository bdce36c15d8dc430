#include "cli/common/command_options.h"
#include "ops/chattr/chattr_operation.h"
#include "ops/framework/remote_program.h"

int main(int argc, char** argv) {
    return kyv::run_with_wide_arguments(argc, argv, [](int argc, wchar_t** argv) {
        return kyv::ops::remote_main(kyv::ops::chattr::kchown(), argc, argv);
    });
}
