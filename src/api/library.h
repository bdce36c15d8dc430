// Start-up and shut-down of the public library, and the registry of live commands.
//
// A program marks the library loaded once (`KyvLibrary::mark_loaded`), creates its recording context and sets up
// the application log (`configure_multi_run_logging`), then calls `initialize`. Starts are counted: the first one
// brings up the process-wide services, the last `finalize` releases them and aborts (reason 0xFFFD) any command
// still registered. The registry does not own the commands: their creators delete them, and a command deleted
// after the last finalize finds no registry to leave. Locks: the start mutex comes before the registry mutex wherever
// both are held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace kyv {

namespace command {
class KyvCommand;
class KyvRemoveCommand;
class KyvRemoveCommandProperties;
class KyvLinkCommand;
class KyvLinkCommandProperties;
}  // namespace command

// How a log file rolls over: by size (kind bit 0x1) or by a date pattern (kind bit 0x100).
struct KyvLogRollingConfiguration {
    static constexpr std::uint32_t by_size = 0x1;
    static constexpr std::uint32_t by_date = 0x100;

    std::uint32_t kind = 0;
    std::uint64_t size_limit = 0;  // bytes, by size
    std::uint32_t backups = 0;     // rolled files kept, by size
    std::wstring date_pattern;     // "yyyy-MM", "yyyy-MM-dd", ..., by date

    static KyvLogRollingConfiguration create_in_file_size(std::uint64_t size, std::uint32_t backups) {
        return {.kind = by_size, .size_limit = size, .backups = backups};
    }
    static KyvLogRollingConfiguration create_in_date_pattern(std::wstring pattern) {
        return {.kind = by_date, .date_pattern = std::move(pattern)};
    }
    bool operator==(const KyvLogRollingConfiguration&) const = default;
};

// Where a command's output records go and what it records; the library's implementation is KyvRecordContextImpl.
class KyvRecordContext {
  public:
    virtual ~KyvRecordContext() = default;
    virtual bool is_multi_run() const = 0;
    virtual const std::wstring& get_multi_run_id() const = 0;   // empty outside multi-run mode
    virtual const std::wstring& get_output_switch() const = 0;  // "THRU", "FULL" or letters
    // Multi-run: the directory of the run's files; otherwise the statistics log path given.
    virtual const std::wstring& get_record_path() const = 0;
    virtual bool records_application_statistics() const = 0;  // letter "A"
    virtual bool records_transport_statistics() const = 0;    // letter "T"
    virtual std::int32_t get_transport_statistics_setting() const = 0;
    virtual bool is_default_output_off() const = 0;  // no letter "R"
    virtual const std::wstring& get_output_file_name() const = 0;
};

class KyvLibrary {
  public:
    static constexpr std::wstring_view class_name = L"kyv::KyvLibrary";

    // Set once by the program's entry point; until then initialize and finalize fail.
    static void mark_loaded();
    // Counts a start; the first brings up the registry, the TLS option names, the agent mark and the system runtime.
    // Not loaded: IvraIllegalStateException "KYV library is not initialized yet.". A failed service start:
    // IvraStdException, nothing counted.
    static void initialize(bool verbose);
    // Uncounts a start; at a count of 0 it does nothing more. The last one releases everything.
    static void finalize();
    static std::uint32_t start_count();

    // The application log: in multi-run mode "<run id>.log" in the record directory when the switches ask for it,
    // else `log_path` (empty: no log file). The log is kept off the console from here on. A level above 8 leaves
    // the levels as they are. A log file that cannot be opened changes nothing: the run goes on with the log it had.
    static void configure_multi_run_logging(const std::wstring& log_path, std::uint8_t level,
                                            const std::optional<KyvLogRollingConfiguration>& rolling,
                                            bool investigation, bool thru, bool log_letter);
    // Refuses a resume file that is the file this run writes its output records to.
    static void validate_resume_file(const std::wstring& path);

    // The process-wide recording context that the program made, or null. Not owned.
    static void set_record_context(KyvRecordContext* context) noexcept;
    static KyvRecordContext* record_context() noexcept;

  private:
    static void release_resources();
};

namespace _mod {

// The live commands (not owned): registered right after creation, unregistered by their destructors.
class KyvLibraryManager {
  public:
    static constexpr std::wstring_view class_name = L"kyv::_mod::KyvLibraryManager";

    ~KyvLibraryManager();

    // Makes the registry when none exists.
    static void create();
    // No registry: IvraIllegalStateException.
    static void register_command(command::KyvCommand* command);
    // Erases the command when a registry exists.
    static void unregister_command(command::KyvCommand* command);
    static std::size_t size();

    // The remove and link commands (defined with their operations): the provider made from the properties with
    // the library's recording context, the command over it, registered. No registry: IvraIllegalStateException;
    // bad properties: IvraIllegalArgumentException.
    static std::unique_ptr<command::KyvRemoveCommand> create_remove_command(
        const command::KyvRemoveCommandProperties& properties);
    static std::unique_ptr<command::KyvLinkCommand> create_link_command(
        const command::KyvLinkCommandProperties& properties);

  private:
    friend class kyv::KyvLibrary;
    void abort_all();

    std::unordered_map<command::KyvCommand*, command::KyvCommand*> commands_;
};

}  // namespace _mod
}  // namespace kyv
