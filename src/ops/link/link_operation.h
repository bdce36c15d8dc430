// The link operation as kln runs it: operation code 11, the switches -f -i -N -s -L -P (-I and -B are -L and -P),
// targets and a last operand that names the link or the directory that receives the links, the one console
// question for a link that would replace a file, and the FL result lines.
#pragma once

#include <memory>

#include "ops/framework/remote_operation.h"
#include "ops/framework/remote_spi.h"
#include "runtime/interaction.h"

namespace kyv::_prop {

// The link operation's part of a command's properties: its switches (1 on, 0 off), the link targets (one per
// source operand), the link name or directory (the last operand) and the two switches about relative targets.
class KyvLinkProperties final : public KyvOperationProperties {
  public:
    static constexpr std::wstring_view class_name = L"kyv::_prop::KyvLinkProperties";

    KyvLinkProperties() = default;
    // Works on `store`; copies the fields of `from`, or takes the defaults without it.
    KyvLinkProperties(KyvnInitiatorTransferProperties& store, const KyvLinkProperties* from)
        : KyvOperationProperties(store, from == nullptr) {
        if (from != nullptr) copy_fields(*from);
    }
    KyvLinkProperties(const KyvLinkProperties& other) = default;
    KyvLinkProperties& operator=(const KyvLinkProperties&) = delete;
    ~KyvLinkProperties() override = default;

    std::unique_ptr<KyvOperationProperties> clone() const override {
        return std::make_unique<KyvLinkProperties>(*this);
    }
    // The source at `index`, from 0; past the end IvraIllegalArgumentException.
    const std::wstring& get_target(std::size_t index) const { return ops::operand_at(sources, index, class_name); }

    std::uint8_t force = 0;
    std::uint8_t interactive = 0;
    std::uint8_t no_dereference = 0;
    std::uint8_t symbolic = 0;
    std::uint8_t logical = 0;
    std::uint8_t physical = 1;
    std::vector<std::wstring> sources;
    std::wstring link_name;
    std::uint8_t symlink_target_expand_relative = 0;
    std::uint8_t symlink_target_accept_expand_relative = 0;

  private:
    void copy_fields(const KyvLinkProperties& from) {
        force = from.force;
        interactive = from.interactive;
        no_dereference = from.no_dereference;
        symbolic = from.symbolic;
        logical = from.logical;
        physical = from.physical;
        link_name = from.link_name;
        symlink_target_expand_relative = from.symlink_target_expand_relative;
        symlink_target_accept_expand_relative = from.symlink_target_accept_expand_relative;
        sources = from.sources;
    }
};

}  // namespace kyv::_prop

namespace kyv::command {
class KyvLinkCommandProperties final
    : public ops::KyvOperationCommandProperties<KyvLinkCommandProperties, _prop::KyvLinkProperties> {
  public:
    static constexpr std::wstring_view class_name = L"kyv::command::KyvLinkCommandProperties";
    KyvLinkCommandProperties() = default;
    KyvLinkCommandProperties(const KyvLinkCommandProperties&) = default;
    ~KyvLinkCommandProperties() override = default;
};
}  // namespace kyv::command

