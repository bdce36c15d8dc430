// The remove operation as krm runs it: operation code 2, the switches -f -R -d -i -I, the console questions and
// the FR, DE and DX result lines.
#pragma once

#include <memory>

#include "ops/framework/remote_operation.h"
#include "ops/framework/remote_spi.h"
#include "runtime/interaction.h"

namespace kyv::_prop {

// The remove operation's part of a command's properties: the remote paths to remove, in operand order, and its
// switches (1 on, 0 off).
class KyvRemoveProperties final : public KyvOperationProperties {
  public:
    static constexpr std::wstring_view class_name = L"kyv::_prop::KyvRemoveProperties";

    KyvRemoveProperties() = default;
    // Works on `store`; copies the fields of `from`, or takes the defaults without it.
    KyvRemoveProperties(KyvnInitiatorTransferProperties& store, const KyvRemoveProperties* from)
        : KyvOperationProperties(store, from == nullptr) {
        if (from != nullptr) copy_fields(*from);
    }
    KyvRemoveProperties(const KyvRemoveProperties& other) = default;
    KyvRemoveProperties& operator=(const KyvRemoveProperties&) = delete;
    ~KyvRemoveProperties() override = default;

    std::unique_ptr<KyvOperationProperties> clone() const override {
        return std::make_unique<KyvRemoveProperties>(*this);
    }
    // The target at `index`, from 0; past the end IvraIllegalArgumentException.
    const std::wstring& get_target(std::size_t index) const { return ops::operand_at(targets, index, class_name); }

    std::vector<std::wstring> targets;
    std::uint8_t force = 0;
    std::uint8_t recursive = 0;
    std::uint8_t dir = 0;  // remove empty directories
    std::uint8_t interactive = 0;
    std::uint8_t interactive_once = 0;

  private:
    void copy_fields(const KyvRemoveProperties& from) {
        targets = from.targets;
        force = from.force;
        recursive = from.recursive;
        dir = from.dir;
        interactive = from.interactive;
        interactive_once = from.interactive_once;
    }
};

}  // namespace kyv::_prop

namespace kyv::command {
class KyvRemoveCommandProperties final
    : public ops::KyvOperationCommandProperties<KyvRemoveCommandProperties, _prop::KyvRemoveProperties> {
  public:
    static constexpr std::wstring_view class_name = L"kyv::command::KyvRemoveCommandProperties";
    KyvRemoveCommandProperties() = default;
    KyvRemoveCommandProperties(const KyvRemoveCommandProperties&) = default;
    ~KyvRemoveCommandProperties() override = default;
};
}  // namespace kyv::command

