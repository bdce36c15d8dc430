#include "api/node_settings.h"

#include <filesystem>

#include "api/spi.h"
#include "driver/transfer/common/compatible_log.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::_spi {
namespace {

constexpr std::wstring_view owner = L"kyv::_spi::KyvTransferSpiImpl";
using driver::transfer::KyvdtOutputHeader;
using driver::transfer::KyvdTransferOutputParser;
using Logger = driver::transfer::log::KyvdTransferVarskCompatibleLogger;

[[noreturn]] void refuse(const wchar_t* message) {
    throw ivra::IvraIllegalArgumentException(std::wstring(owner), message);
}

std::wstring_view kind_text(const KyvdtOutputHeader& header) {
    switch (header.kind) {
        case KyvdtOutputHeader::src:
            return L"SRC";
        case KyvdtOutputHeader::dst:
            return L"DST";
        case KyvdtOutputHeader::transfer:
            return L"TRANSFER";
        default:
            return header.name;
    }
}

// The next header; a reader failure is logged and counts as a failed check.
bool next_header(KyvdTransferOutputParser& reader, std::unique_ptr<KyvdtOutputHeader>& header) {
    try {
        header = reader.next_header();
        return true;
    } catch (const ivra::IvraException& e) {
        ivra::log_caught(owner, e);
        return false;
    }
}

}  // namespace

std::wstring compatible_info_text(const command::KyvTransferCommandProperties& properties) {
    const auto& transfer = properties.transfer;
    const std::uint8_t verbose = properties.settings.transfer.compatible.verbosity;
    std::wstring text = verbose >= 3 ? L"vvv," : verbose == 2 ? L"vv," : verbose == 1 ? L"v," : L"";
    if (transfer.stats) text += verbose > 1 ? L"stats3," : L"stats2,";
    if (transfer.progress) text += L"flist2,name,progress,";
    return text + transfer.info;
}

void convert_session_settings(const command::KyvCommandProperties& properties, KyvnInitiatorTransferProperties& node,
                              std::wstring_view refusal_owner) {
    switch (properties.session.transport) {
        case _prop::Transport::tcp:
            node.transport = TransportKind::tcp;
            break;
        case _prop::Transport::zulk:
            node.transport = TransportKind::zulk;
            break;
        case _prop::Transport::websocket:
            node.transport = TransportKind::websocket;
            break;
        default:
            throw ivra::IvraIllegalArgumentException(std::wstring(refusal_owner), L"Unknown transport protocol.");
    }

    node.transport_encodings.clear();
    for (std::uint32_t code : properties.session.transport_encodings()) {
        static constexpr const wchar_t* names[] = {L"UTF8", L"UTF16", L"UTF32", L"US-ASCII"};
        if (code < 1 || code > 4) {
            throw ivra::IvraIllegalArgumentException(std::wstring(refusal_owner),
                                                     L"Unknown transport character encoding.");
        }
        node.transport_encodings.emplace_back(names[code - 1]);
    }
    node.digest_methods.clear();
    for (std::uint32_t code : properties.session.digests()) {
        auto name = command::KyvCommandProperties::digest_name(code);
        if (name.empty()) {
            throw ivra::IvraIllegalArgumentException(
                std::wstring(refusal_owner), L"Unknown digest method.",
                ivra::IvraIllegalArgumentException(std::wstring(KyvSpiUtility::class_name)));
        }
        node.digest_methods.emplace_back(name);
    }
    node.crypt_methods.clear();
    for (std::uint32_t code : properties.session.ciphers()) {
        try {
            node.crypt_methods.push_back(KyvSpiUtility::cipher_name(code));
        } catch (const ivra::IvraIllegalArgumentException& e) {
            throw ivra::IvraIllegalArgumentException(std::wstring(refusal_owner), L"Unknown crypt method.", e);
        }
    }
}

