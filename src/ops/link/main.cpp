#include "cli/common/command_options.h"
#include "ops/framework/remote_program.h"
#include "ops/link/link_command.h"
#include "ops/link/link_operation.h"

int main(int argc, char** argv) {
    return kyv::run_with_wide_arguments(argc, argv, [](int argc, wchar_t** argv) {
        return kyv::ops::remote_main(kyv::ops::link::operation(), argc, argv, kyv::ops::link::make_command);
    });
}