namespace kyv::ops::remove {

// Option-word bits.
inline constexpr std::uint32_t force = 0x01;
inline constexpr std::uint32_t recursive = 0x02;
inline constexpr std::uint32_t del_empty_dir = 0x04;
inline constexpr std::uint32_t prompt_every = 0x10;
inline constexpr std::uint32_t prompt_once = 0x20;

// Bits of the remove request body: first byte, second byte.
inline constexpr std::uint8_t flag_dir = 0x40;
inline constexpr std::uint8_t flag_parent_deleted = 0x04;
inline constexpr std::uint8_t flag_deleted = 0x02;
inline constexpr std::uint8_t flag_confirm_required = 0x01;
inline constexpr std::uint8_t flag_dir_enter = 0x80;
inline constexpr std::uint8_t flag_dir_exit = 0x40;
inline constexpr std::uint8_t flag_write_protected = 0x01;

const ClientOperation& operation();

// The run's operands and option word that the properties give.
KyvnRemoteEndPoint::Request request_of(const command::KyvRemoveCommandProperties& properties);

// What the server's request body says of an entry: a directory; the question is about entering it, or about the
// directory itself as it is left.
bool is_dir(const OpItem& item);
bool dir_enter(const OpItem& item);
bool dir_exit(const OpItem& item);

// A program's listener of the result lines, in place of the record's TARGET and result lines: the operands while
// the command is built, then each ended entry by the kind of its line: a file (FR), entering a directory (DE) or
// leaving it (DX). An entry takes its operand's index, its number, the status word ("OK", "NG"), its reason and its
// path. Called on the driver's module threads.
class KyvRemoveOutputListener {
  public:
    virtual ~KyvRemoveOutputListener() = default;
    virtual void on_target(std::uint32_t /*index*/, const std::wstring& /*host*/, std::uint16_t /*port*/,
                           const std::wstring& /*path*/) {}
    virtual void on_file_completed(std::uint32_t /*target_index*/, std::uint32_t /*file_number*/,
                                   const std::wstring& /*status*/, std::uint16_t /*reason*/,
                                   const std::wstring& /*path*/) {}
    virtual void on_file_rejected(std::uint32_t /*target_index*/, std::uint32_t /*file_number*/,
                                  const std::wstring& /*status*/, std::uint16_t /*reason*/,
                                  const std::wstring& /*path*/) {}
    virtual void on_file_failed(std::uint32_t /*target_index*/, std::uint32_t /*file_number*/,
                                const std::wstring& /*status*/, std::uint16_t /*reason*/,
                                const std::wstring& /*path*/) {}
    virtual void on_dir_enter_completed(std::uint32_t /*target_index*/, std::uint32_t /*file_number*/,
                                        const std::wstring& /*status*/, std::uint16_t /*reason*/,
                                        const std::wstring& /*path*/) {}
    virtual void on_dir_enter_rejected(std::uint32_t /*target_index*/, std::uint32_t /*file_number*/,
                                       const std::wstring& /*status*/, std::uint16_t /*reason*/,
                                       const std::wstring& /*path*/) {}
    virtual void on_dir_enter_failed(std::uint32_t /*target_index*/, std::uint32_t /*file_number*/,
                                     const std::wstring& /*status*/, std::uint16_t /*reason*/,
                                     const std::wstring& /*path*/) {}
    virtual void on_dir_exit_completed(std::uint32_t /*target_index*/, std::uint32_t /*file_number*/,
                                       const std::wstring& /*status*/, std::uint16_t /*reason*/,
                                       const std::wstring& /*path*/) {}
    virtual void on_dir_exit_rejected(std::uint32_t /*target_index*/, std::uint32_t /*file_number*/,
                                      const std::wstring& /*status*/, std::uint16_t /*reason*/,
                                      const std::wstring& /*path*/) {}
    virtual void on_dir_exit_failed(std::uint32_t /*target_index*/, std::uint32_t /*file_number*/,
                                    const std::wstring& /*status*/, std::uint16_t /*reason*/,
                                    const std::wstring& /*path*/) {}
};

// A program's answer to the question about an entry, in place of the console: its path, whether it is a directory,
// whether the question is about entering the directory or about the directory itself as it is left, and whether it
// is write-protected. Yes removes it. An exception it throws is logged and counts as no. Called on the driver's
// responder thread.
class KyvRemoveConfirmationHandler {
  public:
    virtual ~KyvRemoveConfirmationHandler() = default;
    virtual bool confirm(const std::wstring& path, bool is_dir, bool dir_enter, bool dir_exit,
                         bool write_protected) = 0;
};

// The console question for an item, its path shown safely.
std::wstring question(const OpItem& item);

// The driver's output listener interface of the remove responder.
using KyvdrRemoveOutputListener = KyvdrOutputListener;

// The question about one entry as a program's handler reads it, and its answer.
class KyvdrRemoveConfirmationEvent final : public ivra::IvraConfirmationEvent {
  public:
    explicit KyvdrRemoveConfirmationEvent(const OpItem& item);
    std::wstring path;
    bool is_dir = false;
    bool dir_enter = false;  // the question is about entering the directory
    bool dir_exit = false;   // about the directory itself, as it is left
    bool write_protected = false;
};
class KyvdrRemoveConfirmationEventResponse final : public ivra::IvraConfirmationEventResponse {
  public:
    using IvraConfirmationEventResponse::IvraConfirmationEventResponse;
    static std::unique_ptr<KyvdrRemoveConfirmationEventResponse> create(bool yes) {
        return std::make_unique<KyvdrRemoveConfirmationEventResponse>(yes);
    }
};

}  // namespace kyv::ops::remove

namespace kyv::_mod {

// A program's output listener in the line writer's place, which it does not own; the result lines go to it by
// their kind (FR, DE, DX).
class KyvdrRemoveOutputListenerAPI final : public ops::remove::KyvdrRemoveOutputListener {
  public:
    explicit KyvdrRemoveOutputListenerAPI(ops::remove::KyvRemoveOutputListener& user) : user_(user) {}
    void on_target(std::uint32_t index, const std::wstring& host, std::uint16_t port,
                   const std::wstring& path) override;
    void write_completed(const ops::OpItem& item, std::uint16_t reason) override;
    void write_rejected(const ops::OpItem& item, std::uint16_t reason) override;
    void write_failed(const ops::OpItem& item, std::uint16_t reason) override;

  private:
    using User = ops::remove::KyvRemoveOutputListener;
    using Operation = void (User::*)(std::uint32_t, std::uint32_t, const std::wstring&, std::uint16_t,
                                     const std::wstring&);
    void write(const ops::OpItem& item, ops::ItemEnd end, std::uint16_t reason, Operation file, Operation enter,
               Operation exit);
    User& user_;
};

// A program's confirmation handler in the console's place, which it does not own: the entry's path, its directory
// flags and its write protection. It answers only a KyvdrRemoveConfirmationEvent (another event:
// IvraIllegalArgumentException) with a KyvdrRemoveConfirmationEventResponse; an exception of the program's handler
// is logged and gives no response.
class KyvdrrRemoveConfirmationEventAPIHandler final
    : public ivra::IvraTypedEventHandler<ops::remove::KyvdrRemoveConfirmationEvent,
                                         ops::remove::KyvdrRemoveConfirmationEventResponse> {
  public:
    explicit KyvdrrRemoveConfirmationEventAPIHandler(ops::remove::KyvRemoveConfirmationHandler& user)
        : IvraTypedEventHandler(L"_kyv::driver::remove::interaction::KyvdrRemoveConfirmationEventHandler"),
          user_(user) {}
    std::unique_ptr<ops::remove::KyvdrRemoveConfirmationEventResponse> respond(
        ops::remove::KyvdrRemoveConfirmationEvent& event) override;

  private:
    ops::remove::KyvRemoveConfirmationHandler& user_;
};

}  // namespace kyv::_mod