namespace kyv::ops::link {

// Option-word bits.
inline constexpr std::uint32_t force = 0x01;
inline constexpr std::uint32_t interactive = 0x02;
inline constexpr std::uint32_t no_dereference = 0x04;
inline constexpr std::uint32_t symbolic = 0x08;
inline constexpr std::uint32_t logical = 0x10;
inline constexpr std::uint32_t physical = 0x20;
inline constexpr std::uint32_t expand_relative = 0x100;
// Never sent: the client may turn expand_relative on for a server that cannot keep a target relative.
inline constexpr std::uint32_t accept_expand_relative = 0x00010000;

// Bits of the link request body. First byte: in a confirmation request, the link path exists and the link goes
// into the destination directory; in a result notification, the link was made. Both: the target is a directory.
// Second byte of a confirmation request: making the link replaces an existing file.
inline constexpr std::uint8_t flag_link_exists = 0x01;
inline constexpr std::uint8_t flag_created = 0x02;
inline constexpr std::uint8_t flag_target_is_dir = 0x10;
inline constexpr std::uint8_t flag_into_dir = 0x20;
inline constexpr std::uint8_t flag_confirm_replace = 0x01;

// The request kinds of the link request body.
inline constexpr std::uint8_t kind_confirmation = 1;
inline constexpr std::uint8_t kind_notification = 2;

const ClientOperation& operation();

// The run's sources, link name and option word that the properties give.
KyvnRemoteEndPoint::Request request_of(const command::KyvLinkCommandProperties& properties);

// A program's listener of the result lines, in place of the record's TARGET, LINK_NAME/DIR and FL lines: the
// operands and the link name while the command is built, then each ended entry with its operand's index, its
// number, the status word ("OK", "NG"), its reason and its path. The record forms without a reason and the count
// of omitted entries belong to the interface; the client never writes them. Called on the driver's module threads.
class KyvLinkOutputListener {
  public:
    virtual ~KyvLinkOutputListener() = default;
    virtual void on_target(std::uint32_t /*index*/, const std::wstring& /*host*/, std::uint16_t /*port*/,
                           const std::wstring& /*source_path*/) {}
    virtual void on_link_name(const std::wstring& /*host*/, std::uint16_t /*port*/, const std::wstring& /*link_name*/) {
    }
    virtual void write_completed(std::uint32_t /*target_index*/, std::uint32_t /*file_number*/,
                                 const std::wstring& /*status*/, std::uint16_t /*reason*/,
                                 const std::wstring& /*path*/) {}
    virtual void write_rejected(std::uint32_t /*target_index*/, std::uint32_t /*file_number*/,
                                const std::wstring& /*status*/, std::uint16_t /*reason*/,
                                const std::wstring& /*path*/) {}
    virtual void write_failed(std::uint32_t /*target_index*/, std::uint32_t /*file_number*/,
                              const std::wstring& /*status*/, std::uint16_t /*reason*/, const std::wstring& /*path*/) {}
    virtual void write_without_reason1(std::uint32_t /*target_index*/, std::uint32_t /*file_number*/,
                                       const std::wstring& /*status*/, const std::wstring& /*path*/) {}
    virtual void write_without_reason2(std::uint32_t /*target_index*/, std::uint32_t /*file_number*/,
                                       const std::wstring& /*status*/, const std::wstring& /*path*/) {}
    virtual void write_omitted(std::uint64_t /*count*/) {}
};

// A program's answer to the question whether a link may replace an existing file, in place of the console: the
// entry's path as the server sent it, the link name or directory, and whether the link goes into that directory.
// Yes replaces the file. It is asked only about a replacement; an exception it throws is logged and counts as no.
// Called on the driver's responder thread.
class KyvLinkConfirmationHandler {
  public:
    virtual ~KyvLinkConfirmationHandler() = default;
    virtual bool confirm(const std::wstring& spec_path, const std::wstring& link_name, bool into_dir) = 0;
};

// The console question for an item: the path of the link it would replace, shown safely.
std::wstring question(const OpItem& item, const std::wstring& destination);

// The driver's output listener interface of the link responder.
using KyvdrLinkOutputListener = KyvdrOutputListener;

// The question about one entry as a program's handler reads it, and its answer.
class KyvdrLinkConfirmationEvent final : public ivra::IvraConfirmationEvent {
  public:
    KyvdrLinkConfirmationEvent(const OpItem& item, std::wstring link_name);
    // Whether making the link replaces an existing file.
    bool confirm_replace() const noexcept { return replaces_; }
    std::wstring spec_path;  // the entry's path as the server sent it
    std::wstring link_name;  // the link name or directory
    bool into_dir = false;   // the link goes into that directory

  private:
    bool replaces_ = false;
};
class KyvdrLinkConfirmationEventResponse final : public ivra::IvraConfirmationEventResponse {
  public:
    using IvraConfirmationEventResponse::IvraConfirmationEventResponse;
    static std::unique_ptr<KyvdrLinkConfirmationEventResponse> create(bool yes) {
        return std::make_unique<KyvdrLinkConfirmationEventResponse>(yes);
    }
};

// The reason kept for the run, given the kept one and an item's: the first reason of 0x8000 or above stays,
// except that "already exists" gives way to a later, different one; without such a reason the first non-zero.
std::uint16_t keep_reason(std::uint16_t kept, std::uint16_t next) noexcept;

// The DEBUG line of either side's link properties as the driver is loaded: whether relative targets are expanded.
void log_properties_setup(std::uint32_t option_word);

// The exit status of the reasons that kln maps its own way: a declined confirmation 0; "already exists", "is a
// directory", "is not a directory" and "the same file" 1.
std::optional<std::uint8_t> exit_status(std::uint16_t reason) noexcept;

}  // namespace kyv::ops::link

namespace kyv::_mod {

// A program's output listener in the line writer's place, which it does not own.
class KyvdrLinkOutputListenerAPI final : public ops::link::KyvdrLinkOutputListener {
  public:
    explicit KyvdrLinkOutputListenerAPI(ops::link::KyvLinkOutputListener& user) : user_(user) {}
    void on_target(std::uint32_t index, const std::wstring& host, std::uint16_t port,
                   const std::wstring& path) override;
    void on_destination(const std::wstring& host, std::uint16_t port, const std::wstring& path) override;
    void write_completed(const ops::OpItem& item, std::uint16_t reason) override;
    void write_rejected(const ops::OpItem& item, std::uint16_t reason) override;
    void write_failed(const ops::OpItem& item, std::uint16_t reason) override;

  private:
    ops::link::KyvLinkOutputListener& user_;
};

// A program's confirmation handler in the console's place, which it does not own. It answers only a
// KyvdrLinkConfirmationEvent (another event: IvraIllegalArgumentException), and only one about a link that would
// replace a file (else no response, the program not asked), with a KyvdrLinkConfirmationEventResponse; an exception
// of the program's handler is logged and gives no response.
class KyvdrLinkConfirmationEventHandlerAPI final
    : public ivra::IvraTypedEventHandler<ops::link::KyvdrLinkConfirmationEvent,
                                         ops::link::KyvdrLinkConfirmationEventResponse> {
  public:
    explicit KyvdrLinkConfirmationEventHandlerAPI(ops::link::KyvLinkConfirmationHandler& user)
        : IvraTypedEventHandler(L"_kyv::driver::link::interaction::KyvdrLinkConfirmationEventHandler"), user_(user) {}
    std::unique_ptr<ops::link::KyvdrLinkConfirmationEventResponse> respond(
        ops::link::KyvdrLinkConfirmationEvent& event) override;

  private:
    ops::link::KyvLinkConfirmationHandler& user_;
};

}  // namespace kyv::_mod
