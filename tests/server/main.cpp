// kyv-test-server: see test_server.h.
#include <cstdio>
#include <stdexcept>

#include "base/system.h"
#include "test_server.h"

int main(int argc, char** argv) {
    try {
        kyv::KyvSystem::create_instance(false);
        kyv::test_server::TestServer server(kyv::test_server::parse_options(argc, argv));
        return server.run();
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "kyv-test-server: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kyv-test-server: %s\n", e.what());
        return 1;
    }
}
