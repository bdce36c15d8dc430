#include "api/library.h"

#include <limits>

#include "api/command.h"
#include "base/system.h"
#include "driver/transfer/common/output_record.h"
#include "runtime/console.h"
#include "runtime/exception.h"
#include "runtime/file.h"
#include "runtime/log.h"
#include "runtime/log_file.h"
#include "transport/ws_util.h"
#include "zulk/zulk_api.h"

namespace kyv {
namespace {

constexpr std::wstring_view pki_owner = L"ivra::security::_pki::IvraPKIUtility";

std::mutex start_mutex;  // guards loaded, starts, agent_starts and the application log below
bool loaded = false;
std::uint32_t starts = 0;
std::uint32_t agent_starts = 0;
std::unique_ptr<ivra::LogFile> application_log_file;
std::unique_ptr<ivra::LogFileSink> application_log_sink;

std::mutex registry_mutex;  // guards registry and its map
std::unique_ptr<_mod::KyvLibraryManager> registry;

std::atomic<KyvRecordContext*> process_context{nullptr};

void not_loaded [[noreturn]] () {
    throw ivra::IvraIllegalStateException(std::wstring(KyvLibrary::class_name), L"KYV library is not initialized yet.");
}

// The agent client is marked started once; the mark is counted like the library.
bool startup_agent() {
    ivra::log_debug(pki_owner, L"startup_putty_agent ...");
    if (agent_starts == 0) {
        agent_starts = 1;
        ivra::log_debug(pki_owner, L"startup_putty_agent done.");
        return true;
    }
    if (agent_starts == std::numeric_limits<std::uint32_t>::max()) {
        ivra::log_debug(pki_owner, L"startup_putty_agent aborted [too_much_init].");
        return false;
    }
    ivra::log_debug(pki_owner, L"startup_putty_agent done [already_initialized].");
    return true;
}

// An output file compares by the file it names: its canonical path when it exists, else its absolute form.
std::wstring comparable_path(const std::wstring& path) {
    const ivra::IvraFile file(path);
    if (file.exists()) return file.get_canonical_path();
    return file.get_normalized_absolute_path();
}

}  // namespace

void KyvLibrary::mark_loaded() {
    std::lock_guard lock(start_mutex);
    loaded = true;
}

std::uint32_t KyvLibrary::start_count() {
    std::lock_guard lock(start_mutex);
    return starts;
}

void KyvLibrary::initialize(bool verbose) {
    std::lock_guard lock(start_mutex);
    if (!loaded) not_loaded();
    if (starts != 0) {
        ++starts;
        return;
    }
    _mod::KyvLibraryManager::create();
    KyvtWebSocketUtil::init_openssl_options();
    if (!startup_agent()) {
        throw ivra::IvraStdException(std::wstring(class_name),
                                     L"Starting up standard libraries like OpenSSL, Winsock2 or else was failed.");
    }
    KyvSystem::set_udp_verbose_switch(zulk::zulk_api_set_verbose);
    KyvSystem::create_instance(verbose);
    ++starts;
}

void KyvLibrary::finalize() {
    std::lock_guard lock(start_mutex);
    if (!loaded) not_loaded();
    if (starts == 0) return;  // nothing was started: nothing to release
    if (--starts == 0) release_resources();
}

void KyvLibrary::release_resources() {
    KyvSystem::release_instance();
    std::unique_ptr<_mod::KyvLibraryManager> left;
    {
        std::lock_guard lock(registry_mutex);
        if (registry) {
            registry->abort_all();
            left = std::move(registry);
        }
    }
    // Deleted outside the registry mutex: the command destructors take it and find no registry.
    left.reset();
}

void KyvLibrary::set_record_context(KyvRecordContext* context) noexcept {
    process_context.store(context);
}

KyvRecordContext* KyvLibrary::record_context() noexcept {
    return process_context.load();
}

void KyvLibrary::configure_multi_run_logging(const std::wstring& log_path, std::uint8_t level,
                                             const std::optional<KyvLogRollingConfiguration>& rolling,
                                             bool investigation, bool thru, bool log_letter) {
    std::wstring path = log_path;
    KyvRecordContext* context = record_context();
    const bool multi_run_log = context && context->is_multi_run() && ((thru && !log_path.empty()) || log_letter);
    if (multi_run_log) {
        const std::wstring name = context->get_multi_run_id() + L".log";
        path = context->get_record_path().empty()
                   ? L"./" + name
                   : ivra::IvraFile::create_child(context->get_record_path(), name).get_path();
    }
    if (level <= 8) ivra::set_application_log_level(static_cast<ivra::LogLevel>(level));

    std::optional<ivra::LogRotation> rotation;
    if (rolling) {
        if (rolling->kind & KyvLogRollingConfiguration::by_size) {
            rotation = ivra::LogRotation{
                .kind = ivra::LogRotation::Kind::size, .size_limit = rolling->size_limit, .backups = rolling->backups};
        } else if ((rolling->kind & KyvLogRollingConfiguration::by_date) && !rolling->date_pattern.empty() &&
                   rolling->date_pattern.size() < 40) {
            rotation = ivra::LogRotation{.kind = ivra::LogRotation::Kind::date, .date_pattern = rolling->date_pattern};
        }
    }

    std::lock_guard lock(start_mutex);
    // From here on the log stays off the console, which belongs to the program's own lines: a run without a log
    // file (ApplicationLog off, or a file that cannot be opened) writes its log nowhere.
    ivra::set_console_log_muted(true);
    ivra::set_investigation_sink(nullptr);
    if (path.empty()) {
        ivra::reset_log_sink();
        application_log_sink.reset();
        application_log_file.reset();
    } else if (auto file = ivra::LogFile::open(path)) {
        if (rotation) file->set_rotation(*rotation);
        auto sink = std::make_unique<ivra::LogFileSink>(*file);
        ivra::set_log_sink(sink.get());
        application_log_sink = std::move(sink);
        application_log_file = std::move(file);
    }
    ivra::set_investigation(investigation);
    // Said once the log it names is open, so that the run's own log holds it.
    if (multi_run_log) {
        ivra::log_info_always(class_name, L"Logging on multi-running is configured (ID=%ls, dir=%ls, path=%ls).",
                              context->get_multi_run_id(), context->get_record_path(), path);
    }
}

void KyvLibrary::validate_resume_file(const std::wstring& path) {
    if (path.empty()) return;
    // The file this run writes its records to: the one the recording context names, else the default file.
    std::wstring output{driver::transfer::default_output_file};
    if (KyvRecordContext* context = record_context()) {
        if (!context->get_output_file_name().empty()) {
            output = context->get_output_file_name();
        } else {
            output = _spi::KyvSpiUtility::make_output_path(context);
            if (output.empty()) return;  // the records go to the console
        }
    }
    try {
        if (comparable_path(output) == comparable_path(path)) {
            throw ivra::IvraIllegalArgumentException(
                std::wstring(class_name),
                L"The specified file for resuming and .kyv.out for logging the current session output will be "
                L"conflicted. So please rename it like .kyv.in.");
        }
    } catch (const ivra::IvraIOException& e) {
        throw ivra::IvraRuntimeException(std::wstring(class_name),
                                         L"An I/O exception happened in checking the specified resume info path.", e);
    }
}

namespace _mod {

// What is still registered when the registry goes (the last finalize) is the library's: it was aborted, and is
// deleted here. The registry pointer is already cleared, so the destructors do not look for it.
KyvLibraryManager::~KyvLibraryManager() {
    for (auto& [key, registered] : commands_) {
        const std::unique_ptr<command::KyvCommand> left(registered);
    }
}

void KyvLibraryManager::create() {
    std::lock_guard lock(registry_mutex);
    if (!registry) registry = std::make_unique<KyvLibraryManager>();
}

void KyvLibraryManager::register_command(command::KyvCommand* command) {
    std::lock_guard lock(registry_mutex);
    if (!registry) throw ivra::IvraIllegalStateException(std::wstring(class_name), L"The library is not started.");
    registry->commands_.emplace(command, command);
}

void KyvLibraryManager::unregister_command(command::KyvCommand* command) {
    std::lock_guard lock(registry_mutex);
    if (registry) registry->commands_.erase(command);
}

std::size_t KyvLibraryManager::size() {
    std::lock_guard lock(registry_mutex);
    return registry ? registry->commands_.size() : 0;
}

void KyvLibraryManager::abort_all() {
    for (auto& [key, command] : commands_) {
        if (!command) continue;
        try {
            command->abort(0xFFFD);
        } catch (const ivra::IvraException& e) {
            ivra::log_caught(class_name, e);
        }
    }
}

}  // namespace _mod
}  // namespace kyv
