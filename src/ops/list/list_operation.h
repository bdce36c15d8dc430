// The list operation as kyv-ls runs it: operation code 3, -q (the name of the server's listing command) and -o (its
// options), remote path operands or --host alone, and the server's listing printed as it comes, with its exit code.
#pragma once

#include <memory>

#include "ops/framework/remote_operation.h"
#include "ops/framework/remote_spi.h"

namespace kyv::_prop {

// The list operation's part of a command's properties: the remote paths to list, whether to ask for the name of
// the server's listing command instead, and the options passed to that command.
class KyvListRawProperties final : public KyvOperationProperties {
  public:
    static constexpr std::wstring_view class_name = L"kyv::_prop::KyvListRawProperties";

    KyvListRawProperties() = default;
    // Works on `store`; copies the fields of `from`, or takes the defaults without it.
    KyvListRawProperties(KyvnInitiatorTransferProperties& store, const KyvListRawProperties* from)
        : KyvOperationProperties(store, from == nullptr) {
        if (from != nullptr) copy_fields(*from);
    }
    KyvListRawProperties(const KyvListRawProperties& other) = default;
    KyvListRawProperties& operator=(const KyvListRawProperties&) = delete;
    ~KyvListRawProperties() override = default;

    std::unique_ptr<KyvOperationProperties> clone() const override {
        return std::make_unique<KyvListRawProperties>(*this);
    }
    // The path at `index`, from 0; past the end IvraIllegalArgumentException.
    const std::wstring& get_path(std::size_t index) const { return ops::operand_at(paths, index, class_name); }

    std::vector<std::wstring> paths;
    bool query_flag = false;
    std::wstring options_text;

  private:
    void copy_fields(const KyvListRawProperties& from) {
        query_flag = from.query_flag;
        options_text = from.options_text;
        paths = from.paths;
    }
};

}  // namespace kyv::_prop

namespace kyv::command {
using KyvListRawCommandProperties = ops::KyvOperationCommandProperties<_prop::KyvListRawProperties>;
}

namespace kyv::ops::list {

// Option-word bit: ask for the name of the listing command instead of a listing.
inline constexpr std::uint32_t query = 0x1;

const ClientOperation& operation();

// The library's list command: the remote-operation command over this operation. Its event listener hears the
// listing begin, complete, or fail with its reason (`get_status`).
using KyvListRawCommand = KyvRemoteOperationCommand;
using KyvListRawCommandProperties = KyvRemoteCommandProperties;
using KyvListRawEvent = evt::listraw::KyvListRawEvent;
using KyvListRawEventListener = evt::listraw::KyvListRawEventListener;
std::unique_ptr<KyvListRawCommand> create_list_command(const KyvListRawCommandProperties& properties);
// The same from the properties a program fills: the server that set_remote_host names, the paths, the query flag
// and the options text.
std::unique_ptr<KyvListRawCommand> create_list_command(const command::KyvListRawCommandProperties& properties);
// The request those properties make.
KyvnRemoteEndPoint::Request request_of(const command::KyvListRawCommandProperties& properties);

// A program's listener of the listing, in place of standard output and of the record's FILE lines. Called on the
// driver's receiver thread, in this order: the operands while the command is built, then the banner's place, each
// text (`ends_line`: a line end follows it), and at the end the listing command's exit code when the server sent
// one.
class KyvListRawOutputListener {
  public:
    virtual ~KyvListRawOutputListener() = default;
    virtual void on_target(std::uint32_t /*index*/, const std::wstring& /*host*/, std::uint16_t /*port*/,
                           const std::wstring& /*path*/) {}
    virtual void on_begin() {}
    virtual void on_notice() {}  // no server of this protocol version sends a notice
    virtual void on_text(const std::wstring& /*text*/, bool /*ends_line*/) {}
    virtual void on_end() {}
    virtual void on_end_without_code() {}
    virtual void on_exit_code(std::uint16_t /*code*/) {}
};

// Puts `listener` in the printer's place (null gives the printer back), before the command runs.
void set_responder_output_listener(KyvListRawCommand& command, KyvListRawOutputListener* listener);

}  // namespace kyv::ops::list
