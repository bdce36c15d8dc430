// A transfer console that records what would be drawn, installed for the life of the object.
#pragma once

#include <string>
#include <vector>

#include "driver/transfer/common/transfer_console.h"

namespace kyv::driver::transfer {

struct CaptureConsole : TransferConsole {
    struct Entry {
        std::wstring text;
        bool to_stderr;
        Draw draw;
    };
    explicit CaptureConsole(std::int32_t columns = 80) : columns(columns) { set_process_console(this); }
    ~CaptureConsole() override { set_process_console(nullptr); }
    std::int32_t width() override { return columns; }
    void write(std::wstring_view text, bool to_stderr, Draw draw) override {
        entries.push_back({std::wstring(text), to_stderr, draw});
    }
    bool hold_line() override {
        ++holds;
        return true;
    }
    void release_line(bool held) override { releases += held ? 1 : 0; }

    std::int32_t columns;
    std::vector<Entry> entries;
    int holds = 0;
    int releases = 0;
};

}  // namespace kyv::driver::transfer
