#include "cli/common/command_options.h"
#include "ops/framework/remote_program.h"
#include "ops/remove/remove_command.h"
#include "ops/remove/remove_operation.h"

int main(int argc, char** argv) {
    return kyv::run_with_wide_arguments(argc, argv, [](int argc, wchar_t** argv) {
        return kyv::ops::remote_main(kyv::ops::remove::operation(), argc, argv, kyv::ops::remove::make_command);
    });
}