void setup_node_properties(const command::KyvTransferCommandProperties& properties, KyvRecordContext* context,
                           NodeSetup& setup) {
    KyvnInitiatorTransferProperties& node = setup.node;
    node = properties.settings;
    TransferSettings& transfer = node.transfer;

    if (transfer.resuming) {
        setup.resume_reader = driver::transfer::KyvdtOutputParser::create(
            transfer.output_file, static_cast<std::uint32_t>(node.src_paths.size()));
    }

    // The compatible log. Its console side is installed whatever the log file: "-", "!" and a file that cannot be
    // opened (which the logger reports) keep errors, -v, --stats and progress on the console.
    std::uint64_t info_mask = 0;
    if (transfer.varsk_compatible) {
        info_mask = Logger::parse_info_flags(0, compatible_info_text(properties));
        Logger::create({.quiet = properties.transfer.quiet,
                        .info_mask = info_mask,
                        .debug_mask = Logger::parse_info_flags(0, properties.transfer.debug),
                        .human_readable = properties.transfer.human_readable,
                        .log_file = transfer.compatible.compat_log_path});
        setup.compatible_log = true;
    }

    // Relative local paths are taken from where the program runs; the node's sessions are told so.
    if (node.local_working_dir.empty()) {
        std::error_code error;
        const auto here = std::filesystem::current_path(error);
        if (!error) node.local_working_dir = ivra::text::from_system(here.string());
    }

    if (!node.dst_host.empty() && !node.src_host.empty()) refuse(L"Neither file transfer nor local copy.");
    if (static_cast<std::uint32_t>(transfer.copy_mode) > 4) refuse(L"Unknown copy mode.");
    if (static_cast<std::uint32_t>(transfer.overwrite_mode) > 4) refuse(L"Unknown overwrite mode.");
    if (static_cast<std::uint32_t>(transfer.fail_action) > 2) refuse(L"Unknown fail action mode.");

    // What the library keeps to itself. `transfer_switch_1` is the caller's on a push: it leaves the sending side's
    // source list open for add_source until close_sources. Nothing can add to a local copy or a pull, whose list
    // would then never close.
    if (node.dst_host.empty()) transfer.transfer_switch_1 = false;
    transfer.sync.exclude_size = {};
    node.no_app_io.flag2 = false;

    convert_session_settings(properties, node, owner);

    if (!context) throw ivra::IvraIllegalStateException(std::wstring(owner), L"No recording context.");
    KyvSpiUtility::setup_record_context(context, node);

    if (setup.compatible_log) {
        namespace info = driver::transfer::log::info;
        if (info_mask & (info::progress | info::progress_total)) transfer.notify_ack_seq = true;
        if (!properties.settings.transfer.ahead_listing && (info_mask & info::progress_total)) {
            transfer.ahead_listing = true;
        }
    }
}

void setup_remote_node_properties(const command::KyvCommandProperties& properties, KyvRecordContext* context,
                                  NodeSetup& setup, std::wstring_view refusal_owner) {
    KyvnInitiatorTransferProperties& node = setup.node;
    node = properties.settings;
    if (node.local_working_dir.empty()) {
        std::error_code error;
        const auto here = std::filesystem::current_path(error);
        if (!error) node.local_working_dir = ivra::text::from_system(here.string());
    }
    node.no_app_io.flag2 = false;
    convert_session_settings(properties, node, refusal_owner);
    if (!context) throw ivra::IvraIllegalStateException(std::wstring(refusal_owner), L"No recording context.");
    KyvSpiUtility::setup_record_context(context, node);
}

bool check_source_header(KyvdTransferOutputParser& reader, std::uint32_t index, const std::wstring& label) {
    std::unique_ptr<KyvdtOutputHeader> header;
    if (!next_header(reader, header)) return false;
    if (header && header->kind == KyvdtOutputHeader::transfer && !next_header(reader, header)) return false;
    if (!header) {
        ivra::log_info(owner, L"A source path was not found in the resuming information (%u, %ls).", index, label);
        return false;
    }
    if (header->kind == KyvdtOutputHeader::src && header->source_index == index && header->value == label) {
        return true;
    }
    ivra::log_info(owner,
                   L"A source path is invalid with the resuming information (at=%u, path=%ls, resume_info[type=%ls, "
                   L"at=%u, path=%ls]).",
                   index, label, std::wstring(kind_text(*header)), header->source_index, header->value);
    return false;
}

