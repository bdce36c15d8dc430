// The output record file: header lines that name the run's sources, destination and options, one record line per
// file, directory and synchronisation deletion, and the exit line. A later run resumes from it: it checks the
// header and looks each file up among the records.
//
//   SRC path | SRCn path        the source (SRC0, SRC1, ... with two or more sources)
//   DST path
//   OPT name value
//   STATUS REASON KIND SEQUENCE [SRCn] PATH
//       STATUS "OK", "NG" (REASON four hex digits) or "ST", "SW" (REASON "----"); KIND "FT" file, "DE" directory
//       entered, "DX" directory left, "FS" synchronisation deletion (never with SRCn); SEQUENCE eight hex digits
//   SW ---- FT n FILES OMITTED
//   EXIT status REASON reason
//
// Fields are separated by one blank, and a path runs to the end of its line, blanks included. A path's CR and LF
// are written as "?" so that no name can forge a line. Keywords are read without regard to case; paths are
// compared exactly.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/log_file.h"

namespace kyv::driver::transfer {

inline constexpr std::wstring_view default_output_file = L"_kyv.out";
inline constexpr std::wstring_view set_aside_output_file = L"_kyv.in";
// Waiting entries listed one by one before the rest are counted in the "FILES OMITTED" line.
inline constexpr std::size_t max_listed_waiting = 1000;

enum class RecordStatus : std::uint8_t { ok, ng, st, sw };
enum class RecordKind : std::uint8_t { file, dir_enter, dir_exit, sync_delete };

std::wstring_view record_status_word(RecordStatus status) noexcept;
std::wstring_view record_kind_word(RecordKind kind) noexcept;

// "yes" or "no", as the switches of the OPT lines are written.
inline std::wstring_view yes_no(bool on) noexcept {
    return on ? L"yes" : L"no";
}
// The value of the no-disk-I/O switch, which carries its file count and file size.
std::wstring no_app_io_value(bool on, std::uint32_t files, std::int64_t file_size);

// What the header of a run names; `options` are (name, value) pairs written as "OPT name value" in order.
struct OutputHeaders {
    std::vector<std::wstring> sources;
    std::wstring destination;
    std::vector<std::pair<std::wstring, std::wstring>> options;
};

// Writes a record file from its start. Threads: one writer at a time (the output listener's thread).
class KyvdtOutputWriter {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::KyvdtOutputWriter";

    // Creates or empties the file and writes the header; null when it cannot be opened.
    static std::unique_ptr<KyvdtOutputWriter> create(const std::wstring& path, const OutputHeaders& headers);

    // A record line; `reason` is written for "OK" and "NG" only. The source index is written when the run has two
    // or more sources, except on "FS" lines.
    bool write_record(RecordStatus status, std::uint16_t reason, RecordKind kind, std::uint32_t sequence,
                      std::uint32_t source_index, std::wstring_view path);
    bool write_omitted(std::uint64_t count);
    bool write_exit(std::uint32_t status, std::uint16_t reason);

    static std::wstring header_lines(const OutputHeaders& headers);
    static std::wstring record_line(RecordStatus status, std::uint16_t reason, RecordKind kind, std::uint32_t sequence,
                                    std::optional<std::uint32_t> source_index, std::wstring_view path);

    KyvdtOutputWriter(std::unique_ptr<ivra::LogFile> file, std::size_t sources)
        : file_(std::move(file)), sources_(sources) {}

  private:
    bool write_line(std::wstring line);
    std::unique_ptr<ivra::LogFile> file_;
    std::size_t sources_;
};

class KyvdtOutputHeader {
  public:
    enum Kind : std::uint8_t { src = 1, dst = 2, transfer = 3 };
    virtual ~KyvdtOutputHeader() = default;
    std::uint8_t kind = 0;
    std::wstring name;
    std::uint32_t source_index = 0;
    std::wstring value;  // the rest of the line after the first field
    std::wstring line;
};

class KyvdtOutputRecord {
  public:
    virtual ~KyvdtOutputRecord() = default;
    std::wstring status;
    std::uint16_t reason = 0;
    std::wstring kind;
    std::uint32_t sequence = 0;
    std::uint32_t source_index = 0;
    std::wstring path;
};

class KyvdTransferOutputParser {
  public:
    virtual ~KyvdTransferOutputParser() = default;
    virtual void open() = 0;
    virtual std::unique_ptr<KyvdtOutputHeader> next_header() = 0;
    virtual std::unique_ptr<KyvdtOutputRecord> next_record() = 0;
};

// Reads a record file forward. Threads: one at a time.
class KyvdtOutputParser : public KyvdTransferOutputParser {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::KyvdtOutputParser";

    // A parser that is not open yet.
    static std::unique_ptr<KyvdtOutputParser> create(std::wstring path, std::uint32_t sources);
    KyvdtOutputParser(std::wstring path, std::uint32_t sources) : path_(std::move(path)), sources_(sources) {}

    // (Re)opens the file from its start; a missing file: IvraFileNotFoundException "Opening a file to read the
    // application output.".
    void open() override;
    // The next header (record) line, skipping lines that are none; null at the end. Not open:
    // IvraIllegalStateException. A malformed SRC line raises (see parse_header).
    std::unique_ptr<KyvdtOutputHeader> next_header() override;
    std::unique_ptr<KyvdtOutputRecord> next_record() override;

    // Null for a line that is no header; a SRC field that does not fit the number of sources, or a header
    // without a value, raises IvraIllegalArgumentException (IvraRuntimeException for a bad SRC index).
    static std::unique_ptr<KyvdtOutputHeader> parse_header(std::wstring_view line, std::uint32_t sources);
    static std::unique_ptr<KyvdtOutputRecord> parse_record(std::wstring_view line, std::uint32_t sources);

  private:
    std::optional<std::wstring> read_line();

    std::wstring path_;
    std::uint32_t sources_;
    std::unique_ptr<std::ifstream> in_;
    std::string buffer_;
};

// Finds the previous "FT" record of each file in one pass over the file, keeping records met ahead of their files
// (at most 100000).
class KyvdtOutputRecordFinder {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::KyvdtOutputRecordFinder";
    static constexpr std::size_t max_buffered = 100000;

    // Opens the parser; null: IvraNullPointerException.
    static std::unique_ptr<KyvdtOutputRecordFinder> create(KyvdTransferOutputParser* parser);
    explicit KyvdtOutputRecordFinder(KyvdTransferOutputParser* parser) : parser_(parser) {}
    virtual ~KyvdtOutputRecordFinder() = default;

    // The previous record of exactly this path and source index, which the caller then owns; null when none.
    std::unique_ptr<KyvdtOutputRecord> take_record(const std::wstring& path, std::uint32_t source_index);

  private:
    struct Key {
        std::uint32_t source_index;
        std::wstring path;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept {
            return std::hash<std::wstring>{}(key.path) ^ (std::size_t{key.source_index} * 0x9E3779B97F4A7C15ull);
        }
    };

    KyvdTransferOutputParser* parser_;
    std::unordered_map<Key, std::unique_ptr<KyvdtOutputRecord>, KeyHash> buffer_;
};

// Whether the previous file's header names the same sources (in order) and destination, compared exactly; a
// mismatch is logged as a warning and ends resuming.
bool check_resume_headers(KyvdTransferOutputParser& parser, const std::vector<std::wstring>& sources,
                          const std::wstring& destination);

}  // namespace kyv::driver::transfer
