// The list-raw operation in the library: its command properties with the paths, the query flag and the options
// text, the command and its provider, and the listeners through which a program hears the listing.
//
//   auto properties = command::KyvListRawCommandProperties::create();
//   properties->set_remote_host(host, port);              // and the session settings
//   properties->operation_properties.paths.push_back(path);  // query_flag, options_text
//   auto command = command::KyvListRawCommand::create(*properties);
//   command->spi().set_responder_output_listener(&listener);
//   command->spi().run();                                 // then get_exit_status(), get_reason()
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ops/framework/client_endpoint.h"
#include "ops/framework/operation_events.h"
#include "ops/framework/remote_spi.h"
#include "ops/list/list_operation.h"

// The events of a listing are the remote operations' (kyv::evt::listraw::KyvListRawEvent, its status 0 when the
// listing begins or completes and the reason when it fails).
namespace kyv::evt::listraw {

// A program's listener of the listing, in place of standard output and of the record's FILE lines. Called on the
// driver's receiver thread, in this order: the paths while the command is built, then the banner's place, each
// text (`ends_line`: a line end follows it; always with the query flag), and at the end the listing command's exit
// code when the server sent one.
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

}  // namespace kyv::evt::listraw

namespace kyv::_mod {

// Hands the driver's events to a program's KyvListRawEventListener, each with a KyvListRawEventAPI.
using KyvdrListRawEventListenerAPI = ops::KyvdrrEventListenerAPI;

// A program's output listener in the printer's place; it also takes the paths in place of the FILE lines.
class KyvdrListRawOutputListenerAPI final : public ops::TextPrinter {
  public:
    KyvdrListRawOutputListenerAPI(kyv::evt::listraw::KyvListRawOutputListener& listener, bool query)
        : listener_(listener), query_(query) {}
    bool takes_targets() const override { return true; }
    void target(std::uint32_t index, const std::wstring& host, std::uint16_t port, const std::wstring& path) override {
        listener_.on_target(index, host, port, path);
    }
    void begin() override { listener_.on_begin(); }
    void text(const std::wstring& text, bool ends_line) override { listener_.on_text(text, ends_line || query_); }
    void end(std::optional<std::uint16_t> exit_code) override;

  private:
    kyv::evt::listraw::KyvListRawOutputListener& listener_;
    const bool query_;
};

}  // namespace kyv::_mod

namespace kyv::_spi {

// What list-raw adds to the operations of every provider.
class KyvListRawSpi {
  public:
    virtual ~KyvListRawSpi() = default;
    // Runs a started end point to its end; none: IvraIllegalStateException "Transfer is not prepared yet.".
    virtual void run_with_statistics() = 0;
    // A program's listeners, wrapped in the library's adapters; null gives back the built-in ones. The output
    // listener is refused once the end point is built ("Transfer is already prepared.").
    virtual void set_responder_event_listener(evt::listraw::KyvListRawEventListener* listener) = 0;
    virtual void set_responder_output_listener(evt::listraw::KyvListRawOutputListener* listener) = 0;
};

// The records: "FILE %ls" for one path, "FILE%u %ls" from two, one "FILE" line with an empty path for none, then the
// EXIT line. The statistics listeners are refused once the end point is built.
class KyvListRawSpiImpl final : public KyvListRawSpi, public ops::KyvRemoteOperationSpiImpl {
  public:
    static constexpr std::wstring_view class_name = L"kyv::_spi::KyvListRawSpiImpl";

    KyvListRawSpiImpl(const command::KyvListRawCommandProperties& properties, KyvRecordContext* context);

    void run_with_statistics() override { finish(); }
    void set_responder_event_listener(evt::listraw::KyvListRawEventListener* listener) override;
    void set_responder_output_listener(evt::listraw::KyvListRawOutputListener* listener) override;
};

}  // namespace kyv::_spi

namespace kyv::command {

class KyvListRawCommand final : public ops::KyvRemoteCommandOf<_spi::KyvListRawSpiImpl> {
  public:
    static constexpr std::wstring_view class_name = L"kyv::command::KyvListRawCommand";

    // The properties are copied into the provider. The library not started: IvraIllegalStateException; bad
    // properties: IvraIllegalArgumentException.
    static std::unique_ptr<KyvListRawCommand> create(const KyvListRawCommandProperties& properties);

  private:
    friend class ops::KyvRemoteCommandOf<_spi::KyvListRawSpiImpl>;
    using KyvRemoteCommandOf::KyvRemoteCommandOf;
};

}  // namespace kyv::command

namespace kyv::ops::list {

// kyv-ls's command, from the properties its command line filled and its operands and options.
std::unique_ptr<command::KyvCommand> make_command(const command::KyvTransferCommandProperties& filled,
                                                  const KyvnRemoteEndPoint::Request& run);

}  // namespace kyv::ops::list
