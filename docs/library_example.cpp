// A local copy through the public library: start it, describe the copy, listen to the receiving side, run, read
// the result, stop. Usage: library_example SOURCE DESTINATION
#include <cstdio>
#include <string>

#include "api/command.h"
#include "api/events.h"
#include "api/library.h"
#include "runtime/text.h"

namespace {

// Called on the library's threads, several at once: it keeps no state.
class Progress : public kyv::evt::transfer::KyvTransferResponderEventListener {
  public:
    void file_on_completed(const kyv::evt::transfer::KyvTransferResponderFileEvent& file) override {
        std::printf("copied %s\n", ivra::text::to_utf8(file.get_path()).c_str());
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    kyv::KyvLibrary::mark_loaded();
    kyv::KyvLibrary::initialize(false);

    kyv::command::KyvTransferCommandProperties properties;
    properties.transfer.source_paths = {ivra::text::from_system(argv[1])};
    properties.transfer.destination_path = ivra::text::from_system(argv[2]);
    properties.transfer.recursive = true;

    int status = 0;
    {
        auto provider = kyv::_spi::KyvSpiUtility::create_transfer_spi(properties);
        auto command = kyv::command::KyvTransferCommand::create_inst(properties, std::move(provider));
        kyv::_mod::KyvLibraryManager::register_command(command.get());
        Progress progress;
        command->transfer().set_responder_event_listener(&progress);
        command->transfer().run();
        status = command->transfer().get_exit_status();
        std::printf("exit %d reason %04X\n", status, command->transfer().get_reason());
    }
    kyv::KyvLibrary::finalize();
    return status;
}