bool check_destination_header(KyvdTransferOutputParser& reader, const std::wstring& label) {
    std::unique_ptr<KyvdtOutputHeader> header;
    if (!next_header(reader, header)) return false;
    if (!header) {
        ivra::log_info(owner, L"A destination path was not found in the resuming information ( %ls).", label);
        return false;
    }
    if (header->kind == KyvdtOutputHeader::dst && header->value == label) return true;
    ivra::log_info(owner,
                   L"A destination path is invalid with the resuming information (path=%ls, resume_info[type=%ls, "
                   L"at=%u, path=%ls]).",
                   label, std::wstring(kind_text(*header)), header->source_index, header->value);
    return false;
}

namespace {

// Whether a source line of the sending side names the checked source: it writes the path as it resolved it, so a
// relative local source comes back as its absolute path.
bool names_source(const std::wstring& label, const std::wstring& value) {
    if (label == value) return true;
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path absolute = fs::absolute(ivra::text::to_system(label), ec);
    if (ec) return false;
    const auto normal = [](const fs::path& path) {
        std::string text = path.lexically_normal().string();
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        return text;
    };
    return normal(absolute) == normal(fs::path(ivra::text::to_system(value)));
}

}  // namespace

bool check_no_more_headers(KyvdTransferOutputParser& reader, const std::vector<std::wstring>& source_labels,
                           const std::wstring& destination_label) {
    for (;;) {
        std::unique_ptr<KyvdtOutputHeader> header;
        if (!next_header(reader, header)) return false;
        if (!header) return true;
        // The sending side repeats the source lines in the record it writes; a repetition of a checked source
        // names nothing new.
        // So does the receiving side with the destination line.
        const bool repeated =
            (header->kind == KyvdtOutputHeader::src && header->source_index < source_labels.size() &&
             names_source(source_labels[header->source_index], header->value)) ||
            (header->kind == KyvdtOutputHeader::dst && names_source(destination_label, header->value));
        if (repeated) continue;
        if (header->kind == KyvdtOutputHeader::src || header->kind == KyvdtOutputHeader::dst) {
            ivra::log_info(owner,
                           L"Unexpected header for a source path or a destination path was found (type=%ls, at=%u, "
                           L"path=%ls.",
                           std::wstring(kind_text(*header)), header->source_index, header->value);
            return false;
        }
    }
}

void load_resume_info(NodeSetup& setup) {
    if (!setup.resume_reader) throw ivra::IvraIllegalStateException(std::wstring(owner), L"No resume reader.");
    auto& reader = *setup.resume_reader;
    reader.open();
    const auto& node = setup.node;
    bool passed = true;
    std::vector<std::wstring> labels;
    for (std::uint32_t i = 0; passed && i < node.src_paths.size(); ++i) {
        labels.push_back(KyvSpiUtility::make_point_label(node.src_host, node.src_port, node.src_paths[i]));
        passed = check_source_header(reader, i, labels.back());
    }
    const std::wstring destination = KyvSpiUtility::make_point_label(node.dst_host, node.dst_port, node.dst_path);
    passed = passed && check_destination_header(reader, destination);
    // The receiving side repeats the destination as its own path, without a host.
    passed = passed && check_no_more_headers(reader, labels, node.dst_path);
    if (!passed) throw ivra::IvraIllegalArgumentException(std::wstring(owner));
    // A run that did not get as far as one file left nothing to resume: this run is a fresh one, and so places
    // its files as a fresh run does. Once a file was done or begun, the destination is the one that run made or
    // found, and the receiving side resumes into that. The record says so from the moment it is true: a file
    // begun is recorded as soon as the receiving side wrote into it, and the first file done reaches the record
    // at once.
    reader.open();
    bool progressed = false;
    while (!progressed) {
        const auto record = reader.next_record();
        if (!record) break;
        // A directory entered is no sign: directories are made with what they hold.
        progressed =
            ivra::text::iequals_ascii(record->kind, L"FT") &&
            (ivra::text::iequals_ascii(record->status, L"OK") || ivra::text::iequals_ascii(record->status, L"ST"));
    }
    if (!progressed) {
        ivra::log_info(owner, L"The resuming information holds no file done or begun; the transfer starts afresh.");
        setup.node.transfer.resuming = false;
    }
    reader.open();
}

}  // namespace kyv::_spi
