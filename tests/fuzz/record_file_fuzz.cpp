// Reads arbitrary bytes as the record file of an earlier run, as a resumed run does: the headers are checked
// against the run's sources and destination, then the records are searched for two paths. The first byte gives the
// number of sources (1 to 4). Each reader must read the file or raise one of the library's exceptions.
#include <cstddef>
#include <cstdint>

#include "driver/transfer/common/output_record.h"
#include "fuzz/input_file.h"
#include "runtime/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kyv::driver::transfer;
    if (size == 0) return 0;
    const std::uint32_t sources = 1 + data[0] % 4;
    const std::wstring path = kyv::fuzz::input_file(data + 1, size - 1, "out");
    const std::vector<std::wstring> names{L"/src/a", L"/src/b", L"/src/c", L"/src/d"};
    auto parser = KyvdtOutputParser::create(path, sources);
    try {
        parser->open();
        check_resume_headers(*parser, {names.begin(), names.begin() + sources}, L"/dst");
    } catch (const ivra::IvraException&) {
    }
    try {
        parser->open();
        while (parser->next_header()) {
        }
        parser->open();
        while (parser->next_record()) {
        }
    } catch (const ivra::IvraException&) {
    }
    try {
        auto finder = KyvdtOutputRecordFinder::create(parser.get());
        finder->take_record(L"a", 0);
        finder->take_record(L"dir/b", sources - 1);
    } catch (const ivra::IvraException&) {
    }
    return 0;
}
